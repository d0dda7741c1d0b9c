/*
 * Wraps the native header map so that its values can be handed out as text. Values are checked for
 * UTF-8 on the way in, either one at a time through HeaderValue or for a whole map in
 * try_from_native(). The read methods rely on that check and return views straight into the map
 * without testing again. Insert and append validate the name, and the value if it is still plain
 * text, before they touch the map.
 */
#include "orv_kestro_runtime_api/http/headers.hpp"

namespace orv_kestro_runtime_api::http {

namespace kt = orv_kestro_types;

namespace {

// Replaces the parser's own failure with an HttpError, so the callers can pass the error on as it
// is.
std::expected<kt::HeaderName, HttpError> accept_name(std::string_view name) {
    auto parsed = kt::HeaderName::parse(name);
    if (!parsed)
        return std::unexpected(
            HttpError::invalid_header_name(std::make_unique<kt::InvalidHeaderNameError>()));
    return std::move(*parsed);
}

}  // namespace

std::expected<HeaderValue, HttpError> HeaderValue::from_native(kt::RawHeaderValue value) {
    if (auto bad = kt::check_utf8(value.bytes())) {
        // A value on its own has no header name to report, hence the nullopt;
        // Headers::try_from_native() supplies one.
        return std::unexpected(HttpError::non_utf8_header({*bad, std::string(value.bytes()), std::nullopt}));
    }
    return HeaderValue(std::move(value));
}

std::expected<HeaderValue, HttpError> HeaderValue::from_text(std::string text) {
    // UTF-8 is tested before the header syntax, so bad encoding is reported with its bytes and
    // position and not as a general invalid value.
    if (auto bad = kt::check_utf8(text)) {
        return std::unexpected(HttpError::non_utf8_header({*bad, std::move(text), std::nullopt}));
    }
    auto raw = kt::RawHeaderValue::from_bytes(std::move(text));
    if (!raw)
        return std::unexpected(
            HttpError::invalid_header_value(std::make_unique<kt::InvalidHeaderValueError>()));
    return HeaderValue(std::move(*raw));
}

// Takes the map whole or not at all: the first bad value ends the scan with an error, and the map
// is wrapped only after the last value has passed.
std::expected<Headers, HttpError> Headers::try_from_native(kt::HeaderMap map) {
    for (const kt::HeaderMap::Entry& entry : map.entries()) {
        for (const kt::RawHeaderValue& value : entry.values) {
            if (auto bad = kt::check_utf8(value.bytes())) {
                // Value and name are copied into the error because the map they live in is
                // destroyed on return.
                return std::unexpected(HttpError::non_utf8_header(
                    {*bad, std::string(value.bytes()), std::string(entry.name.as_str())}));
            }
        }
    }
    return Headers(std::move(map));
}

std::optional<std::string_view> Headers::get(std::string_view name) const noexcept {
    const kt::RawHeaderValue* v = map_.get(name);
    if (v == nullptr) return std::nullopt;
    // The view points into map_, so it must not be used after the entry is changed or removed.
    return v->bytes();
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    // An unknown name gives a null pointer and so an empty vector, not an error.
    if (const auto* values = map_.get_all(name)) {
        for (const kt::RawHeaderValue& v : *values) out.push_back(v.bytes());
    }
    return out;
}

// Has three outcomes: an error for a bad name or value, an empty optional when nothing was
// replaced, or the text of the value that was displaced. Both arguments are validated before
// map_.insert(), so a failure leaves the headers unchanged.
std::expected<std::optional<std::string>, HttpError> Headers::insert(std::string_view name,
                                                                     std::string_view value) {
    auto n = accept_name(name);
    if (!n) return std::unexpected(std::move(n.error()));
    auto v = HeaderValue::from_text(std::string(value));
    if (!v) return std::unexpected(std::move(v.error()));
    std::optional<kt::RawHeaderValue> previous = map_.insert(std::move(*n), std::move(*v).into_native());
    if (!previous) return std::optional<std::string>{};
    return std::move(*previous).into_bytes();
}

// Only the name can fail here, because a HeaderValue has already passed its own checks.
std::expected<std::optional<std::string>, HttpError> Headers::insert(std::string_view name,
                                                                     HeaderValue value) {
    auto n = accept_name(name);
    if (!n) return std::unexpected(std::move(n.error()));
    std::optional<kt::RawHeaderValue> previous = map_.insert(std::move(*n), std::move(value).into_native());
    if (!previous) return std::optional<std::string>{};
    return std::move(*previous).into_bytes();
}

std::expected<bool, HttpError> Headers::append(std::string_view name, std::string_view value) {
    auto n = accept_name(name);
    if (!n) return std::unexpected(std::move(n.error()));
    auto v = HeaderValue::from_text(std::string(value));
    if (!v) return std::unexpected(std::move(v.error()));
    return map_.append(std::move(*n), std::move(*v).into_native());
}

std::expected<bool, HttpError> Headers::append(std::string_view name, HeaderValue value) {
    auto n = accept_name(name);
    if (!n) return std::unexpected(std::move(n.error()));
    return map_.append(std::move(*n), std::move(value).into_native());
}

// The name is not validated, so this has no error result; a name that finds nothing gives nullopt.
std::optional<std::string> Headers::remove(std::string_view name) {
    std::optional<kt::RawHeaderValue> first = map_.remove(name);
    if (!first) return std::nullopt;
    return std::move(*first).into_bytes();
}

std::vector<std::pair<std::string_view, std::string_view>> Headers::iter() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    out.reserve(map_.size());
    for (const kt::HeaderMap::Entry& entry : map_.entries()) {
        // A header with several values yields one pair per value, repeating the name. The pairs
        // are views into map_ and are valid only while it stays unchanged.
        for (const kt::RawHeaderValue& v : entry.values) out.emplace_back(entry.name.as_str(), v.bytes());
    }
    return out;
}

}  // namespace orv_kestro_runtime_api::http
