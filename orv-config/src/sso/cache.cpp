/*
 * Reads and writes cached SSO tokens as JSON files under the home directory, one file per
 * identifier. Loading resolves the home, derives the path, reads under a lock and parses; saving
 * renders the token first and then writes it to the same path. Parsing and rendering share the key
 * names and must stay in step, or a saved token would not load again. Secret text travels in
 * WipingText from the file bytes to the record and back, and every failure is reported as a
 * CachedSsoTokenError.
 */
#include "orv_config/sso/cache.hpp"

#include <orv_lc/sha.h>

#include <array>
#include <cstdint>
#include <new>

#include "orv_kestro_json/deserialize.hpp"
#include "orv_kestro_json/escape.hpp"
#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_types/utf8.hpp"
#include "orv_runtime/fs_util.hpp"

namespace orv_config::sso::cache {

namespace {

namespace json = orv_kestro_json::deserialize;
using orv_kestro_types::date_time::DateTime;
using orv_kestro_types::date_time::TimestampFormat;
using Kind = CachedSsoTokenError::Kind;

constexpr std::string_view kCacheDir = ".orv/sso/cache";

std::string quoted(std::string_view text) { return orv_kestro_types::debug::quoted(text); }

std::string source_debug(const BoxError& source) { return source ? source->debug() : std::string("None"); }

// Known file keys, matched by length and ASCII case-insensitively.
enum class CacheKey {
    AccessToken,
    ClientId,
    ClientSecret,
    ExpiresAt,
    RefreshToken,
    Region,
    RegistrationExpiresAt,
    StartUrl
};

// Folds only A to Z, by adding 32, so 'T' (84) matches 't' (116). Other bytes must be identical,
// and the result does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
        };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Returns nullopt for an unknown key, which the parser skips. Because case is ignored,
// "AccessToken" and "accesstoken" both select AccessToken.
std::optional<CacheKey> match_key(std::string_view key) {
    static constexpr std::pair<std::string_view, CacheKey> kKeys[] = {
        {"accessToken", CacheKey::AccessToken},
        {"clientId", CacheKey::ClientId},
        {"clientSecret", CacheKey::ClientSecret},
        {"expiresAt", CacheKey::ExpiresAt},
        {"refreshToken", CacheKey::RefreshToken},
        {"region", CacheKey::Region},
        {"registrationExpiresAt", CacheKey::RegistrationExpiresAt},
        {"startUrl", CacheKey::StartUrl},
    };
    for (const auto& [name, k] : kKeys)
        if (ascii_iequal(key, name)) return k;
    return std::nullopt;
}

CachedSsoTokenError json_error(json::DeserializeError e) {
    return CachedSsoTokenError::json_error(std::make_unique<json::DeserializeError>(std::move(e)));
}

// The unescaped text as a wiped secret; an owned unescaping buffer is wiped when taken over.
WipingText secret_text(orv_kestro_types::Cow unescaped) {
    // A borrowed view has to be copied, since the secret would otherwise refer to the input bytes.
    // An owned buffer is moved in, which avoids leaving a second copy of the text behind.
    if (unescaped.is_borrowed()) return WipingText(unescaped.view());
    return WipingText(std::move(unescaped).into_owned());
}

// Separates two failures: text that is not a timestamp becomes an invalid-field error with the
// parser's error as source, while a valid timestamp outside SystemTime's range becomes a plain
// message. A time in the past is accepted, so checking for expiry is left to the caller.
std::expected<SystemTime, CachedSsoTokenError> parse_time(const WipingText& text, std::string_view field,
                                                          std::string_view unrepresentable) {
    auto parsed = DateTime::from_str(text.expose(), TimestampFormat::Rfc3339WithOffset);
    if (!parsed) {
        return std::unexpected(CachedSsoTokenError::invalid_field(
            field,
            std::make_unique<orv_kestro_types::date_time::DateTimeParseError>(std::move(parsed.error()))));
    }
    auto time = parsed->to_system_time();
    if (!time) return std::unexpected(CachedSsoTokenError::other(std::string(unrepresentable)));
    return *time;
}

std::expected<std::string, CachedSsoTokenError> format_time(SystemTime time) {
    auto text = DateTime::from_system_time(time).fmt(TimestampFormat::Rfc3339);
    if (!text) {
        return std::unexpected(CachedSsoTokenError::failed_to_format_date_time(
            std::make_unique<orv_kestro_types::date_time::DateTimeFormatError>(std::move(text.error()))));
    }
    return std::move(*text);
}

// Appends `"text"` escaped. The escaping buffer is sized for the worst case so it never grows
// (a grown-out buffer would be freed unwiped), and it is wiped before release.
void append_json_string(WipingText& out, std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size() * 6 + 2);
    escaped.push_back('"');
    orv_kestro_json::append_escaped(escaped, text);
    escaped.push_back('"');
    out.append(escaped);
    // Wipes the capacity instead of the size, so the whole allocation is covered and not just the
    // characters now in use.
    orv_kestro_types::secure_wipe(escaped.data(), escaped.capacity());
}

