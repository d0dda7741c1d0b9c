/*
 * Parses, stores and rewrites request URIs. parse_parts() splits and validates a text into Parts,
 * from which a Uri takes its pieces and renders its full text once; from_parts() joins its pieces
 * and goes through the same parser, so the same rules hold for both. The accessors work on the
 * stored authority and rely on those checks instead of repeating them. set_endpoint() combines an
 * endpoint with the request's own path and query and replaces the whole object only on success.
 */
#include "orv_kestro_runtime_api/http/uri.hpp"

#include <charconv>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime_api::http {

namespace {

constexpr std::size_t kMaxUriLength = 65534;
constexpr std::size_t kMaxSchemeLength = 64;

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_hex(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) noexcept {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// "@" is deliberately not in this set, so user info that contains a second "@" is refused by
// valid_reg_chars().
bool is_sub_delim(char c) noexcept {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}
bool is_scheme_char(char c) noexcept {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// Path and query accept every visible ASCII character but "<", ">" and "#" (which starts the
// dropped fragment); "?" ends the path. Spaces, controls and non-ASCII bytes must arrive
// percent-encoded.
bool is_target_char(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && c != '<' && c != '>' && c != '#';
}

// reg-name / IPv4 / user-info characters: unreserved, sub-delims and percent-encoded octets.
bool valid_reg_chars(std::string_view s, bool allow_colon, UriErrorKind& err) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (is_unreserved(c) || is_sub_delim(c) || (allow_colon && c == ':')) continue;
        if (c == '%') {
            // An escape needs two hex digits after "%". In "a%2" the "%" is at 1 and 1 + 2 reaches
            // the size of 3, so the cut-off escape is refused before s[i + 2] is read.
            if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) {
                err = UriErrorKind::InvalidAuthority;
                return false;
            }
            // Skips the two digits; the loop's own increment passes the "%".
            i += 2;
            continue;
        }
        // A visible character in the wrong place, such as "/", is an authority error, while a
        // space, control, non-ASCII byte, "<" or ">" is a character error.
        err = is_target_char(c) || c == '#' ? UriErrorKind::InvalidAuthority : UriErrorKind::InvalidUriChar;
        return false;
    }
    return true;
}

std::optional<UriErrorKind> check_port(std::string_view port) noexcept {
    // An empty port, as in "host:", is refused. The limit of five digits keeps the sum at 99999 or
    // less, so it cannot overflow a 32-bit unsigned before the range test below.
    if (port.empty() || port.size() > 5) return UriErrorKind::InvalidPort;
    unsigned value = 0;
    for (const char c : port) {
        if (!is_digit(c)) return UriErrorKind::InvalidPort;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return UriErrorKind::InvalidPort;
    return std::nullopt;
}

// Returns nullopt for a valid authority, otherwise the first fault found. User info is checked and
// cut off first, then the host, and the port last.
std::optional<UriErrorKind> check_authority(std::string_view a) noexcept {
    UriErrorKind err{};
    // The last "@" ends the user info. In "a@b@host" the user info is therefore "a@b", which then
    // fails on its inner "@".
    const std::size_t at = a.rfind('@');
    if (at != std::string_view::npos) {
        if (!valid_reg_chars(a.substr(0, at), true, err)) return err;
        a.remove_prefix(at + 1);
    }
    if (a.empty()) return UriErrorKind::InvalidAuthority;
    std::string_view host = a, port;
    bool has_port = false;
    if (a.front() == '[') {
        const std::size_t close = a.find(']');
        // A closing bracket at index 1 means "[]", an address with nothing in it.
        if (close == std::string_view::npos || close < 2) return UriErrorKind::InvalidAuthority;
        // Only the characters inside the brackets are checked; the text is not parsed as an IPv6
        // address.
        for (const char c : a.substr(1, close - 1)) {
            if (!(is_hex(c) || c == ':' || c == '.' || c == '%' || is_unreserved(c)))
                return UriErrorKind::InvalidAuthority;
        }
        std::string_view rest = a.substr(close + 1);
        if (!rest.empty()) {
            // After the bracket only a port may follow: "[::1]:80" leaves ":80" and so port "80",
            // while "[::1]x" is refused.
            if (rest.front() != ':') return UriErrorKind::InvalidAuthority;
            has_port = true;
            port = rest.substr(1);
        }
    } else {
        const std::size_t colon = a.find(':');
        if (colon != std::string_view::npos) {
            // A second colon is ambiguous without brackets, so a bare IPv6 address such as "::1"
            // is refused here.
            if (a.find(':', colon + 1) != std::string_view::npos) return UriErrorKind::InvalidAuthority;
            host = a.substr(0, colon);
            port = a.substr(colon + 1);
            has_port = true;
        }
        if (host.empty()) return UriErrorKind::InvalidAuthority;
        if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
            return UriErrorKind::InvalidAuthority;
        }
        if (!valid_reg_chars(host, false, err)) return err;
    }
    // The flag, and not an empty port, decides, so that "host:" reaches check_port() and is
    // rejected.
    if (has_port) return check_port(port);
    return std::nullopt;
}

