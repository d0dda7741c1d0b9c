// Form-encoded query bodies ("Action=...&Version=...&Name=value..."), written into a caller-owned
// buffer. Names are written as given; every value is percent-encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_types/number.hpp"

namespace orv_kestro_http::query_writer {

class QueryParamList;

/// One parameter name bound to the buffer; writes nothing until a value is written.
class QueryParamWriter {
public:
    QueryParamWriter(std::string& out, std::string name) : out_(&out), name_(std::move(name)) {}

    const std::string& name() const noexcept { return name_; }
    /// "&", the name, "=" and the encoded value (an empty value leaves nothing after "=").
    void write_text(std::string_view value);
    /// The number's decimal text form ("NaN", "Infinity", "-Infinity" for those floats).
    void write_number(const orv_kestro_types::number::Number& value);
    /// The writer of "<name>.<child>".
    QueryParamWriter child(std::string_view child_name) const;
    /// A list on this name: "<name>.<index>" when flat, "<name>.<member>.<index>" otherwise, with
    /// "member" as the member word when none is given.
    QueryParamList begin_list(bool flat, std::optional<std::string_view> member = std::nullopt) const;

private:
    std::string* out_;
    std::string name_;
};

class QueryParamList {
public:
    QueryParamList(std::string& out, std::string name, bool flat, std::optional<std::string> member)
        : out_(&out), name_(std::move(name)), flat_(flat), member_(std::move(member)) {}

    /// The writer of the next element; indexes start at 1 and advance for every element taken.
    QueryParamWriter next_entry();
    /// A list that took no element is written as its name with an empty value.
    void close();

private:
    std::string* out_;
    std::string name_;
    bool flat_;
    std::optional<std::string> member_;
    std::uint64_t next_index_ = 1;
};

/// Writes the head "Action=<action>&Version=<version>" and hands out writers of top-level members.
class QueryBodyWriter {
public:
    static QueryBodyWriter start(std::string& out, std::string_view action, std::string_view version);
    QueryParamWriter param(std::string_view name) const { return QueryParamWriter(*out_, std::string(name)); }

private:
    explicit QueryBodyWriter(std::string& out) noexcept : out_(&out) {}
    std::string* out_;
};

}  // namespace orv_kestro_http::query_writer