// The first flag belongs to the caller and is shared by successive calls, so a comma goes before
// every member but the first, even when optional members are left out.
void append_member(WipingText& out, bool& first, std::string_view key, std::string_view value) {
    if (!first) out.append(",");
    first = false;
    append_json_string(out, key);
    out.append(":");
    append_json_string(out, value);
}

}  // namespace

// ---- errors

CachedSsoTokenError CachedSsoTokenError::failed_to_format_date_time(BoxError source) {
    return CachedSsoTokenError(Kind::FailedToFormatDateTime, {}, {}, std::move(source));
}
CachedSsoTokenError CachedSsoTokenError::invalid_field(std::string_view field, BoxError source) {
    return CachedSsoTokenError(Kind::InvalidField, std::string(field), {}, std::move(source));
}
// The what text is a verb that display() places after "failed to", so "read" yields "failed to
// read" followed by the path.
CachedSsoTokenError CachedSsoTokenError::io_error(std::string_view what, std::string path, BoxError source) {
    return CachedSsoTokenError(Kind::IoError, std::string(what), std::move(path), std::move(source));
}
CachedSsoTokenError CachedSsoTokenError::json_error(BoxError source) {
    return CachedSsoTokenError(Kind::JsonError, {}, {}, std::move(source));
}
CachedSsoTokenError CachedSsoTokenError::missing_field(std::string_view field) {
    return CachedSsoTokenError(Kind::MissingField, std::string(field), {}, nullptr);
}
CachedSsoTokenError CachedSsoTokenError::no_home_directory() {
    return CachedSsoTokenError(Kind::NoHomeDirectory, {}, {}, nullptr);
}
CachedSsoTokenError CachedSsoTokenError::other(std::string message) {
    return CachedSsoTokenError(Kind::Other, std::move(message), {}, nullptr);
}

// The meaning of text_ depends on the kind: a field name, a verb for I/O errors, or a complete
// message for Other. The source error is not included here; debug() prints it.
std::string CachedSsoTokenError::display() const {
    switch (kind_) {
        case Kind::FailedToFormatDateTime:
            return "failed to format date time";
        case Kind::InvalidField:
            return "invalid value for the `" + text_ + "` field in the cached SSO token file";
        case Kind::IoError:
            // A path is raw bytes and need not be valid UTF-8, so it is converted lossily for the
            // message.
            return "failed to " + text_ + " `" + orv_kestro_types::utf8_lossy(path_) + "`";
        case Kind::JsonError:
            return "invalid JSON in cached SSO token file";
        case Kind::MissingField:
            return "missing field `" + text_ + "` in cached SSO token file";
        case Kind::NoHomeDirectory:
            return "couldn't resolve a home directory";
        case Kind::Other:
            return text_;
    }
    // Reached only if kind_ holds a value outside the listed enumerators; the message text is then
    // the best answer available.
    return text_;
}

std::string CachedSsoTokenError::debug() const {
    switch (kind_) {
        case Kind::FailedToFormatDateTime:
            return "FailedToFormatDateTime { source: " + source_debug(source_) + " }";
        case Kind::InvalidField:
            return "InvalidField { field: " + quoted(text_) + ", source: " + source_debug(source_) + " }";
        case Kind::IoError:
            return "IoError { what: " + quoted(text_) + ", path: " + quoted(path_) +
                   ", source: " + source_debug(source_) + " }";
        case Kind::JsonError:
            return "JsonError(" + source_debug(source_) + ")";
        case Kind::MissingField:
            return "MissingField(" + quoted(text_) + ")";
        case Kind::NoHomeDirectory:
            return "NoHomeDirectory";
        case Kind::Other:
            return "Other(" + quoted(text_) + ")";
    }
    return "Other(" + quoted(text_) + ")";
}

// ---- the record

void CachedSsoToken::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    constexpr std::string_view kRedacted = "** redacted **";
    f.debug_struct("CachedSsoToken")
        .field("access_token", kRedacted)
        .field("client_id", client_id)
        .field("client_secret", kRedacted)
        .field("expires_at", expires_at)
        .field("refresh_token", kRedacted)
        .field("region", region)
        .field("registration_expires_at", registration_expires_at)
        .field("start_url", start_url)
        .finish();
}

// ---- path

