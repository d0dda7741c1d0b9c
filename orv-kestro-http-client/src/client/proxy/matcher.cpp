/*
 * Decides which proxy, if any, a request URI goes through, from environment variables or an
 * explicit setting. Both sources are reduced to four texts (all, http, https and the exclusion
 * list) that ProxyMatcher::from_texts parses once; after that, intercept only compares the URI
 * with the stored results. A proxy address is split into a URI without credentials and the
 * credentials themselves, kept ready-made as a Basic header value for HTTP proxies and as user and
 * password for SOCKS. Exclusions are held as two lists, address ranges and names, and a host is
 * checked against them before a proxy is picked by scheme.
 */
#include <cstdlib>
#include <cstring>

#include "orv_kestro_http_client/client/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include "orv_kestro_types/utf8.hpp"

namespace orv_kestro_http_client::client::proxy {

namespace {

using orv_kestro_runtime_api::http::Uri;
using orv_kestro_types::WipingText;

// Folds ASCII letters only, whatever the process locale; bytes of a multi-byte character pass
// through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Returns -1 for a character that is no hex digit, which percent_decode takes as the sign to leave
// the escape alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes into bytes; a malformed escape stays as written.
WipingText percent_decode(std::string_view text) {
    WipingText out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the sign, so "%4" at the end of the text is copied
        // as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                const char byte = static_cast<char>(hi * 16 + lo);
                out.append(std::string_view(&byte, 1));
                // Together with the loop's own step this passes the whole escape, so decoded
                // output is not decoded again: "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out.append(text.substr(i, 1));
    }
    return out;
}

// Standard alphabet with padding. Whole groups of three bytes become four characters each; the one
// or two bytes left over are handled after the loop.
WipingText base64(std::string_view in) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    WipingText out;
    std::size_t i = 0;
    char quad[4];
    while (i + 3 <= in.size()) {
        const auto b0 = static_cast<unsigned char>(in[i]), b1 = static_cast<unsigned char>(in[i + 1]),
                   b2 = static_cast<unsigned char>(in[i + 2]);
        quad[0] = table[b0 >> 2];
        quad[1] = table[((b0 & 3) << 4) | (b1 >> 4)];
        quad[2] = table[((b1 & 15) << 2) | (b2 >> 6)];
        quad[3] = table[b2 & 63];
        out.append(std::string_view(quad, 4));
        i += 3;
    }
    // Missing bytes count as zero bits and their characters become "=". For "a:" (0x61 0x3A) the
    // indexes are 24, 19 and 40, which gives "YTo="; a single left-over byte gives two characters
    // and "==".
    if (const std::size_t rest = in.size() - i; rest > 0) {
        const auto b0 = static_cast<unsigned char>(in[i]);
        const auto b1 = rest == 2 ? static_cast<unsigned char>(in[i + 1]) : 0;
        quad[0] = table[b0 >> 2];
        quad[1] = table[((b0 & 3) << 4) | (b1 >> 4)];
        quad[2] = rest == 2 ? table[(b1 & 15) << 2] : '=';
        quad[3] = '=';
        out.append(std::string_view(quad, 4));
    }
    // The buffer still holds the last characters of the encoded credentials.
    orv_kestro_types::secure_wipe(quad, sizeof quad);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<IpAddress> parse_ip(std::string_view text) { return IpAddress::parse(text); }

// Reads "address" or "address/prefix"; a bare address becomes a range of its full length (32 or
// 128 bits), so it matches only itself. Nothing comes back for other text, and from_texts then
// keeps the entry as a name.
std::optional<IpNet> parse_net(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    auto address = parse_ip(entry.substr(0, slash));
    if (!address) return std::nullopt;
    const unsigned full = address->v4 ? 32 : 128;
    if (slash == std::string_view::npos) return IpNet{*address, full};
    const std::string_view digits = entry.substr(slash + 1);
    // At most three digits, so the sum below stays under 1000 and cannot overflow.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    unsigned prefix = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    }
    if (prefix > full) return std::nullopt;
    return IpNet{*address, prefix};
}

// The environment variable, else its lower-case twin, else empty.
std::string env_text(const EnvLookup& env, std::string_view upper) {
    // A variable that is set but empty still wins over its lower-case twin, so an empty HTTP_PROXY
    // hides http_proxy.
    if (auto v = env(upper)) return *v;
    std::string lowered(upper);
    for (char& c : lowered) c = lower(c);
    if (auto v = env(lowered)) return *v;
    return {};
}

}  // namespace

EnvLookup process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        std::string text(value);
        // A value that is not UTF-8 counts as unset, so env_text goes on to the lower-case name.
        if (!orv_kestro_types::is_utf8(text)) return std::nullopt;
        return text;
    };
}

