/*
 * Builds a query-style request body by appending to one string that the caller passes in. The
 * start call writes Action and Version without a leading "&", and every later pair brings its own,
 * so the head must come first. Child and list writers carry only a dotted name and a pointer to
 * that string; text is added when a value is written or an untouched list is closed.
 */
#include "orv_kestro_http/query_writer.hpp"

#include "orv_kestro_http/query.hpp"

namespace orv_kestro_http::query_writer {

using orv_kestro_http::query::encode_query_value;

void QueryParamWriter::write_text(std::string_view value) {
    *out_ += '&';
    *out_ += name_;
    *out_ += '=';
    *out_ += encode_query_value(value);
}

void QueryParamWriter::write_number(const orv_kestro_types::number::Number& value) {
    write_text(value.encode());
}

QueryParamWriter QueryParamWriter::child(std::string_view child_name) const {
    std::string name = name_;
    name += '.';
    name += child_name;
    return QueryParamWriter(*out_, std::move(name));
}

QueryParamList QueryParamWriter::begin_list(bool flat, std::optional<std::string_view> member) const {
    std::optional<std::string> owned;
    if (member) owned.emplace(*member);
    return QueryParamList(*out_, name_, flat, std::move(owned));
}

QueryParamWriter QueryParamList::next_entry() {
    std::string name = name_;
    // Flat lists give "L.1", others "L.member.1" or "L.entry.1"; a member name is ignored when
    // flat.
    if (!flat_) {
        name += '.';
        name += member_ ? std::string_view(*member_) : std::string_view("member");
    }
    name += '.';
    name += std::to_string(next_index_);
    ++next_index_;
    return QueryParamWriter(*out_, std::move(name));
}

void QueryParamList::close() {
    // An index still at 1 means next_entry() was never called, and only then is the bare "&L="
    // form written.
    if (next_index_ != 1) return;
    *out_ += '&';
    *out_ += name_;
    *out_ += '=';
}

QueryBodyWriter QueryBodyWriter::start(std::string& out, std::string_view action, std::string_view version) {
    out += "Action=";
    out += encode_query_value(action);
    out += "&Version=";
    out += encode_query_value(version);
    return QueryBodyWriter(out);
}

}  // namespace orv_kestro_http::query_writer
