/*
 * Wraps a 16-bit status number that try_from has range-checked; the constructor is private, so
 * other code starts from try_from or from a copy.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "orv_kestro_runtime_api/http/error.hpp"

namespace orv_kestro_types::debug {
class Formatter;
}  // namespace orv_kestro_types::debug

namespace orv_kestro_runtime_api::http {

/// An HTTP status code, always between 100 and 999.
class StatusCode {
public:
    static std::expected<StatusCode, HttpError> try_from(std::uint16_t code) {
        // Codes above 599 are let in: 600 makes a StatusCode for which is_success and
        // is_server_error are both false, while 99 and 1000 give an error.
        if (code < 100 || code > 999) return std::unexpected(HttpError::invalid_status_code());
        return StatusCode(code);
    }
    std::uint16_t as_u16() const noexcept { return code_; }
    bool is_success() const noexcept { return code_ >= 200 && code_ <= 299; }
    bool is_server_error() const noexcept { return code_ >= 500 && code_ <= 599; }
    std::string debug() const { return "StatusCode(" + std::to_string(code_) + ")"; }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
    friend bool operator==(StatusCode, StatusCode) = default;

private:
    explicit StatusCode(std::uint16_t code) : code_(code) {}
    std::uint16_t code_;
};

}  // namespace orv_kestro_runtime_api::http
