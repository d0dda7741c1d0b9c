/*
 * Builds query strings, either on a complete URI with encoding or on a plain string without it.
 * Both writers keep the next separator as state and switch it to "&" after the first pair. The URI
 * writer edits path and query as text and reassembles a URI only on request, so inserting,
 * clearing and building can be interleaved.
 */
#include "orv_kestro_http/query.hpp"

#include "orv_kestro_types/error.hpp"

namespace orv_kestro_http::query {
namespace {

inline bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string encode_query_value(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // The unsigned cast keeps bytes above 0x7F from giving a negative table index. Encoding
        // goes byte by byte, so a slash (0x2F) becomes "%2F" and a two-byte UTF-8 character
        // becomes two escapes.
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

QueryWriter::QueryWriter(const Uri& uri) : new_path_and_query_(uri.path_and_query()), base_(uri) {
    // The first separator depends on the existing query: "/p" needs "?", "/p?a=1" needs "&", and
    // "/p?" needs none.
    const auto query = uri.query();
    if (!query) {
        prefix_ = '?';
    } else if (!query->empty()) {
        prefix_ = '&';
    }  // a bare "?" needs no separator before the first parameter
}

std::expected<QueryWriter, UriError> QueryWriter::from_text(std::string_view uri) {
    auto parsed = Uri::parse(uri);
    if (!parsed) return std::unexpected(parsed.error());
    // Parameters go after a path: the authority form ("host:port") has no path to carry a query
    // without a scheme, and "*" has none at all.
    if (parsed->scheme().empty() && !parsed->authority().empty())
        return std::unexpected(UriError(orv_kestro_runtime_api::http::UriErrorKind::MissingScheme));
    if (parsed->path() == "*")
        return std::unexpected(UriError(orv_kestro_runtime_api::http::UriErrorKind::InvalidFormat));
    return QueryWriter(*parsed);
}

void QueryWriter::insert(std::string_view name, std::string_view value) {
    if (prefix_) new_path_and_query_ += *prefix_;
    prefix_ = '&';
    new_path_and_query_ += encode_query_value(name);
    new_path_and_query_ += '=';
    new_path_and_query_ += encode_query_value(value);
}

void QueryWriter::clear_params() {
    // Without a "?" nothing was inserted yet and the separator is still "?", so there is nothing
    // to reset.
    if (const auto q = new_path_and_query_.find('?'); q != std::string::npos) {
        new_path_and_query_.resize(q);
        prefix_ = '?';
    }
}

Uri QueryWriter::build_uri() const {
    auto built = Uri::from_parts(base_.scheme(), base_.authority(), new_path_and_query_);
    // Only encoded parameters were appended to a path that already parsed.
    if (!built) orv_kestro_types::fatal("a valid URL in should always produce a valid URL out");
    return *std::move(built);
}

std::string QueryWriter::build_query() const {
    const Uri uri = build_uri();
    const auto query = uri.query();
    return query ? std::string(*query) : std::string();
}

void QueryParamWriter::push_kv(std::string_view name, std::string_view value) {
    *out_ += prefix_;
    *out_ += name;
    *out_ += '=';
    *out_ += value;
    // The separator lives in the writer and the buffer is not inspected, so a second writer on the
    // same string would start with "?" again.
    prefix_ = '&';
}

}  // namespace orv_kestro_http::query
