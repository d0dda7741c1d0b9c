// Document: an untyped JSON-like value.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "orv_kestro_types/number.hpp"

namespace orv_kestro_types::document {

// Holds one JSON-like value in a single variant. Objects and arrays contain further documents by
// value, so a document owns its whole tree and copying it copies every level. The converting
// constructors choose the alternative, and get_if or value() reads it back.
class Document {
public:
    using Object = std::map<std::string, Document>;
    using Array = std::vector<Document>;
    using Value = std::variant<Object, Array, Number, std::string, bool, std::nullptr_t>;

    Document() : value_(nullptr) {}
    Document(Object v) : value_(std::move(v)) {}
    Document(Array v) : value_(std::move(v)) {}
    Document(Number v) : value_(v) {}
    Document(std::string v) : value_(std::move(v)) {}
    // Without this overload a string literal would become a bool, because pointer-to-bool is
    // preferred over building a std::string. The pointer must not be null.
    Document(const char* v) : value_(std::string(v)) {}
    Document(bool v) : value_(v) {}
    Document(std::nullptr_t) : value_(nullptr) {}

    const Value& value() const noexcept { return value_; }
    Value& value() noexcept { return value_; }
    template <class T>
    const T* get_if() const noexcept {
        // Null when another alternative is held; the pointer refers into this document.
        return std::get_if<T>(&value_);
    }
    bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(value_); }

    /// `Object({...})`, `Array([...])`, `Number(PosInt(1))`, `String("a")`, `Bool(true)`, `Null`.
    void debug_fmt(debug::Formatter& f) const;
    std::string debug() const { return debug::to_string(*this); }

    // Alternatives must match too: PosInt 1 differs from Float 1.0.
    friend bool operator==(const Document&, const Document&) = default;

private:
    Value value_;
};

}  // namespace orv_kestro_types::document

namespace orv_kestro_types {
using document::Document;
}  // namespace orv_kestro_types
