/*
 * Builds the canonical form of an HTTP request, the exact text whose hash gets signed, together
 * with a redacted twin for logs. SignableRequest holds the parsed input and SignableBody decides
 * what stands in for the payload hash. CanonicalRequest::from_request normalizes the path,
 * collects and checks headers, adds the signing headers or query parameters, and sorts the query;
 * render then joins the stored parts. Since the receiver has to arrive at the same bytes, a change
 * to the order, encoding or trimming here changes the signature.
 */
#include "orv_sigv4/http_request/canonical_request.hpp"

#include <algorithm>
#include <cstdlib>

#include "orv_credential_types/credentials.hpp"
#include "orv_kestro_types/header_map.hpp"
#include "orv_kestro_types/utf8.hpp"
#include "orv_sigv4/http_request/sign.hpp"

namespace orv_sigv4::http_request {
namespace {

namespace debug = orv_kestro_types::debug;
using orv_credential_types::Credentials;

// Takes the place of secret values in diagnostic text only; the text that is hashed must hold the
// real value.
constexpr std::string_view kRedacted = "** redacted **";

// The unreserved set of RFC 3986, spelled out as ASCII ranges so that the result does not depend
// on the locale.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Gives -1 for a character that is no hex digit; form_decode tests for this before it combines two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view text) {
    // An escape is decoded only when two hex digits follow, so "%41" becomes "A" while "%4" and
    // "%zz" stay as written. A plus sign becomes a space, which percent_encode later writes as
    // "%20"; a literal plus has to arrive as "%2B".
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return orv_kestro_types::utf8_lossy(out);
}

// Keeps the order and any duplicates, skips empty pieces and splits at the first equals sign.
// "a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, "x=y").
std::vector<std::pair<std::string, std::string>> form_parse(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    // The bound includes the size itself, so the piece after the last ampersand is handled too;
    // stepping past the end then stops the loop, and an empty query yields no pairs.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair_text = query.substr(start, end - start);
        if (!pair_text.empty()) {
            const std::size_t eq = pair_text.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(form_decode(pair_text), std::string());
            } else {
                out.emplace_back(form_decode(pair_text.substr(0, eq)), form_decode(pair_text.substr(eq + 1)));
            }
        }
        start = end + 1;
    }
    return out;
}

/// Spaces off both ends, runs of spaces to one; other white space stays.
std::string trim_header_value(std::string_view value) {
    // A value made of spaces alone becomes empty. Leaving early also keeps npos out of the length
    // calculation below.
    const std::size_t first = value.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    value = value.substr(first, value.find_last_not_of(' ') - first + 1);
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Skips a space when another one follows, so the last of each run survives: "a   b"
        // becomes "a b".
        if (value[i] == ' ' && i + 1 < value.size() && value[i + 1] == ' ') continue;
        out.push_back(value[i]);
    }
    return out;
}

std::expected<void, CanonicalRequestError> check_header_value(std::string_view value) {
    if (auto checked = orv_kestro_types::RawHeaderValue::from_bytes(std::string(value)); !checked) {
        return std::unexpected(CanonicalRequestError(
            CanonicalRequestErrorKind::InvalidHeaderValue,
            std::make_unique<orv_kestro_types::InvalidHeaderValueError>(checked.error())));
    }
    return {};
}

/// A value signing itself puts into a header (the key id, inside the authorization header, and the
/// session token): the request carries header values as text, so bytes that are not UTF-8 fail
/// as well as control bytes.
std::expected<void, CanonicalRequestError> check_added_value(std::string_view value) {
    if (!orv_kestro_types::is_utf8(value)) {
        return std::unexpected(
            CanonicalRequestError(CanonicalRequestErrorKind::InvalidHeaderValue,
                                  std::make_unique<orv_kestro_types::InvalidHeaderValueError>()));
    }
    return check_header_value(value);
}

/// The authority without user information, and the port as written (empty when none).
std::pair<std::string_view, std::string_view> split_authority(std::string_view authority) {
    // Cuts at the last '@', so "user@x@host:80" leaves "host:80".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view after_host = authority;
    // An IPv6 literal has colons of its own, so the search for the port starts after the closing
    // bracket: "[::1]:443" gives port "443". Without a closing bracket no port is found.
    if (!after_host.empty() && after_host.front() == '[') {
        const std::size_t close = after_host.find(']');
        after_host.remove_prefix(close == std::string_view::npos ? after_host.size() : close + 1);
    }
    const std::size_t colon = after_host.find(':');
    if (colon == std::string_view::npos) return {authority, {}};
    return {authority, after_host.substr(colon + 1)};
}

