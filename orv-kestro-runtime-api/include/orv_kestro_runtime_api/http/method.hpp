/*
 * Holds an HTTP method as its name, so two methods are equal when their names match byte for byte.
 * A name from outside goes through from_name, which checks it, while the fixed factories pass
 * literals straight to the private constructor, which checks nothing.
 */
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "orv_kestro_types/error.hpp"

namespace orv_kestro_runtime_api::http {

class InvalidMethodError final : public orv_kestro_types::ErrorBase<InvalidMethodError> {
public:
    std::string display() const override { return "invalid HTTP method"; }
    std::string debug() const override { return "InvalidMethod"; }
};

/// An HTTP method: a standard one (OPTIONS, GET, POST, PUT, DELETE, HEAD, TRACE, CONNECT, PATCH)
/// or an extension method carried by its name (a token, case kept).
class Method {
public:
    static std::expected<Method, InvalidMethodError> from_name(std::string_view name);
    static Method options() { return Method("OPTIONS"); }
    static Method get() { return Method("GET"); }
    static Method post() { return Method("POST"); }
    static Method put() { return Method("PUT"); }
    // The trailing underscore is needed because delete is a C++ keyword.
    static Method delete_() { return Method("DELETE"); }
    static Method head() { return Method("HEAD"); }
    static Method trace() { return Method("TRACE"); }
    static Method connect() { return Method("CONNECT"); }
    static Method patch() { return Method("PATCH"); }

    std::string_view as_str() const noexcept { return name_; }
    friend bool operator==(const Method&, const Method&) = default;

private:
    explicit Method(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

inline std::expected<Method, InvalidMethodError> Method::from_name(std::string_view name) {
    if (name.empty()) return std::unexpected(InvalidMethodError{});
    // Each byte must be an ASCII letter, a digit or one of the listed marks, so "M-SEARCH" passes
    // and "GET /" fails at the space. Case is kept, so "get" is accepted but gives a method that
    // differs from Method::get().
    for (const char c : name) {
        const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!token) return std::unexpected(InvalidMethodError{});
    }
    return Method(std::string(name));
}

}  // namespace orv_kestro_runtime_api::http