std::string cached_token_path(std::string_view identifier, std::string_view home) {
    std::uint8_t digest[orv_lc::SHA_DIGEST_LENGTH];
    orv_lc::SHA1_STATE state;
    orv_lc::sha1_init(&state);
    orv_lc::sha1_update(&state, identifier.data(), identifier.size());
    orv_lc::sha1_final(digest, &state);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(home);
    // A home that already ends in a slash, such as "/", does not get a second one.
    if (!out.ends_with('/')) out.push_back('/');
    out.append(kCacheDir);
    out.push_back('/');
    for (std::uint8_t b : digest) {
        // The high half of the byte comes first, so 0xAF is written as "af".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    out.append(".json");
    return out;
}

std::expected<std::string, CachedSsoTokenError> cache_home(const orv_types::env::Env& env) {
    auto home = orv_runtime::fs_util::home_dir(env, orv_runtime::fs_util::Os::NotWindows);
    // An empty or relative home would place the cache (and a written token) under the current
    // directory: there is no home directory then.
    if (!home || home->empty() || home->front() != '/')
        return std::unexpected(CachedSsoTokenError::no_home_directory());
    return std::move(*home);
}

// ---- reading

std::expected<CachedSsoToken, CachedSsoTokenError> parse_cached_token(std::string_view bytes) {
    using TK = json::JsonToken::Kind;
    json::PeekableTokens tokens(bytes);

    auto first = tokens.next();
    if (!first) return std::unexpected(json_error(std::move(first).error()));
    // Empty input has no first token and ends here too, with the same message as a document that
    // starts with something other than an object.
    if (!first->has_value() || (**first).kind != TK::StartObject)
        return std::unexpected(CachedSsoTokenError::other("expected a JSON document starting with `{`"));

    std::optional<WipingText> access_token, client_secret, refresh_token, expires_at, registration_expires_at;
    std::optional<std::string> client_id, region, start_url;

    for (;;) {
        auto item = tokens.next();
        if (!item) return std::unexpected(json_error(std::move(item).error()));
        if (item->has_value() && (**item).kind == TK::EndObject) break;
        // Input that ends before the closing brace arrives here as a missing token, so a truncated
        // file is an error and not a partial token.
        if (!item->has_value() || (**item).kind != TK::ObjectKey) {
            return std::unexpected(CachedSsoTokenError::other("expected object key, found: " +
                                                              orv_kestro_types::debug::to_string(*item)));
        }
        // The key is copied because the tokenizer is used again by the peek below while the key
        // text is still needed.
        const json::JsonToken key_token = **item;
        // Peeking leaves the value in the stream, so json_skip_value below can consume it in the
        // same way for known, unknown and non-string members.
        const auto& following = tokens.peek();
        if (following && following->has_value()) {
            auto key = key_token.text.to_unescaped();
            if (!key)
                return std::unexpected(json_error(json::DeserializeError::unescape_failed(key.error())));
            const auto known = match_key(key->view());
            // A known key with a null, a number or an object is treated as absent. For accessToken
            // or expiresAt this ends in a missing-field error below; an optional field just stays
            // unset.
            if (known && (**following).kind == TK::ValueString) {
                auto value = (**following).text.to_unescaped();
                if (!value)
                    return std::unexpected(
                        json_error(json::DeserializeError::unescape_failed(value.error())));
                // Every value is taken as a wiped text first; only the non-secret ones are copied out.
                WipingText text = secret_text(std::move(*value));
                switch (*known) {
                    case CacheKey::AccessToken:
                        access_token = std::move(text);
                        break;
                    case CacheKey::ClientSecret:
                        client_secret = std::move(text);
                        break;
                    case CacheKey::RefreshToken:
                        refresh_token = std::move(text);
                        break;
                    case CacheKey::ExpiresAt:
                        expires_at = std::move(text);
                        break;
                    case CacheKey::RegistrationExpiresAt:
                        registration_expires_at = std::move(text);
                        break;
                    case CacheKey::ClientId:
                        client_id = std::string(text.expose());
                        break;
                    case CacheKey::Region:
                        region = std::string(text.expose());
                        break;
                    case CacheKey::StartUrl:
                        start_url = std::string(text.expose());
                        break;
                }
            }
        }
        // This runs for every member, including those just stored, and moves the stream past the
        // whole value, nested objects and arrays included. The reference from peek must not be
        // used after it.
        if (auto skipped = json::json_skip_value(tokens); !skipped)
            return std::unexpected(json_error(std::move(skipped).error()));
    }

    auto trailing = tokens.next();
    // A tokenizer error after the closing brace gets the same message as extra tokens: either way
    // something follows the object.
    if (!trailing || trailing->has_value())
        return std::unexpected(CachedSsoTokenError::other("found more JSON tokens after completing parsing"));

    if (!access_token) return std::unexpected(CachedSsoTokenError::missing_field("accessToken"));
    if (!expires_at) return std::unexpected(CachedSsoTokenError::missing_field("expiresAt"));
    auto expiry = parse_time(*expires_at, "expiresAt",
                             "SSO token expiration time cannot be represented by a SystemTime");
    if (!expiry) return std::unexpected(std::move(expiry.error()));
    std::optional<SystemTime> registration_expiry;
    // The registration expiry may be absent, but if it is present as a string and unreadable, the
    // whole token is rejected.
    if (registration_expires_at) {
        auto parsed = parse_time(*registration_expires_at, "registrationExpiresAt",
                                 "SSO registration expiration time cannot be represented by a SystemTime");
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        registration_expiry = *parsed;
    }
    return CachedSsoToken{
        std::move(*access_token), std::move(client_id), std::move(client_secret), *expiry,
        std::move(refresh_token), std::move(region),    registration_expiry,      std::move(start_url)};
}

// The coroutine body starts only when awaited and keeps the references and the identifier view as
// passed, so the caller must keep what they refer to alive until it finishes.
boost::asio::awaitable<std::expected<CachedSsoToken, CachedSsoTokenError>> load_cached_token(
    const orv_types::env::Env& env, const orv_types::fs::Fs& fs, std::string_view identifier) {
    auto home = cache_home(env);
    if (!home) co_return std::unexpected(std::move(home.error()));
    std::string path = cached_token_path(identifier, *home);
    // The user's own file, which a save may rewrite in place: never read part way through one.
    auto bytes = fs.read_to_end_locked(path, kLargestCacheFile);
    if (!bytes) {
        co_return std::unexpected(CachedSsoTokenError::io_error(
            "read", std::move(path), std::make_unique<orv_types::fs::FsError>(std::move(bytes.error()))));
    }
    // The bytes are a WipingText: they are wiped when this frame lets them go. Contents read whole
    // that cannot be held a second time while they are parsed fail as a read that cannot hold them.
    try {
        // Parsing makes copies of the strings, so it can run out of memory even though the read
        // succeeded. The path is still intact for the error below, because the branch that moves
        // it has already returned.
        co_return parse_cached_token(bytes->expose());
    } catch (const std::bad_alloc&) {}
    co_return std::unexpected(CachedSsoTokenError::io_error(
        "read", std::move(path),
        std::make_unique<orv_types::fs::FsError>(orv_types::fs::FsError::out_of_memory())));
}

// ---- writing

std::expected<WipingText, CachedSsoTokenError> render_cached_token(const CachedSsoToken& token) {
    // Both times are formatted before anything is put in the output, so a time that cannot be
    // written fails before any secret is copied.
    auto expires_at = format_time(token.expires_at);
    if (!expires_at) return std::unexpected(std::move(expires_at.error()));
    std::optional<std::string> registration_expires_at;
    if (token.registration_expires_at) {
        auto text = format_time(*token.registration_expires_at);
        if (!text) return std::unexpected(std::move(text.error()));
        registration_expires_at = std::move(*text);
    }
    WipingText out;
    bool first = true;
    out.append("{");
    // The access token and expiry are written unconditionally because parse_cached_token refuses a
    // file without them. Optional fields are left out when unset instead of being written as null,
    // and they read back as unset.
    append_member(out, first, "accessToken", token.access_token.expose());
    append_member(out, first, "expiresAt", *expires_at);
    if (token.refresh_token) append_member(out, first, "refreshToken", token.refresh_token->expose());
    if (token.client_id) append_member(out, first, "clientId", *token.client_id);
    if (token.client_secret) append_member(out, first, "clientSecret", token.client_secret->expose());
    if (registration_expires_at) append_member(out, first, "registrationExpiresAt", *registration_expires_at);
    if (token.region) append_member(out, first, "region", *token.region);
    if (token.start_url) append_member(out, first, "startUrl", *token.start_url);
    out.append("}");
    return out;
}

// The token, environment, file system and identifier are held by reference or view, so they must
// outlive the awaited call.
boost::asio::awaitable<std::expected<void, CachedSsoTokenError>> save_cached_token(
    const orv_types::env::Env& env, const orv_types::fs::Fs& fs, std::string_view identifier,
    const CachedSsoToken& token) {
    // The rendered text is a WipingText: wiped whatever happens below.
    auto text = render_cached_token(token);
    // Rendering comes first, so a token that cannot be rendered returns here before the cache file
    // is touched.
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto home = cache_home(env);
    if (!home) co_return std::unexpected(std::move(home.error()));
    std::string path = cached_token_path(identifier, *home);
    if (auto written = fs.write(path, text->expose()); !written) {
        co_return std::unexpected(CachedSsoTokenError::io_error(
            "write", std::move(path), std::make_unique<orv_types::fs::FsError>(std::move(written.error()))));
    }
    co_return std::expected<void, CachedSsoTokenError>{};
}

}  // namespace orv_config::sso::cache