// Called only when the request brings no host header itself; a request that does can be signed
// with a URI that has no authority.
std::string host_value(const Uri& uri) {
    if (uri.authority().empty()) orv_kestro_types::fatal("request uri authority must be set for signing");
    // The Host header the transport sends for this URI: no user information, no default port.
    return std::string(uri.host_header());
}

std::string canonical_path(const Uri& uri, const SigningSettings& settings) {
    std::string path;
    // The path stays empty only when scheme, path and query are all absent; otherwise an empty
    // path counts as "/". With normalization enabled even the first case turns into "/".
    if (uri.scheme().empty() && uri.path().empty() && !uri.query()) {
        path = "";
    } else {
        path = uri.path().empty() ? std::string("/") : std::string(uri.path());
    }
    if (settings.uri_path_normalization_mode == UriPathNormalizationMode::Enabled)
        path = normalize_path_segments(path);
    // Encodes the path as it stands, including escapes already in it, so "/a%20b" becomes
    // "/a%2520b". Slashes are kept because they separate segments. This has to follow
    // normalization, which looks at the plain segments.
    if (settings.percent_encoding_mode == PercentEncodingMode::Double) path = percent_encode(path, true);
    return path;
}

// The cases follow the order of the alternatives in the variant, so reordering those means
// changing this switch as well.
const char* body_kind_name(const SignableBody::Value& v) {
    switch (v.index()) {
        case 0:
            return "Bytes";
        case 1:
            return "UnsignedPayload";
        case 2:
            return "Precomputed";
        case 3:
            return "StreamingUnsignedPayloadTrailer";
        default:
            return "StreamingSignedPayloadTrailer";
    }
}

// Reads the environment on each call and accepts only the word "true", in any letter case; "1" or
// "yes" leave the body redacted.
bool log_signable_body() {
    const char* value = std::getenv("LOG_SIGNABLE_BODY");
    if (value == nullptr) return false;
    std::string_view v(value);
    if (v.size() != 4) return false;
    std::string lower;
    for (char c : v) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return lower == "true";
}

}  // namespace

// Works byte by byte with uppercase hex digits, so a two-byte UTF-8 character such as C3 A9
// becomes "%C3%A9". With keep_slash false, as for query names and values, "a/b" becomes "a%2Fb".
std::string percent_encode(std::string_view text, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and the shift below would index
        // outside the digit table, hence the unsigned copy.
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || (keep_slash && c == '/')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

// Resolves "." and ".." and merges repeated slashes. The result starts with a slash: "a/./b/../c"
// gives "/a/c", and an empty path gives "/".
std::string normalize_path_segments(std::string_view path) {
    if (path.empty()) return "/";
    std::string with_slash = path.front() == '/' ? std::string(path) : "/" + std::string(path);
    // Without a dot or a double slash there is nothing to resolve. A dot inside a name, as in
    // "/a.txt", takes the longer way and comes out unchanged.
    if (with_slash.find('.') == std::string::npos && with_slash.find("//") == std::string::npos)
        return with_slash;
    std::vector<std::string_view> kept;
    std::string_view rest = with_slash;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // A ".." with nothing left to remove is dropped, so the path cannot climb above the
            // root: "/../a" gives "/a".
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(segment);
    }
    std::string out;
    for (const auto segment : kept) out.append("/").append(segment);
    if (out.empty()) out = "/";
    const std::string_view original = with_slash;
    // The segment loop loses a trailing slash, so it is worked out from the input. A final "." or
    // ".." also names a directory: "/a/b/.." gives "/a/".
    const bool dir = original.ends_with("/") || original.ends_with("/.") || original.ends_with("/..");
    if (dir && !out.ends_with("/")) out.push_back('/');
    return out;
}

// Only the Bytes form is hashed here. A precomputed hash is passed on as given, and the remaining
// forms yield fixed marker texts that take the place of a hash in the canonical request.
std::string SignableBody::payload_hash() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Bytes>) {
                return sign::v4::sha256_hex_string(v.bytes);
            } else if constexpr (std::is_same_v<T, UnsignedPayload>) {
                return std::string(kUnsignedPayload);
            } else if constexpr (std::is_same_v<T, Precomputed>) {
                return v.hash;
            } else if constexpr (std::is_same_v<T, StreamingUnsignedPayloadTrailer>) {
                return std::string(kStreamingUnsignedPayloadTrailer);
            } else {
                return std::string(kStreamingSignedPayloadTrailer);
            }
        },
        value_);
}