void lower_ascii(std::string& s) noexcept {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

}  // namespace

std::string UriError::display() const {
    switch (kind_) {
        case UriErrorKind::Empty:
            return "empty string";
        case UriErrorKind::TooLong:
            return "uri too long";
        case UriErrorKind::InvalidUriChar:
            return "invalid uri character";
        case UriErrorKind::InvalidScheme:
            return "invalid scheme";
        case UriErrorKind::SchemeTooLong:
            return "scheme too long";
        case UriErrorKind::InvalidAuthority:
            return "invalid authority";
        case UriErrorKind::InvalidPort:
            return "invalid port";
        case UriErrorKind::InvalidFormat:
            return "invalid format";
        case UriErrorKind::MissingScheme:
            return "scheme missing";
        case UriErrorKind::MissingAuthority:
            return "authority missing";
    }
    return "";
}

std::string UriError::debug() const {
    // Indexed by the numeric value of kind_, so the names must keep the order of the UriErrorKind
    // enumerators, and a new enumerator needs an entry here.
    static constexpr const char* names[] = {"Empty",           "TooLong",       "InvalidUriChar",
                                            "InvalidScheme",   "SchemeTooLong", "InvalidAuthority",
                                            "InvalidPort",     "InvalidFormat", "MissingScheme",
                                            "MissingAuthority"};
    return std::string("UriError(") + names[static_cast<int>(kind_)] + ")";
}

// Owned pieces on their way from parse_parts() to a Uri or to set_endpoint(). The authority still
// includes user info and port, and the path stays empty if the text had none.
struct Uri::Parts {
    std::string scheme;
    std::string authority;
    std::string path;
    std::optional<std::string> query;
    /// False when nothing followed the authority (an endpoint without any path part).
    bool has_path_part = false;
};

namespace {

// Splits what follows the authority into path and query, and writes to the outputs only after
// every character has passed. "/a?b=1?c#d" gives path "/a" and query "b=1?c": the first "?"
// splits, and the fragment is dropped.
std::expected<void, UriError> split_target(std::string_view t, std::string& path,
                                           std::optional<std::string>& query) {
    if (const std::size_t hash = t.find('#'); hash != std::string_view::npos) {
        // The fragment is validated even though it is discarded, so a space after "#" still fails
        // the parse.
        for (const char c : t.substr(hash + 1)) {
            if (!is_target_char(c) && c != '#')
                return std::unexpected(UriError(UriErrorKind::InvalidUriChar));
        }
        t = t.substr(0, hash);
    }
    for (const char c : t) {
        if (!is_target_char(c)) return std::unexpected(UriError(UriErrorKind::InvalidUriChar));
    }
    const std::size_t q = t.find('?');
    path.assign(t.substr(0, q));
    // "/a?" gives a query that is present but empty, which renders with its "?" again; "/a" gives
    // none.
    if (q != std::string_view::npos) query.emplace(t.substr(q + 1));
    return {};
}

}  // namespace

