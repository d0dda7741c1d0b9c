// The single sign-on token cache file: one small JSON file per sign-on identity under
// "~/.orv/sso/cache", named after the SHA-1 digest of the session name (or, for the older profile
// form, of the start URL). Other tools on the machine read and write the same files, so the reader
// is lenient and the writer writes one fixed compact form. The secrets (access token, client secret,
// refresh token) and every buffer they pass through are wiped before release.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/wiping_text.hpp"
#include "orv_types/env.hpp"
#include "orv_types/fs.hpp"

namespace orv_config::sso::cache {

using SystemTime = std::chrono::system_clock::time_point;
using orv_kestro_types::BoxError;
using orv_kestro_types::WipingText;

/// A failure to read, parse or write a token cache file.
class CachedSsoTokenError final : public orv_kestro_types::ErrorBase<CachedSsoTokenError> {
public:
    enum class Kind {
        FailedToFormatDateTime,
        InvalidField,
        IoError,
        JsonError,
        MissingField,
        NoHomeDirectory,
        Other,
    };

    static CachedSsoTokenError failed_to_format_date_time(BoxError source);
    static CachedSsoTokenError invalid_field(std::string_view field, BoxError source);
    /// `what` is the verb ("read", "write").
    static CachedSsoTokenError io_error(std::string_view what, std::string path, BoxError source);
    static CachedSsoTokenError json_error(BoxError source);
    static CachedSsoTokenError missing_field(std::string_view field);
    static CachedSsoTokenError no_home_directory();
    static CachedSsoTokenError other(std::string message);

    Kind kind() const noexcept { return kind_; }
    /// The field of InvalidField and MissingField, the verb of IoError, the message of Other.
    const std::string& text() const noexcept { return text_; }
    /// The path of IoError.
    const std::string& path() const noexcept { return path_; }

    std::string display() const override;
    /// IoError { what: "read", path: "..", source: .. }, MissingField("accessToken"), NoHomeDirectory
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }

    CachedSsoTokenError(CachedSsoTokenError&&) noexcept = default;
    CachedSsoTokenError& operator=(CachedSsoTokenError&&) noexcept = default;

private:
    CachedSsoTokenError(Kind kind, std::string text, std::string path, BoxError source)
        : kind_(kind), text_(std::move(text)), path_(std::move(path)), source_(std::move(source)) {}
    Kind kind_;
    std::string text_;
    std::string path_;
    BoxError source_;
};

/// One cache file's record. Copies own their own wiped buffers.
struct CachedSsoToken {
    WipingText access_token;
    std::optional<std::string> client_id;
    std::optional<WipingText> client_secret;
    SystemTime expires_at;
    std::optional<WipingText> refresh_token;
    std::optional<std::string> region;
    std::optional<SystemTime> registration_expires_at;
    std::optional<std::string> start_url;

    /// CachedSsoToken { access_token: "** redacted **", client_id: .., .. }: the three secrets are
    /// always redacted, present or not.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
    friend bool operator==(const CachedSsoToken&, const CachedSsoToken&) = default;
};

/// `home/.orv/sso/cache/<sha1(identifier) in lower-case hex>.json`; the identifier is hashed as
/// given (no trimming or normalisation).
std::string cached_token_path(std::string_view identifier, std::string_view home);

/// The home directory the cache lives under: the shared home-directory rule, refusing an empty or
/// relative one (which would put the cache under the current directory).
std::expected<std::string, CachedSsoTokenError> cache_home(const orv_types::env::Env& env);

/// The largest cache file a load reads, 1 MiB; a record takes a few hundred bytes.
inline constexpr std::size_t kLargestCacheFile = 1 << 20;

/// Reads the record of `identifier` through `Fs::read_to_end_locked`, so a save that rewrites it in
/// place is never caught part way: the read waits for the owner's own lock file beside the cache
/// file, or, where none can be used, for the lock of the cache file itself (past the wait limit an
/// unreadable file); where the lock file is usable, never for a lock that someone who may only read
/// the file takes on it. A save that renames a new file over the name as the load opens it does
/// not fail the load: the new file is read. A FIFO, socket, device or directory at the name is an
/// unreadable file, never opened for reading, and so is a file of more than `kLargestCacheFile`
/// bytes ("File too large"; the read stops there). The file's bytes are wiped once parsed. The
/// handles and the identifier must outlive the awaitable (await it in the same expression).
boost::asio::awaitable<std::expected<CachedSsoToken, CachedSsoTokenError>> load_cached_token(
    const orv_types::env::Env& env, const orv_types::fs::Fs& fs, std::string_view identifier);

/// Reads a record from a file's contents: keys matched ASCII case-insensitively, non-text values
/// of known keys and unknown keys skipped, the last of repeated keys kept.
std::expected<CachedSsoToken, CachedSsoTokenError> parse_cached_token(std::string_view bytes);

/// The compact JSON form a save writes (keys in their fixed order, absent values left out).
std::expected<WipingText, CachedSsoTokenError> render_cached_token(const CachedSsoToken& token);

/// Writes the record of `identifier` as the whole file through `Fs::write`: the file is replaced
/// atomically (or, with several names, rewritten in place under the owner's lock file, or the
/// file's own lock where that cannot be used), ends owner-only, and the cache directory is never
/// created. Anything but a regular file at the name, a name changed during the write, a lock still
/// held at the limit, or a temporary file that could not be removed after a failure (which the
/// error names) fails the save with the "write" error; the rendered text is wiped afterwards.
boost::asio::awaitable<std::expected<void, CachedSsoTokenError>> save_cached_token(
    const orv_types::env::Env& env, const orv_types::fs::Fs& fs, std::string_view identifier,
    const CachedSsoToken& token);

}  // namespace orv_config::sso::cache