void SignableBody::debug_fmt(debug::Formatter& f) const {
    if (const auto* b = std::get_if<Bytes>(&value_)) {
        if (log_signable_body()) {
            auto list = f.write_str("Bytes(").debug_list();
            // The step through unsigned char makes byte 0xFF print as 255 rather than as a huge
            // number where char is signed.
            for (const char c : b->bytes) list.entry(static_cast<unsigned>(static_cast<unsigned char>(c)));
            list.finish();
            f.write_str(")");
        } else {
            f.debug_tuple("Bytes")
                .field("** REDACTED **. To print " + std::to_string(b->bytes.size()) +
                       " bytes of raw data, set environment variable `LOG_SIGNABLE_BODY=true`")
                .finish();
        }
    } else if (const auto* p = std::get_if<Precomputed>(&value_)) {
        f.debug_tuple("Precomputed").field(p->hash).finish();
    } else {
        f.write_str(body_kind_name(value_));
    }
}

// Only the URI is checked at this point; header names and values are stored as given and are
// validated in CanonicalRequest::from_request.
std::expected<SignableRequest, SigningError> SignableRequest::create(
    std::string_view method, std::string_view uri, std::vector<std::pair<std::string, std::string>> headers,
    SignableBody body) {
    auto parsed = Uri::parse(uri);
    if (!parsed) {
        return std::unexpected(SigningError::failed_to_create_canonical_request(
            CanonicalRequestError(CanonicalRequestErrorKind::InvalidUri,
                                  std::make_unique<orv_kestro_runtime_api::http::UriError>(parsed.error()))));
    }
    return SignableRequest(std::string(method), *std::move(parsed), std::move(headers), std::move(body));
}

void SignableRequest::debug_fmt(debug::Formatter& f) const {
    // Neither user information of the URI nor a session token reaches diagnostic output.
    std::string uri;
    if (!uri_.scheme().empty()) uri.append(uri_.scheme()).append("://");
    uri.append(split_authority(uri_.authority()).first);
    uri.append(uri_.path_and_query());
    auto list = f.debug_struct("SignableRequest").field("method", method_).field("uri", uri);
    std::vector<std::string> texts;
    texts.reserve(headers_.size());
    for (const auto& [name, value] : headers_) {
        std::string lower = name;
        // Lowercases a copy for the comparison, so "Authorization" is recognized as well, while
        // the output shows the name as the caller wrote it.
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const bool secret = lower == kDefaultTokenHeader || lower == "authorization";
        texts.push_back("(" + debug::quoted(name) + ", " +
                        debug::quoted(secret ? std::string_view(kRedacted) : value) + ")");
    }
    std::vector<debug::Raw> shown;
    for (const auto& t : texts) shown.push_back(debug::Raw{t});
    list.field("headers", shown).field("body", body_).finish();
}

std::string CanonicalRequestError::display() const {
    switch (kind_) {
        case CanonicalRequestErrorKind::InvalidHeaderName:
            return "invalid header name";
        case CanonicalRequestErrorKind::InvalidHeaderValue:
            return "invalid header value";
        case CanonicalRequestErrorKind::InvalidUri:
            return "the uri was invalid";
        case CanonicalRequestErrorKind::UnsupportedIdentityType:
            return "only ORV credentials are supported for signing";
    }
    return {};
}

std::string CanonicalRequestError::debug() const {
    std::string kind;
    switch (kind_) {
        case CanonicalRequestErrorKind::InvalidHeaderName:
            kind = "InvalidHeaderName";
            break;
        case CanonicalRequestErrorKind::InvalidHeaderValue:
            kind = "InvalidHeaderValue";
            break;
        case CanonicalRequestErrorKind::InvalidUri:
            kind = "InvalidUri";
            break;
        case CanonicalRequestErrorKind::UnsupportedIdentityType:
            // This kind is created without a source, so it returns before the shared format that
            // prints one. The other kinds print "None" when their source is null.
            return "CanonicalRequestError { kind: UnsupportedIdentityType }";
    }
    return "CanonicalRequestError { kind: " + kind + " { source: " + (source_ ? source_->debug() : "None") +
           " } }";
}

void SignedHeaders::debug_fmt(debug::Formatter& f) const {
    auto list = f.debug_struct("SignedHeaders");
    std::vector<debug::Raw> names;
    std::vector<std::string> tuples;
    for (const auto& h : headers) tuples.push_back("CanonicalHeaderName(" + debug::quoted(h) + ")");
    for (const auto& t : tuples) names.push_back(debug::Raw{t});
    list.field("headers", names).field("formatted", formatted).finish();
}