// An empty `env` is allowed: ProxyMatcher::from_config then reads the process environment. Nothing
// is looked up before that.
ProxyConfig ProxyConfig::from_environment(EnvLookup env) {
    ProxyConfig config(Kind::FromEnvironment, std::nullopt);
    config.env_ = std::move(env);
    return config;
}

// Text for logs: a SOCKS user name is shown, while the password and the whole Basic value are
// replaced.
std::string ProxyIntercept::debug() const {
    std::string out = "ProxyIntercept { uri: \"" + std::string(uri.as_string()) + "\", auth: ";
    if (std::holds_alternative<std::monostate>(auth)) {
        out += "None";
    } else if (basic_auth() != nullptr) {
        out += "Basic(** redacted **)";
    } else {
        out += "Raw { user: \"" + std::get<RawCredentials>(auth).user + "\", password: ** redacted ** }";
    }
    return out + " }";
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    IpAddress out;
    out.v4 = address.is_v4();
    if (out.v4) {
        const auto b = address.to_v4().to_bytes();
        // An IPv4 address fills the first four bytes only; IpNet::contains looks no further for
        // that family.
        std::copy(b.begin(), b.end(), out.bytes.begin());
    } else {
        out.bytes = address.to_v6().to_bytes();
    }
    return out;
}

bool IpNet::contains(const IpAddress& ip) const noexcept {
    if (ip.v4 != address.v4) return false;
    const auto& a = ip.bytes;
    const auto& n = address.bytes;
    unsigned left = prefix;
    for (std::size_t i = 0; i < (ip.v4 ? 4U : 16U) && left > 0; ++i) {
        const unsigned bits = left >= 8 ? 8 : left;
        const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
        if ((a[i] & mask) != (n[i] & mask)) return false;
        left -= bits;
    }
    return true;
}

// Returns nothing for an unsupported scheme, an unreadable address or an empty host. Empty text
// ends there too, which is how an unset variable comes to mean no proxy.
std::optional<ProxyIntercept> parse_proxy_url(std::string_view text) {
    std::string scheme;
    std::string_view rest = text;
    if (const std::size_t sep = text.find("://"); sep != std::string_view::npos) {
        scheme = std::string(text.substr(0, sep));
        for (char& c : scheme) c = lower(c);
        rest = text.substr(sep + 3);
    }
    // The authority is cut off first, so an "@" in the path or query is not taken for the end of
    // user information.
    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    // User information runs to the last "@": the host is what follows it, and the credentials are
    // everything before it, so they can never be sent to a host other than the one named.
    std::optional<std::string_view> user_info;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        user_info = authority.substr(0, at);
        authority.remove_prefix(at + 1);
    }
    // "proxy.example:3128" is read as an http proxy.
    if (scheme.empty()) scheme = "http";
    const bool socks = scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" || scheme == "socks5h";
    if (scheme != "http" && scheme != "https" && !socks) return std::nullopt;
    // The URI is put together again without the user information, so `out.uri` carries no
    // credentials.
    auto uri = Uri::parse(scheme + "://" + std::string(authority) + std::string(tail));
    if (!uri || uri->host().empty()) return std::nullopt;
    ProxyIntercept out{std::move(*uri), std::monostate{}};
    if (user_info) {
        // The first colon divides, before decoding, so "u:a:b" is user "u" with password "a:b".
        // Without a colon the password is empty.
        const std::size_t colon = user_info->find(':');
        WipingText user = percent_decode(user_info->substr(0, colon));
        WipingText password =
            colon == std::string_view::npos ? WipingText() : percent_decode(user_info->substr(colon + 1));
        if (socks) {
            out.auth = RawCredentials{std::string(user.expose()), std::move(password)};
        } else {
            WipingText pair = user;
            pair.append(":");
            pair.append(password.expose());
            WipingText value("Basic ");
            value.append(base64(pair.expose()).expose());
            out.auth = std::move(value);
        }
    }
    return out;
}

