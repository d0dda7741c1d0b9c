// Uri: a request target in one of three forms, parsed by our own grammar:
//   absolute   scheme "://" authority [ path ] [ "?" query ]      https://host:443/a?b=1
//   origin     "/" path [ "?" query ]                              /a/b?c
//   authority  host [ ":" port ]                                   host:8080
// (and "*"). A fragment ("#...") is dropped. The text form (`as_string`) is always the exact
// printing of the parsed parts; an absolute URI without a path prints with the path "/".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_runtime_api/http/error.hpp"

namespace orv_kestro_types::debug {
class Formatter;
}  // namespace orv_kestro_types::debug

namespace orv_kestro_runtime_api::http {

enum class UriErrorKind {
    Empty,
    TooLong,
    InvalidUriChar,
    InvalidScheme,
    SchemeTooLong,
    InvalidAuthority,
    InvalidPort,
    InvalidFormat,
    MissingScheme,
    MissingAuthority,
};

/// The URI parser's and builder's error.
class UriError final : public orv_kestro_types::ErrorBase<UriError> {
public:
    explicit UriError(UriErrorKind kind) : kind_(kind) {}
    UriErrorKind kind() const noexcept { return kind_; }
    std::string display() const override;
    std::string debug() const override;

private:
    UriErrorKind kind_;
};

class Uri {
public:
    /// The origin-form URI "/".
    Uri();
    static std::expected<Uri, UriError> parse(std::string_view text);
    /// Builds a URI from its parts: an empty scheme or authority means none; the path-and-query
    /// must start with "/" or "?" when an authority is given.
    static std::expected<Uri, UriError> from_parts(std::string_view scheme, std::string_view authority,
                                                   std::string_view path_and_query);

    std::string_view as_string() const noexcept { return text_; }
    /// Lower case; empty when the URI has none.
    std::string_view scheme() const noexcept { return scheme_; }
    /// user-info, host and port as written; empty when none.
    std::string_view authority() const noexcept { return authority_; }
    /// host and port as written: the authority without its user information.
    std::string_view host_and_port() const noexcept;
    /// The whole URI without the user information of its authority, which is never sent or shown.
    std::string without_user_info() const;
    /// The host (IPv6 addresses in brackets); empty when there is no authority.
    std::string_view host() const noexcept;
    std::optional<std::uint16_t> port() const noexcept;
    /// What a Host header (HTTP/2: ":authority") carries for this URI, and what a signature signs
    /// as its host: the authority without user information, without the port when it is written as
    /// the scheme's default ("80" for http, "443" for https; compared as written).
    std::string_view host_header() const noexcept;
    /// "/" for an absolute URI with an empty path; empty for the authority form.
    std::string_view path() const noexcept;
    std::optional<std::string_view> query() const noexcept {
        return query_ ? std::optional<std::string_view>(*query_) : std::nullopt;
    }
    /// path, then "?" and the query when there is one.
    std::string path_and_query() const;

    /// Replaces scheme, authority and path prefix with those of the endpoint (the request's path
    /// and query go after the endpoint's path). On failure the URI is unchanged.
    std::expected<void, HttpError> set_endpoint(std::string_view endpoint);

    /// Uri { as_string: "...", parsed: ... }
    std::string debug() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
    friend bool operator==(const Uri& a, const Uri& b) noexcept { return a.text_ == b.text_; }

private:
    struct Parts;
    explicit Uri(Parts parts);
    static std::expected<Parts, UriError> parse_parts(std::string_view text);
    void render();
    /// The URI's text with `authority` in place of its own.
    std::string text_with(std::string_view authority) const;

    std::string scheme_;
    std::string authority_;
    std::string path_;
    std::optional<std::string> query_;
    std::string text_;
};

}  // namespace orv_kestro_runtime_api::http
