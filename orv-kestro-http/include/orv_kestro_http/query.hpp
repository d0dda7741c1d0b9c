// Query strings: the percent-encoding of names and values, and the two writers that append
// parameters (one over a whole URI, one over a path being built).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_runtime_api/http/uri.hpp"

namespace orv_kestro_http::query {

using orv_kestro_runtime_api::http::Uri;
using orv_kestro_runtime_api::http::UriError;

/// Every byte except A-Z, a-z, 0-9, "-", ".", "_" and "~" becomes "%" and two upper-case hex digits.
std::string encode_query_value(std::string_view text);

/// Appends encoded parameters to the path-and-query of a URI, keeping its scheme and authority.
class QueryWriter {
public:
    /// `uri` is in absolute form ("https://host/p") or origin form ("/p").
    explicit QueryWriter(const Uri& uri);
    /// Parses `uri`; the authority form ("host:8080") and "*" are refused, since no query can be
    /// added to them.
    static std::expected<QueryWriter, UriError> from_text(std::string_view uri);

    /// Writes the separator, the encoded name, "=" and the encoded value.
    void insert(std::string_view name, std::string_view value);
    /// Drops every parameter: cuts the text at its first "?".
    void clear_params();
    /// The base URI with its path and query replaced.
    Uri build_uri() const;
    /// The text after the "?" of the built URI; empty when it has none.
    std::string build_query() const;

private:
    std::string new_path_and_query_;
    std::optional<char> prefix_;
    Uri base_;
};

/// Appends name=value pairs, exactly as given, to a path being built: "?" before the first, "&" after.
class QueryParamWriter {
public:
    explicit QueryParamWriter(std::string& out) noexcept : out_(&out) {}
    void push_kv(std::string_view name, std::string_view value);

private:
    std::string* out_;
    char prefix_ = '?';
};

}  // namespace orv_kestro_http::query