// Accepts four forms: "*", a path that starts with "/", a bare authority such as "host:80", and a
// full URI with scheme and authority.
std::expected<Uri::Parts, UriError> Uri::parse_parts(std::string_view text) {
    if (text.empty()) return std::unexpected(UriError(UriErrorKind::Empty));
    // A text of exactly kMaxUriLength bytes still passes.
    if (text.size() > kMaxUriLength) return std::unexpected(UriError(UriErrorKind::TooLong));
    Parts parts;
    if (text == "*") {
        parts.path = "*";
        parts.has_path_part = true;
        return parts;
    }
    // Any leading slash means a path, so "//host/x" is a path and not an authority.
    if (text.front() == '/') {
        if (auto ok = split_target(text, parts.path, parts.query); !ok) return std::unexpected(ok.error());
        parts.has_path_part = true;
        return parts;
    }
    // A scheme is letters, digits, "+", "-", "." before "://", starting with a letter.
    std::string_view rest = text;
    // Only the first colon counts, and only when "//" follows it, so the colon in "host:80" is
    // left for the port.
    if (const std::size_t colon = text.find(':');
        colon != std::string_view::npos && text.substr(colon, 3) == "://") {
        const std::string_view scheme = text.substr(0, colon);
        bool scheme_like = !scheme.empty() && is_alpha(scheme.front());
        for (const char c : scheme) scheme_like = scheme_like && is_scheme_char(c);
        if (scheme_like) {
            if (scheme.size() > kMaxSchemeLength)
                return std::unexpected(UriError(UriErrorKind::SchemeTooLong));
            parts.scheme.assign(scheme);
            // Lower case is stored so that host_header() can compare directly with "http" and
            // "https".
            lower_ascii(parts.scheme);
            rest = text.substr(colon + 3);
        } else if (!scheme.empty() && scheme.find_first_of("/?#") == std::string_view::npos) {
            return std::unexpected(UriError(UriErrorKind::InvalidScheme));
        }
    }
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    const std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.empty()) return std::unexpected(UriError(UriErrorKind::InvalidFormat));
    // Without a scheme only a bare authority is allowed, so "example.com/x" is refused.
    if (parts.scheme.empty() && !target.empty())
        return std::unexpected(UriError(UriErrorKind::InvalidFormat));
    if (auto bad = check_authority(authority)) return std::unexpected(UriError(*bad));
    parts.authority.assign(authority);
    if (!target.empty()) {
        if (auto ok = split_target(target, parts.path, parts.query); !ok) return std::unexpected(ok.error());
        parts.has_path_part = !parts.path.empty() || parts.query.has_value();
    }
    return parts;
}

Uri::Uri() : path_("/") { render(); }

Uri::Uri(Parts parts)
    : scheme_(std::move(parts.scheme)),
      authority_(std::move(parts.authority)),
      path_(std::move(parts.path)),
      query_(std::move(parts.query)) {
    // Must run after the four pieces are set, because the cached text_ is built from them.
    render();
}

std::expected<Uri, UriError> Uri::parse(std::string_view text) {
    auto parts = parse_parts(text);
    if (!parts) return std::unexpected(parts.error());
    return Uri(std::move(*parts));
}

std::expected<Uri, UriError> Uri::from_parts(std::string_view scheme, std::string_view authority,
                                             std::string_view path_and_query) {
    // These two tests name the missing piece, where the parser would only report a general format
    // error or could misread the joined text.
    if (!scheme.empty() && authority.empty())
        return std::unexpected(UriError(UriErrorKind::MissingAuthority));
    if (scheme.empty() && !authority.empty() && !path_and_query.empty()) {
        return std::unexpected(UriError(UriErrorKind::MissingScheme));
    }
    std::string text;
    if (!scheme.empty()) {
        text.append(scheme).append("://");
    }
    text.append(authority);
    // Without this test the path would merge with the authority: "h" and "x" would become the host
    // "hx".
    if (!authority.empty() && !path_and_query.empty() && path_and_query.front() != '/' &&
        path_and_query.front() != '?') {
        return std::unexpected(UriError(UriErrorKind::InvalidFormat));
    }
    text.append(path_and_query);
    if (text.empty()) return std::unexpected(UriError(UriErrorKind::Empty));
    // Parsing the joined text again applies the length limit and all character checks to the
    // pieces.
    return parse(text);
}

std::string Uri::text_with(std::string_view authority) const {
    std::string text;
    if (!scheme_.empty()) text.append(scheme_).append("://");
    text.append(authority);
    text.append(path());
    if (query_) text.append("?").append(*query_);
    return text;
}

// Keeps text_ in step with the pieces; code that changes one of them in place must call this
// again.
void Uri::render() { text_ = text_with(authority_); }