ProxyMatcher ProxyMatcher::from_texts(std::string_view all, std::string_view http, std::string_view https,
                                      std::string_view no_proxy) {
    ProxyMatcher m;
    const std::optional<ProxyIntercept> all_proxy = parse_proxy_url(all);
    m.http_ = parse_proxy_url(http);
    // The general proxy also steps in when the scheme's own text is present but does not parse.
    if (!m.http_) m.http_ = all_proxy;
    m.https_ = parse_proxy_url(https);
    if (!m.https_) m.https_ = all_proxy;
    std::string_view rest = no_proxy;
    while (true) {
        const std::size_t comma = rest.find(',');
        // Without a comma, substr takes all that is left, and the loop ends after this entry.
        const std::string_view entry = trim(rest.substr(0, comma));
        // Blank entries are dropped here; excluded() relies on this when it reads an entry's first
        // character.
        if (!entry.empty()) {
            if (auto net = parse_net(entry)) {
                m.no_proxy_ips_.push_back(*net);
            } else {
                m.no_proxy_domains_.emplace_back(entry);
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return m;
}

ProxyMatcher ProxyMatcher::from_config(const ProxyConfig& config) {
    switch (config.kind()) {
        case ProxyConfig::Kind::Disabled:
            return from_texts("", "", "", "");
        case ProxyConfig::Kind::FromEnvironment: {
            const EnvLookup env = config.env() ? config.env() : process_env();
            // REQUEST_METHOD marks a CGI process, where a request's Proxy header turns up as
            // HTTP_PROXY. None of the proxy variables is used then.
            if (env("REQUEST_METHOD")) return ProxyMatcher();
            // Read in this order (the order in which arguments are evaluated is unspecified).
            const std::string all = env_text(env, "ALL_PROXY");
            const std::string http = env_text(env, "HTTP_PROXY");
            const std::string https = env_text(env, "HTTPS_PROXY");
            const std::string no_proxy = env_text(env, "NO_PROXY");
            return from_texts(all, http, https, no_proxy);
        }
        default:
            break;
    }
    // The remaining kinds must carry an explicit proxy, as it is dereferenced unchecked.
    const ExplicitProxy& p = *config.proxy();
    std::optional<orv_kestro_http_client::proxy::ProxyCredentials> credentials;
    // Either half is enough; the missing one is passed as empty text.
    if (p.user || p.password) {
        credentials = orv_kestro_http_client::proxy::ProxyCredentials{
            p.user ? std::string_view(*p.user) : std::string_view(),
            p.password ? p.password->expose() : std::string_view()};
    }
    std::string text = orv_kestro_http_client::proxy::proxy_address_with_credentials(p.uri, credentials);
    const std::string_view no_proxy = p.no_proxy ? std::string_view(*p.no_proxy) : std::string_view();
    ProxyMatcher m;
    switch (config.kind()) {
        case ProxyConfig::Kind::Http:
            m = from_texts("", text, "", no_proxy);
            break;
        case ProxyConfig::Kind::Https:
            m = from_texts("", "", text, no_proxy);
            break;
        default:
            m = from_texts(text, "", "", no_proxy);
            break;
    }
    // The text contains the password. It may be wiped only now, after from_texts has parsed it.
    orv_kestro_types::secure_wipe(text.data(), text.size());
    return m;
}

// Tells whether the exclusion list takes `host` out of proxying. Brackets around an IPv6 literal
// are removed first, since the address parser does not accept them.
bool ProxyMatcher::excluded(std::string_view host) const {
    std::string_view h = host;
    if (!h.empty() && h.front() == '[') {
        while (!h.empty() && h.front() == '[') h.remove_prefix(1);
        while (!h.empty() && h.back() == ']') h.remove_suffix(1);
    }
    // "*" excludes every host, address literals included.
    for (const std::string& e : no_proxy_domains_) {
        if (e == "*") return true;
    }
    // An address is judged by the ranges alone; the early return keeps name suffixes from matching
    // it, so an entry ".1" does not exclude 10.0.0.1.
    if (auto ip = parse_ip(h)) {
        for (const IpNet& net : no_proxy_ips_) {
            if (net.contains(*ip)) return true;
        }
        return false;
    }
    for (const std::string& e : no_proxy_domains_) {
        if (iequals(e, h)) return true;
        // An entry with a leading dot also covers the bare domain: ".example.com" excludes
        // "example.com".
        if (!e.empty() && e.front() == '.' && iequals(std::string_view(e).substr(1), h)) return true;
        // The suffix must start at a label boundary. For entry "example.com", "api.example.com"
        // has a dot at index 3 and matches, while "badexample.com" has "d" at index 2 and does
        // not. The size check comes first because the subtractions are unsigned.
        if (h.size() > e.size() && iequals(h.substr(h.size() - e.size()), e) &&
            (e.front() == '.' || h[h.size() - e.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

// Nothing means a direct connection: the host is empty or excluded, no proxy is set for the
// scheme, or the scheme is neither http nor https.
std::optional<ProxyIntercept> ProxyMatcher::intercept(const Uri& uri) const {
    const std::string_view host = uri.host();
    if (host.empty()) return std::nullopt;
    if (excluded(host)) return std::nullopt;
    if (uri.scheme() == "http") return http_;
    if (uri.scheme() == "https") return https_;
    return std::nullopt;
}

}  // namespace orv_kestro_http_client::client::proxy
