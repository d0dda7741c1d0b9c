// The HTTP header map the transport and streaming bodies exchange: lower-case validated names, raw
// byte values (control bytes refused, UTF-8 not required), several values per name in insertion
// order. The SDK's text-only view on top of it is orv_kestro_runtime_api::http::Headers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kestro_types/error.hpp"

namespace orv_kestro_types {

/// The header-name parser's error.
class InvalidHeaderNameError final : public ErrorBase<InvalidHeaderNameError> {
public:
    std::string display() const override { return "invalid HTTP header name"; }
    std::string debug() const override { return "InvalidHeaderName"; }
};

/// The header-value parser's error.
class InvalidHeaderValueError final : public ErrorBase<InvalidHeaderValueError> {
public:
    std::string display() const override { return "failed to parse header value"; }
    std::string debug() const override { return "InvalidHeaderValue"; }
};

/// A header-name token of 1 to 65,535 bytes, stored in lower case.
class HeaderName {
public:
    /// Lowers the ASCII capitals (and only those), then checks the token characters.
    static std::expected<HeaderName, InvalidHeaderNameError> parse(std::string_view name);
    std::string_view as_str() const noexcept { return name_; }
    friend bool operator==(const HeaderName&, const HeaderName&) = default;

private:
    explicit HeaderName(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

/// A header value's bytes and its sensitive flag (sensitive values stay out of debug output).
class RawHeaderValue {
public:
    /// Refuses the bytes 0x00-0x08, 0x0A-0x1F and 0x7F; tab, 0x20-0x7E and 0x80 up are accepted.
    static std::expected<RawHeaderValue, InvalidHeaderValueError> from_bytes(std::string bytes);
    std::string_view bytes() const noexcept { return bytes_; }
    std::string into_bytes() && noexcept { return std::move(bytes_); }
    bool is_sensitive() const noexcept { return sensitive_; }
    void set_sensitive(bool sensitive) noexcept { sensitive_ = sensitive; }
    /// "\"value\"" with non-visible bytes as \xNN, or Sensitive.
    std::string debug() const;
    friend bool operator==(const RawHeaderValue& a, const RawHeaderValue& b) noexcept {
        return a.bytes_ == b.bytes_;
    }

private:
    explicit RawHeaderValue(std::string bytes) : bytes_(std::move(bytes)) {}
    std::string bytes_;
    bool sensitive_ = false;
};

/// Multi-map from name to values. Names are kept in the order they first appeared, each name's
/// values in insertion order; `insert` keeps a name's position.
class HeaderMap {
public:
    struct Entry {
        HeaderName name;
        std::vector<RawHeaderValue> values;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    /// Replaces every value of the name; returns the previous first value.
    std::optional<RawHeaderValue> insert(HeaderName name, RawHeaderValue value);
    /// Adds the value after the existing ones; true when the name already had a value.
    bool append(HeaderName name, RawHeaderValue value);
    /// Removes every value of the name; returns the first removed value.
    std::optional<RawHeaderValue> remove(std::string_view name);

    /// Lookups ignore ASCII case.
    const RawHeaderValue* get(std::string_view name) const noexcept;
    const std::vector<RawHeaderValue>* get_all(std::string_view name) const noexcept;
    bool contains(std::string_view name) const noexcept { return get(name) != nullptr; }

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    std::vector<Entry> into_entries() && noexcept { return std::move(entries_); }
    /// Number of values (a name with two values counts twice).
    std::size_t size() const noexcept;
    bool empty() const noexcept { return entries_.empty(); }

    /// {"name": "value", "multi": ["a", "b"]}
    std::string debug() const;
    friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

private:
    Entry* find(std::string_view name) noexcept;
    const Entry* find(std::string_view name) const noexcept;
    std::vector<Entry> entries_;
};

}  // namespace orv_kestro_types
