/*
 * Writes proxy credentials into a proxy address as percent-encoded user information. The address
 * comes back unchanged if there are no credentials, no "://", or user information already present.
 */
#include "orv_kestro_http_client/proxy.hpp"

namespace orv_kestro_http_client::proxy {

namespace {

// Keeps letters, digits and "-._~" and encodes each other byte, so "p@s" becomes "p%40s" and
// cannot end the user information early.
void append_encoded(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
}

}  // namespace

std::string proxy_address_with_credentials(const orv_kestro_runtime_api::http::Uri& proxy,
                                           const std::optional<ProxyCredentials>& credentials) {
    std::string text(proxy.as_string());
    if (!credentials) return text;
    const std::size_t sep = text.find("://");
    if (sep == std::string::npos) return text;
    const std::size_t host_start = sep + 3;
    // User information lives in the authority only; an "@" in the path or query is not one.
    const std::size_t authority_end = text.find_first_of("/?#", host_start);
    // Without a path, query or fragment authority_end is npos; the oversized length is then cut at
    // the end of the text.
    const std::string_view authority = std::string_view(text).substr(host_start, authority_end - host_start);
    if (authority.find('@') != std::string_view::npos) return text;
    std::string out = text.substr(0, host_start);
    append_encoded(out, credentials->user);
    out += ':';
    append_encoded(out, credentials->password);
    out += '@';
    out.append(text, host_start);
    return out;
}

}  // namespace orv_kestro_http_client::proxy
