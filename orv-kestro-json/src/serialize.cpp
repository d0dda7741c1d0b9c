/*
 * Writes JSON by appending straight to one string that the value, object and array writers share
 * by pointer, so that string must outlive them. Opening a container writes its bracket, key and
 * value put a comma before all but the first entry, and finish closes it. Nothing here checks the
 * order of calls: a key needs one value, and a nested container must be finished before its parent
 * continues.
 */
#include "orv_kestro_json/serialize.hpp"

#include <cmath>

#include "orv_kestro_json/escape.hpp"

namespace orv_kestro_json::serialize {

void JsonValueWriter::null() { out_->append("null"); }

void JsonValueWriter::boolean(bool value) { out_->append(value ? "true" : "false"); }

void JsonValueWriter::string(std::string_view value) {
    out_->push_back('"');
    append_escaped(*out_, value);
    out_->push_back('"');
}

void JsonValueWriter::number(orv_kestro_types::Number value) {
    if (!value.is_float()) {
        out_->append(value.encode());
        return;
    }
    const double f = value.to_f64_lossy();
    // JSON has no literal for infinity or NaN, so these go out as quoted strings.
    if (!std::isfinite(f)) {
        out_->push_back('"');
        out_->append(value.encode());
        out_->push_back('"');
        return;
    }
    out_->append(value.encode());
}

JsonObjectWriter JsonValueWriter::start_object() { return JsonObjectWriter(*out_); }

JsonArrayWriter JsonValueWriter::start_array() { return JsonArrayWriter(*out_); }

JsonObjectWriter::JsonObjectWriter(std::string& out) : out_(&out) { out_->push_back('{'); }

JsonValueWriter JsonObjectWriter::key(std::string_view name) {
    if (started_) out_->push_back(',');
    started_ = true;
    out_->push_back('"');
    append_escaped(*out_, name);
    out_->append("\":");
    return JsonValueWriter(*out_);
}

void JsonObjectWriter::finish() { out_->push_back('}'); }

JsonArrayWriter::JsonArrayWriter(std::string& out) : out_(&out) { out_->push_back('['); }

JsonValueWriter JsonArrayWriter::value() {
    if (started_) out_->push_back(',');
    started_ = true;
    return JsonValueWriter(*out_);
}

void JsonArrayWriter::finish() { out_->push_back(']'); }

}  // namespace orv_kestro_json::serialize
