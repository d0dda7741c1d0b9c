// The JSON writers: compact JSON (no white space) appended to one caller-owned text buffer.
#pragma once

#include <string>
#include <string_view>

#include "orv_kestro_types/number.hpp"

namespace orv_kestro_json::serialize {

class JsonObjectWriter;
class JsonArrayWriter;

/// Writes exactly one value.
class JsonValueWriter {
public:
    explicit JsonValueWriter(std::string& out) noexcept : out_(&out) {}

    void null();
    void boolean(bool value);
    /// A quoted, escaped string.
    void string(std::string_view value);
    /// Integers in decimal; finite floats unquoted; NaN and the infinities as the strings "NaN",
    /// "Infinity" and "-Infinity".
    void number(orv_kestro_types::Number value);
    JsonObjectWriter start_object();
    JsonArrayWriter start_array();

private:
    std::string* out_;
};

class JsonObjectWriter {
public:
    /// Appends "{".
    explicit JsonObjectWriter(std::string& out);
    /// Starts a member: "," unless first, the escaped key and ":".
    JsonValueWriter key(std::string_view name);
    /// Appends "}".
    void finish();

private:
    std::string* out_;
    bool started_ = false;
};

class JsonArrayWriter {
public:
    /// Appends "[".
    explicit JsonArrayWriter(std::string& out);
    /// Starts an element: "," unless first.
    JsonValueWriter value();
    /// Appends "]".
    void finish();

private:
    std::string* out_;
    bool started_ = false;
};

}  // namespace orv_kestro_json::serialize
