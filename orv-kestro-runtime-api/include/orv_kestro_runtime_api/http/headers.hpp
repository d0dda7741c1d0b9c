// Headers: the SDK's header map. Every value is text (valid UTF-8): a value that is not is refused
// when it enters, so the signer, response readers and interceptors read text. Names are stored in
// lower case and compared without regard to ASCII case.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_kestro_runtime_api/http/error.hpp"
#include "orv_kestro_types/header_map.hpp"

namespace orv_kestro_types::debug {
class Formatter;
}  // namespace orv_kestro_types::debug

namespace orv_kestro_runtime_api::http {

class HeaderValue {
public:
    /// Checks that the native value's bytes are UTF-8 (NonUtf8Header without a name otherwise);
    /// keeps its sensitive flag.
    static std::expected<HeaderValue, HttpError> from_native(orv_kestro_types::RawHeaderValue value);
    /// Text with no control bytes but tab (InvalidHeaderValue otherwise; NonUtf8Header when the
    /// bytes are not UTF-8).
    static std::expected<HeaderValue, HttpError> from_text(std::string text);

    std::string_view as_str() const noexcept { return raw_.bytes(); }
    std::string into_string() && noexcept { return std::move(raw_).into_bytes(); }
    orv_kestro_types::RawHeaderValue into_native() && noexcept { return std::move(raw_); }
    bool is_sensitive() const noexcept { return raw_.is_sensitive(); }
    void set_sensitive(bool sensitive) noexcept { raw_.set_sensitive(sensitive); }
    /// HeaderValue { _private: "text" } (Sensitive for a sensitive value)
    std::string debug() const { return "HeaderValue { _private: " + raw_.debug() + " }"; }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    explicit HeaderValue(orv_kestro_types::RawHeaderValue raw) : raw_(std::move(raw)) {}
    orv_kestro_types::RawHeaderValue raw_;
};

class Headers {
public:
    Headers() = default;
    /// Checks every value in iteration order; the first that is not UTF-8 gives NonUtf8Header
    /// naming the header.
    static std::expected<Headers, HttpError> try_from_native(orv_kestro_types::HeaderMap map);
    orv_kestro_types::HeaderMap into_native() && noexcept { return std::move(map_); }
    const orv_kestro_types::HeaderMap& as_native() const noexcept { return map_; }

    /// The first value of the name; an invalid name finds nothing.
    std::optional<std::string_view> get(std::string_view name) const noexcept;
    /// Every value of the name, in insertion order.
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains_key(std::string_view name) const noexcept { return map_.contains(name); }

    /// Replaces every value of the name; returns the previous first value. A name or value that
    /// is not acceptable is an error and leaves the map unchanged.
    std::expected<std::optional<std::string>, HttpError> insert(std::string_view name,
                                                                std::string_view value);
    std::expected<std::optional<std::string>, HttpError> insert(std::string_view name, HeaderValue value);
    /// Adds the value after the name's existing values; true when the name already had one.
    std::expected<bool, HttpError> append(std::string_view name, std::string_view value);
    std::expected<bool, HttpError> append(std::string_view name, HeaderValue value);
    /// Removes every value of the name; returns the first removed value.
    std::optional<std::string> remove(std::string_view name);

    /// (name, value) pairs: names in map order, each name's values in insertion order.
    std::vector<std::pair<std::string_view, std::string_view>> iter() const;
    /// Number of values.
    std::size_t size() const noexcept { return map_.size(); }
    bool is_empty() const noexcept { return map_.empty(); }

    /// Headers { headers: {"name": "value"} }
    std::string debug() const { return "Headers { headers: " + map_.debug() + " }"; }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    explicit Headers(orv_kestro_types::HeaderMap map) : map_(std::move(map)) {}
    orv_kestro_types::HeaderMap map_;
};

}  // namespace orv_kestro_runtime_api::http