std::string_view Uri::host_and_port() const noexcept {
    std::string_view a = authority_;
    // Drops user info up to the last "@", the same split that check_authority() uses. The result
    // is a view into authority_.
    if (const std::size_t at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
    return a;
}

std::string Uri::without_user_info() const { return text_with(host_and_port()); }

std::string_view Uri::host() const noexcept {
    std::string_view a = host_and_port();
    // Brackets stay part of the host, so "[::1]:80" gives "[::1]". The closing one was confirmed
    // when the authority was parsed.
    if (!a.empty() && a.front() == '[') return a.substr(0, a.find(']') + 1);
    return a.substr(0, a.find(':'));
}

std::string_view Uri::host_header() const noexcept {
    std::string_view a = host_and_port();
    std::string_view after_host = a;
    // The bracketed address is skipped first so that its own colons are not taken for the port
    // separator.
    if (!after_host.empty() && after_host.front() == '[') {
        const std::size_t close = after_host.find(']');
        after_host.remove_prefix(close == std::string_view::npos ? after_host.size() : close + 1);
    }
    const std::size_t colon = after_host.find(':');
    if (colon == std::string_view::npos) return a;
    const std::string_view port = after_host.substr(colon + 1);
    // Leaves out the scheme's default port: "https" with "h:443" gives "h", while "h:8443" stays
    // whole. The digits are compared as text, so "0443" is kept.
    if ((scheme_ == "http" && port == "80") || (scheme_ == "https" && port == "443")) return host();
    return a;
}

std::optional<std::uint16_t> Uri::port() const noexcept {
    std::string_view a = authority_;
    if (const std::size_t at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
    if (!a.empty() && a.front() == '[') a.remove_prefix(a.find(']') + 1);
    const std::size_t colon = a.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint16_t port = 0;
    const std::string_view digits = a.substr(colon + 1);
    // The result code is not needed, because check_port() let through only one to five digits with
    // a value up to 65535.
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return port;
}

std::string_view Uri::path() const noexcept {
    // An empty path reads as "/" only with a scheme; a bare authority keeps its empty path.
    if (path_.empty() && !scheme_.empty()) return "/";
    return path_;
}

std::string Uri::path_and_query() const {
    std::string out(path());
    if (query_) out.append("?").append(*query_);
    return out;
}

std::expected<void, HttpError> Uri::set_endpoint(std::string_view endpoint) {
    auto parsed = parse_parts(endpoint);
    if (!parsed) return std::unexpected(HttpError::invalid_uri(std::make_unique<UriError>(parsed.error())));
    // The authority is checked first, so an endpoint that lacks both reports the authority.
    if (parsed->authority.empty()) return std::unexpected(HttpError::missing_authority());
    if (parsed->scheme.empty()) return std::unexpected(HttpError::missing_scheme());

    // The request's own path and query; the authority form has none.
    const std::string current = scheme_.empty() && !authority_.empty() ? std::string() : path_and_query();
    std::string new_path_and_query;
    if (!parsed->has_path_part) {
        new_path_and_query = current;
    } else {
        if (parsed->query) {
            ORV_WARN("orv_kestro_runtime_api::http::request",
                     "query specified in endpoint will be ignored during endpoint resolution",
                     orv_kestro_types::tracing::field("query", *parsed->query));
        }
        std::string_view prefix =
            parsed->path.empty() ? std::string_view("/") : std::string_view(parsed->path);
        // One slash is removed from the end of the prefix and one from the start of the request
        // path, and a single one is put back between them. The fallback to "/" above keeps back()
        // from being called on an empty view.
        if (prefix.back() == '/') prefix.remove_suffix(1);
        std::string_view rest = current;
        if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        new_path_and_query.append(prefix).append("/").append(rest);
    }
    auto built = from_parts(parsed->scheme, parsed->authority, new_path_and_query);
    if (!built)
        return std::unexpected(HttpError::invalid_uri_parts(std::make_unique<UriError>(built.error())));
    *this = std::move(*built);
    return {};
}

std::string Uri::debug() const {
    return "Uri { as_string: " + orv_kestro_types::debug::quoted(text_) + ", parsed: " + text_ + " }";
}

}  // namespace orv_kestro_runtime_api::http