// Both alternatives of values_ have a member of this name, so one generic visitor serves header
// and query signing. The reference points into this object and must not outlive it.
const SignedHeaders& CanonicalRequest::signed_headers() const noexcept {
    return std::visit([](const auto& v) -> const SignedHeaders& { return v.signed_headers; }, values_);
}
const std::string& CanonicalRequest::content_sha256() const noexcept {
    return std::visit([](const auto& v) -> const std::string& { return v.content_sha256; }, values_);
}
const std::string& CanonicalRequest::date_time() const noexcept {
    return std::visit([](const auto& v) -> const std::string& { return v.date_time; }, values_);
}

// Fails on missing credentials, on a header name or value that does not parse, and on credential
// text that cannot go into a header. The steps depend on each other: the header map must be
// complete before the signed names are chosen, and those names must be known before the query is
// built, because X-Vlr-SignedHeaders lists them.
std::expected<CanonicalRequest, CanonicalRequestError> CanonicalRequest::from_request(
    const SignableRequest& request, const SigningParams& params) {
    const Credentials* creds = params.identity->data<Credentials>();
    if (creds == nullptr) {
        return std::unexpected(
            CanonicalRequestError(CanonicalRequestErrorKind::UnsupportedIdentityType, nullptr));
    }
    const SigningSettings& settings = params.settings;
    CanonicalRequest out;
    out.method_ = std::string(request.method());
    out.path_ = canonical_path(request.uri(), settings);
    const std::string payload_hash = request.body().payload_hash();
    const std::string date_time = sign::v4::format_date_time(params.time);

    for (const auto& [raw_name, raw_value] : request.headers()) {
        auto name = orv_kestro_types::HeaderName::parse(raw_name);
        if (!name) {
            return std::unexpected(CanonicalRequestError(
                CanonicalRequestErrorKind::InvalidHeaderName,
                std::make_unique<orv_kestro_types::InvalidHeaderNameError>(name.error())));
        }
        std::string value = trim_header_value(raw_value);
        if (auto ok = check_header_value(value); !ok) return std::unexpected(std::move(ok.error()));
        // A token the request already carries is as secret as the one signing adds.
        const bool secret = name->as_str() == params.settings.token_header_name();
        // Repeated names collect their values in request order under one key; render joins them
        // with commas.
        out.headers_[std::string(name->as_str())].push_back(CanonicalValue{std::move(value), secret});
    }
    if (!out.headers_.contains("host")) {
        const std::string host = host_value(request.uri());
        if (!orv_kestro_types::RawHeaderValue::from_bytes(host)) {
            orv_kestro_types::fatal("endpoint must contain valid header characters");
        }
        out.headers_["host"].push_back(CanonicalValue{host, false});
    }
    const std::optional<std::string_view> token = creds->session_token();
    const bool in_headers = settings.signature_location == SignatureLocation::Headers;
    if (in_headers) {
        // Assignment rather than push_back: a date already in the request is replaced, so the
        // header has one value, the time being signed.
        out.headers_["x-vlr-date"] = {CanonicalValue{date_time, false}};
        // The key id is not a canonical header, but it ends up in the authorization header, so an
        // unusable one is refused here, before anything is signed. Query signing skips this
        // because it percent-encodes the credential.
        if (auto ok = check_added_value(creds->access_key_id()); !ok)
            return std::unexpected(std::move(ok.error()));
        if (token) {
            if (auto ok = check_added_value(*token); !ok) return std::unexpected(std::move(ok.error()));
            // Stored even when the session token mode is Exclude; the loop that picks the signed
            // names leaves it out again.
            out.headers_[std::string(settings.token_header_name())] = {
                CanonicalValue{std::string(*token), true}};
        }
        if (settings.payload_checksum_kind == PayloadChecksumKind::XVlrSha256) {
            // A precomputed hash is arbitrary text from the caller, so it is checked like any
            // other header value.
            if (auto ok = check_header_value(payload_hash); !ok)
                return std::unexpected(std::move(ok.error()));
            out.headers_["x-vlr-content-sha256"] = {CanonicalValue{payload_hash, false}};
        }
    }

    SignedHeaders signed_headers;
    for (const auto& [name, values] : out.headers_) {
        // Names are compared exactly, so an excluded header must be spelled the way the map key
        // is. An excluded header stays in the map but gets no line in the canonical text.
        if (settings.excluded_headers &&
            std::find(settings.excluded_headers->begin(), settings.excluded_headers->end(), name) !=
                settings.excluded_headers->end()) {
            continue;
        }
        if (settings.session_token_mode == SessionTokenMode::Exclude && name == settings.token_header_name())
            continue;
        if (!in_headers && (name == "x-vlr-user-agent" || name == "x-vlr-checksum-mode")) continue;
        signed_headers.headers.push_back(name);  // the map keeps names in byte order
    }
    for (const auto& name : signed_headers.headers) {
        if (!signed_headers.formatted.empty()) signed_headers.formatted.push_back(';');
        signed_headers.formatted.append(name);
    }

    std::optional<std::string> security_token;
    // Set only in Include mode. In Exclude mode the canonical query lacks the token, and sign()
    // still hands it to the caller as an unsigned addition.
    if (token && settings.session_token_mode == SessionTokenMode::Include)
        security_token = std::string(*token);

    std::vector<std::pair<std::string, std::string>> pairs;
    if (const auto q = request.uri().query()) pairs = form_parse(*q);
    std::optional<std::size_t> token_pair;
    if (in_headers) {
        out.values_ = HeaderValues{payload_hash, date_time, security_token, signed_headers};
    } else {
        // An expiry is a precondition of query signing, as the value is dereferenced a few lines
        // below.
        if (!settings.expires_in) orv_kestro_types::fatal("presigning requires expires_in");
        const std::string credential = std::string(creds->access_key_id()) + "/" +
                                       sign::v4::format_date(params.time) + "/" + std::string(params.region) +
                                       "/" + std::string(params.name) + "/orv4_request";
        // Fractions of a second are cut off, so 90.9 s is signed as 90.
        const std::string expires =
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*settings.expires_in).count());
        pairs.emplace_back("X-Vlr-Date", date_time);
        pairs.emplace_back("X-Vlr-Expires", expires);
        pairs.emplace_back("X-Vlr-Algorithm", std::string(kAlgorithm));
        pairs.emplace_back("X-Vlr-Credential", credential);
        pairs.emplace_back("X-Vlr-SignedHeaders", signed_headers.formatted);
        if (security_token) {
            // Remembers the position rather than the name, since a parameter of the same name may
            // already be in the request. The mark travels with the pair through encoding and
            // sorting.
            token_pair = pairs.size();
            pairs.emplace_back(std::string(settings.token_param_name()), *security_token);
        }
        out.values_ = QueryParamValues{std::string(kAlgorithm), payload_hash,  credential, date_time, expires,
                                       security_token,          signed_headers};
    }

    struct Encoded {
        std::string name, value;
        bool secret;
    };
    std::vector<Encoded> encoded;
    encoded.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        encoded.push_back({percent_encode(pairs[i].first, false), percent_encode(pairs[i].second, false),
                           token_pair && *token_pair == i});
    }
    // Sorting must come after encoding, because the two orders differ: raw "k1" precedes "k:", but
    // encoded "k%3A" precedes "k1". Equal names are ordered by value.
    std::stable_sort(encoded.begin(), encoded.end(), [](const Encoded& a, const Encoded& b) {
        return a.name != b.name ? a.name < b.name : a.value < b.value;
    });
    std::string query, redacted;
    for (const auto& e : encoded) {
        if (!query.empty()) {
            query.push_back('&');
            redacted.push_back('&');
        }
        // The equals sign is written even for an empty value, so a bare "b" in the URI is signed
        // as "b=".
        query.append(e.name).append("=").append(e.value);
        redacted.append(e.name).append("=").append(e.secret ? kRedacted : std::string_view(e.value));
    }
    // Both strings are set together or not at all, so render needs to test only query_ before it
    // reads either one.
    if (!query.empty()) {
        out.query_ = std::move(query);
        out.redacted_query_ = std::move(redacted);
    }
    return out;
}

// Writes method, path, query, one line per signed header, an empty line, the signed names and the
// payload hash, with no newline at the end. The redacted form has the same layout and must never
// be hashed.
std::string CanonicalRequest::render(bool redact) const {
    std::string out;
    out.append(method_).push_back('\n');
    out.append(path_).push_back('\n');
    if (query_) out.append(redact ? *redacted_query_ : *query_);
    // Written without a query too, since the line has to be there even when it is empty.
    out.push_back('\n');
    const SignedHeaders& signed_list = signed_headers();
    for (const auto& name : signed_list.headers) {
        out.append(name).push_back(':');
        bool first = true;
        // The lookup cannot miss, because the signed names were taken from the keys of this same
        // map. Values "1" and "2" under x-a give the line "x-a:1,2".
        for (const auto& v : headers_.at(name)) {
            if (!first) out.push_back(',');
            first = false;
            out.append(redact && v.sensitive ? kRedacted : std::string_view(v.text));
        }
        out.push_back('\n');
    }
    out.push_back('\n');
    out.append(signed_list.formatted).push_back('\n');
    out.append(content_sha256());
    return out;
}

}  // namespace orv_sigv4::http_request
