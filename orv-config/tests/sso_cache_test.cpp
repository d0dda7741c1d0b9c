/*
 * Checks the cache of sign-on tokens: where the file lies, how it is parsed and written, and what
 * happens to the secrets in memory. Parsing and path tests work on plain text, and simple loads
 * and saves run over an in-memory file map. Tests that depend on links, locks, permissions or
 * special files use a temporary directory that stands in for the home directory. Injected write
 * faults and held file locks bring about partial writes and waits at a known point, so these tests
 * do not depend on timing. The last tests watch released memory and debug output for traces of
 * secrets.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <sstream>
#include <thread>

#include "orv_config/sso/cache.hpp"
#include "orv_kestro_test_util/file_lock_holder.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_types/debug.hpp"
#include "wiping_spy.hpp"

namespace orv_config::sso::cache {
namespace {

using orv_kestro_test_util::block_on;
using orv_kestro_types::display_chain;
using orv_kestro_types::debug::to_string;
using orv_types::env::Env;
using orv_types::fs::Fs;
using std::chrono::seconds;

// The file name is the SHA-1 digest of "abc" in hex. Most tests use that identifier with the home
// directory /home/u, so they all arrive at this path, and error texts are built from it.
constexpr std::string_view kAbcPath = "/home/u/.orv/sso/cache/a9993e364706816aba3e25717850c26c9cd0d89d.json";

// Seconds and nanoseconds are added before the cast to the clock's own unit, so that the fraction
// is not lost: at(kJan2, 500'000'000) is half a second after kJan2.
SystemTime at(std::int64_t secs, std::int64_t nanos = 0) {
    return SystemTime(
        std::chrono::duration_cast<SystemTime::duration>(seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// 2024-01-02T03:04:05Z
constexpr std::int64_t kJan2 = 1704164645;

// Brings a parse or load result down to one string, so that tables can hold "ok" or an exact error
// text. The token itself is left out.
std::string chain_of(const std::expected<CachedSsoToken, CachedSsoTokenError>& r) {
    return r ? std::string("ok") : display_chain(r.error());
}

// Owns a fresh directory for one test or one table row. The destructor also runs when an ASSERT
// leaves the test early, so nothing stays behind.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place and so needs a writable buffer; the
        // string must be a named, non-const local.
        std::string tmpl = (std::filesystem::temp_directory_path() / "orv_sso_cache_XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Reads bytes unchanged in binary mode. A file that cannot be opened gives an empty string, so
// comparisons with it should expect some content.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The identifier is hashed just as given, without trimming or folding of case: "  Dev Session "
// keeps its blanks and capitals. A home directory with or without a final slash leads to the same
// path.
TEST(SsoCachePath, HashesTheIdentifierRawUnderTheHomeDirectory) {
    struct Case {
        std::string_view identifier;
        std::string_view home;
        std::string_view path;
    };
    // Digests: FIPS 180-4's "abc" example; the others from python's hashlib over the UTF-8 bytes.
    const Case cases[] = {
        {"abc", "/home/u", kAbcPath},
        {"abc", "/home/u/", kAbcPath},
        {"my sso session \xc3\xbc", "/h", "/h/.orv/sso/cache/e5e3f669a069a76599de1cf6cd72eb1b3fc07094.json"},
        {"  Dev Session ", "/h", "/h/.orv/sso/cache/60ce05e65310d7bbadc3652e0a51ff23c50ee16e.json"},
        {"https://d-abc.portal.example/start", "/h",
         "/h/.orv/sso/cache/501ec88043d7eaa4b80e59b0f0e3f62ef9858438.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(cached_token_path(c.identifier, c.home), c.path) << c.identifier;
}

TEST(SsoCachePath, EmptyOrRelativeHomeIsNoHomeDirectory) {
    // The file is put where a home of "./" would lead. If a relative home were ever accepted, the
    // load would find it and the read count at the end would no longer be zero.
    const Fs fs = Fs::from_map({{"./.orv/sso/cache/a9993e364706816aba3e25717850c26c9cd0d89d.json", "{}"}});
    for (const Env& env : {Env::from_map({}), Env::from_slice({{"HOME", ""}}),
                           Env::from_slice({{"HOME", "u"}}), Env::from_slice({{"HOME", "./"}})}) {
        auto loaded = block_on(load_cached_token(env, fs, "abc"));
        ASSERT_FALSE(loaded) << to_string(env);
        EXPECT_EQ(loaded.error().kind(), CachedSsoTokenError::Kind::NoHomeDirectory);
        EXPECT_EQ(display_chain(loaded.error()), "couldn't resolve a home directory");
        // The fields are filled by position: access token, client id, client secret, expiry,
        // refresh token, region, registration expiry, start URL. The other short initialisers in
        // these tests follow the same order, so a new field in the middle would shift them all.
        CachedSsoToken token{WipingText("t"), {}, {}, at(kJan2), {}, {}, {}, {}};
        auto saved = block_on(save_cached_token(env, fs, "abc", token));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind(), CachedSsoTokenError::Kind::NoHomeDirectory);
    }
    // Checked once after all the loads and saves: a missing home has to be found out before the
    // file system is touched.
    EXPECT_EQ(fs.map_fs()->reads(), 0u);
}

TEST(SsoCacheParse, ReadsLenientlyAndReportsExactTexts) {
    struct Case {
        const char* name;
        std::string_view json;
        std::string chain;  // "ok" for a record
    };
    // Keys match without regard to case and after their escapes are decoded, unknown keys are
    // skipped with whatever they hold, and a known key whose value is not text counts as absent.
    // The access token is checked before the expiry, so "{}" names accessToken. Offset 18 in the
    // row with the unterminated object is the length of its text: 1 for the brace, 13 for the
    // quoted key, 1 for the colon and 3 for the value.
    const Case cases[] = {
        {"keys in capitals and with a capital first letter",
         R"({"ACCESSTOKEN":"a","ExpiresAt":"2024-01-02T03:04:05Z"})", "ok"},
        {"a key spelled with an escape", R"({"acc\u0065ssToken":"a","expiresAt":"2024-01-02T03:04:05Z"})",
         "ok"},
        {"unknown keys with nested values are skipped",
         R"({"x":{"accessToken":[1,{"y":null}]},"accessToken":"a","z":[],)"
         R"("expiresAt":"2024-01-02T03:04:05Z"})",
         "ok"},
        {"trailing blanks and line breaks",
         "{\"accessToken\":\"a\",\"expiresAt\":\"2024-01-02T03:04:05Z\"} \n\t\r\n", "ok"},
        {"a null access token is missing", R"({"accessToken":null,"expiresAt":"2024-01-02T03:04:05Z"})",
         "missing field `accessToken` in cached SSO token file"},
        {"a numeric access token is missing", R"({"accessToken":5,"expiresAt":"2024-01-02T03:04:05Z"})",
         "missing field `accessToken` in cached SSO token file"},
        {"a key of other length does not match", R"({"accessTokens":"a","expiresAt":"2024-01-02T03:04:05Z"})",
         "missing field `accessToken` in cached SSO token file"},
        {"the access token is asked for first", R"({})",
         "missing field `accessToken` in cached SSO token file"},
        {"no expiry", R"({"accessToken":"a"})", "missing field `expiresAt` in cached SSO token file"},
        {"empty file", "", "expected a JSON document starting with `{`"},
        {"blank file", "  \n", "expected a JSON document starting with `{`"},
        {"an array", R"([{"accessToken":"a"}])", "expected a JSON document starting with `{`"},
        {"a second object", R"({"accessToken":"a","expiresAt":"2024-01-02T03:04:05Z"}{})",
         "found more JSON tokens after completing parsing"},
        {"trailing text", R"({"accessToken":"a","expiresAt":"2024-01-02T03:04:05Z"} x)",
         "found more JSON tokens after completing parsing"},
        {"an expiry that is no date-time", R"({"accessToken":"a","expiresAt":"tomorrow"})",
         "invalid value for the `expiresAt` field in the cached SSO token file: invalid date-time: "
         "invalid RFC-3339 date-time: the 'year' component could not be parsed"},
        {"an unparsable registration expiry",
         R"({"accessToken":"a","expiresAt":"2024-01-02T03:04:05Z","registrationExpiresAt":"2024-13-01T00:00:)"
         R"(00Z"})",
         "invalid value for the `registrationExpiresAt` field in the cached SSO token file: invalid "
         "date-time: "
         "invalid RFC-3339 date-time: month was not in range"},
        {"an expiry past what the clock can hold",
         R"({"accessToken":"a","expiresAt":"9999-01-01T00:00:00Z"})",
         "SSO token expiration time cannot be represented by a SystemTime"},
        {"a registration expiry past what the clock can hold",
         R"({"accessToken":"a","expiresAt":"2024-01-02T03:04:05Z","registrationExpiresAt":"2300-01-01T00:00:)"
         R"(00Z"})",
         "SSO registration expiration time cannot be represented by a SystemTime"},
        {"an unterminated object", R"({"accessToken":"a")",
         "invalid JSON in cached SSO token file: Error at offset 18: unexpected end of stream"},
        {"an invalid escape in a known value", R"({"accessToken":"a\q","expiresAt":"2024-01-02T03:04:05Z"})",
         "invalid JSON in cached SSO token file: failed to unescape JSON string: invalid JSON escape: \\q"},
    };
    // The row's name is printed on failure, because many rows share the same expected text.
    for (const auto& c : cases) EXPECT_EQ(chain_of(parse_cached_token(c.json)), c.chain) << c.name;
}

TEST(SsoCacheParse, FillsEveryFieldAndKeepsTheLastOfRepeatedKeys) {
    // accessToken appears twice, and the second text wins. region also appears twice, but its
    // second value is a number and does not displace the text.
    auto token = parse_cached_token(R"({
        "startUrl": "https://start", "region": "eu-west-9", "accessToken": "first",
        "accessToken": "second", "expiresAt": "2024-01-02T03:04:05.5Z", "clientId": "c",
        "clientSecret": "s\n\"", "refreshToken": "r", "registrationExpiresAt": "2024-02-01T00:00:00+01:00",
        "region": 7, "unknown": "x"})");
    ASSERT_TRUE(token) << display_chain(token.error());
    EXPECT_EQ(token->access_token.expose(), "second");
    // The ".5" in the file is half a second, 500'000'000 nanoseconds.
    EXPECT_EQ(token->expires_at, at(kJan2, 500'000'000));
    EXPECT_EQ(token->client_id, "c");
    // The secret is compared with its escapes decoded: a real line break and a real quote.
    EXPECT_EQ(token->client_secret->expose(), "s\n\"");
    EXPECT_EQ(token->refresh_token->expose(), "r");
    // Midnight at +01:00 is 23:00 UTC on the day before, so the expected value is 3600 seconds
    // less than midnight UTC on 1 February.
    EXPECT_EQ(token->registration_expires_at, at(1706742000));
    EXPECT_EQ(token->region, "eu-west-9");  // a later non-text value is skipped
    EXPECT_EQ(token->start_url, "https://start");
}

TEST(SsoCacheParse, ErrorsKeepTheirCause) {
    // The file map is empty, so the read itself fails. The error has to carry the operation, the
    // path and the system's own error, which the two checks below read in both text forms.
    auto missing =
        block_on(load_cached_token(Env::from_slice({{"HOME", "/home/u"}}), Fs::from_map({}), "abc"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(display_chain(missing.error()),
              "failed to read `" + std::string(kAbcPath) + "`: No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().debug(),
              "IoError { what: \"read\", path: \"" + std::string(kAbcPath) +
                  "\", source: Os { code: 2, kind: NotFound, message: \"No such file "
                  "or directory\" } }");
    auto bad = parse_cached_token(R"({"accessToken":"a","expiresAt":"x"})");
    // A field error keeps the date error as its cause; the parse errors checked after it print a
    // plain text or a field name instead.
    ASSERT_NE(bad.error().source(), nullptr);
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix. The rest of the text belongs to the date parser.
    EXPECT_EQ(bad.error().debug().rfind("InvalidField { field: \"expiresAt\", source: ", 0), 0u);
    EXPECT_EQ(parse_cached_token("").error().debug(),
              "Other(\"expected a JSON document starting with `{`\")");
    EXPECT_EQ(parse_cached_token("{}").error().debug(), "MissingField(\"accessToken\")");
    EXPECT_EQ(CachedSsoTokenError::no_home_directory().debug(), "NoHomeDirectory");
    // The path prints in clear; bytes that are not UTF-8 become replacement characters.
    auto odd = CachedSsoTokenError::io_error("read", "/h/\xff.json", orv_kestro_types::box_message("gone"));
    // The byte 0xff cannot occur in UTF-8 and is shown as U+FFFD, which is ef bf bd when encoded.
    EXPECT_EQ(odd.display(), "failed to read `/h/\xef\xbf\xbd.json`");
}

TEST(SsoCacheSave, WritesOneCompactFormInFixedKeyOrder) {
    const Env env = Env::from_slice({{"HOME", "/home/u"}});
    const Fs fs = Fs::from_map({});
    auto saved_text = [&](const CachedSsoToken& token) {
        auto saved = block_on(save_cached_token(env, fs, "abc", token));
        EXPECT_TRUE(saved) << display_chain(saved.error());
        return fs.map_fs()->contents(kAbcPath).value_or("<none>");
    };
    CachedSsoToken minimal{WipingText("t"), {}, {}, at(kJan2), {}, {}, {}, {}};
    EXPECT_EQ(saved_text(minimal), R"({"accessToken":"t","expiresAt":"2024-01-02T03:04:05Z"})");

    // Chosen to exercise the writer: a quote, a backslash, a line break and a control character
    // need escapes, while the two bytes of the letter in the URL go out unchanged. Times are cut
    // to microseconds, so 123'456'789 nanoseconds become .123456 and 999 nanoseconds leave no
    // fraction at all.
    CachedSsoToken full{WipingText("a\"b\\c\n\x01"), "cid",       WipingText("sec"), at(kJan2, 123'456'789),
                        WipingText("ref"),           "us-east-9", at(kJan2, 999),    "https://s/\xc3\xbc"};
    EXPECT_EQ(
        saved_text(full),
        R"({"accessToken":"a\"b\\c\n\u0001","expiresAt":"2024-01-02T03:04:05.123456Z","refreshToken":"ref",)"
        R"("clientId":"cid","clientSecret":"sec","registrationExpiresAt":"2024-01-02T03:04:05Z",)"
        "\"region\":\"us-east-9\",\"startUrl\":\"https://s/\xc3\xbc\"}");

    // Zeros at the end of the fraction are dropped: half a second is written as .5 and not as
    // .500000.
    minimal.expires_at = at(kJan2, 500'000'000);
    EXPECT_EQ(saved_text(minimal), R"({"accessToken":"t","expiresAt":"2024-01-02T03:04:05.5Z"})");

    // Round trip: what a save writes loads as an equal record (fractions below a microsecond go).
    full.registration_expires_at = at(kJan2);
    // Whole microseconds survive a save, so the record that is read back can be compared for
    // equality.
    full.expires_at = at(kJan2, 123'456'000);
    saved_text(full);
    auto back = block_on(load_cached_token(env, fs, "abc"));
    ASSERT_TRUE(back) << display_chain(back.error());
    EXPECT_EQ(*back, full);
}

TEST(SsoCacheSave, RealFileIsReplacedAtomicallyAndPrivately) {
    TempDir dir;
    const auto cache_dir = dir.path / ".orv/sso/cache";
    const Env env = Env::from_slice({{"HOME", "/home/u"}});
    // Paths under /home/u lead into the temporary directory, yet errors still name the /home/u
    // path. That is why the expected texts use kAbcPath even where a real file is involved.
    const Fs fs = Fs::from_test_dir(dir.path.string(), "/home/u");
    const std::filesystem::path file = cache_dir / "a9993e364706816aba3e25717850c26c9cd0d89d.json";
    CachedSsoToken token{WipingText("t"), {}, {}, at(kJan2), WipingText("r"), {}, {}, {}};

    // No cache directory: a write error naming the path, and nothing is created.
    auto refused = block_on(save_cached_token(env, fs, "abc", token));
    ASSERT_FALSE(refused);
    EXPECT_EQ(display_chain(refused.error()),
              "failed to write `" + std::string(kAbcPath) + "`: No such file or directory (os error 2)");
    // A save does not create missing directories, not even the topmost one, so the directory is
    // made by hand before the next saves.
    EXPECT_FALSE(std::filesystem::exists(dir.path / ".orv"));

    std::filesystem::create_directories(cache_dir);
    // Returns the permission bits without the file type. The mask 07777 also keeps the set-id and
    // sticky bits, so an unexpected one of those would fail the comparison with 0600.
    auto mode_of = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    ASSERT_TRUE(block_on(save_cached_token(env, fs, "abc", token)));
    EXPECT_EQ(mode_of(), 0600u);

    // An old file readable by all is replaced by a private one.
    {
        // The unnamed stream is closed at the end of the statement, so the text is on disk before
        // the save. Truncating keeps the file's mode of 0600, hence the separate chmod to make it
        // readable by all.
        std::ofstream(file, std::ios::trunc) << "old contents";
        ::chmod(file.c_str(), 0644);
    }
    ASSERT_TRUE(block_on(save_cached_token(env, fs, "abc", token)));
    EXPECT_EQ(mode_of(), 0600u);
    EXPECT_EQ(read_file(file),
              R"({"accessToken":"t","expiresAt":"2024-01-02T03:04:05Z","refreshToken":"r"})");

    // A failure after part of the bytes went out, or just before the rename, leaves the old file
    // byte for byte and no temporary behind.
    const std::string before = read_file(file);
    // Differs from the saved token in its secrets and expiry, so any byte of it that reached the
    // old file would show in the comparison.
    CachedSsoToken newer{WipingText("new"), {}, {}, at(kJan2 + 60), WipingText("new-r"), {}, {}, {}};
    int partial_calls = 0, rename_calls = 0;
    // Each hook returns false to make the write fail at its point. The comma expression counts the
    // call first, so the test can tell later that the failure came from the hook.
    const orv_types::fs::WriteFaults faults[] = {
        {[&] { return ++partial_calls, false; }, nullptr},
        {nullptr, [&] { return ++rename_calls, false; }},
    };
    for (const auto& f : faults) {
        // The faults go to a derived file system over the same directory, so each round injects
        // just one of them.
        auto failed = block_on(save_cached_token(env, fs.with_write_faults(f), "abc", newer));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), CachedSsoTokenError::Kind::IoError);
        EXPECT_EQ(failed.error().text(), "write");
        EXPECT_EQ(read_file(file), before);
        // One entry is the cache file itself; a forgotten temporary file would make it two.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(cache_dir)) ++entries;
        EXPECT_EQ(entries, 1u);
    }
    // One call each shows that both writes got as far as the injected fault and did not fail
    // earlier for another reason.
    EXPECT_EQ(partial_calls, 1);
    EXPECT_EQ(rename_calls, 1);
}

// The cache file may be a symbolic link (kept, and the file it names replaced or created) or one of
// several hard links (rewritten in place, so every name sees the new token); either way the token
// ends readable by its owner only.
TEST(SsoCacheSave, LinkedCacheFilesAreWrittenThroughTheirLinks) {
    namespace sfs = std::filesystem;
    const std::string text = R"({"accessToken":"t","expiresAt":"2024-01-02T03:04:05Z"})";
    const CachedSsoToken token{WipingText("t"), {}, {}, at(kJan2), {}, {}, {}, {}};
    struct Case {
        const char* name;
        // Makes the cache file `file` a link of some kind; returns the other name it is known by.
        std::function<sfs::path(const sfs::path& root, const sfs::path& file)> link;
        // Tells which outcome to check: a symbolic link has to remain a link, and a hard link has
        // to keep both its names.
        bool symbolic;
    };
    const Case cases[] = {
        {"dangling symbolic link: target created",
         [](const sfs::path& root, const sfs::path& file) {
             sfs::create_directories(root / "store");
             // The three steps up lead from cache through sso and .orv to the root, so the link
             // names store/token.json there. That file does not exist yet; a target resolved
             // against the working directory instead would end up elsewhere.
             sfs::create_symlink("../../../store/token.json", file);  // relative to the cache directory
             return root / "store/token.json";
         },
         true},
        {"symbolic link to an existing file",
         [](const sfs::path& root, const sfs::path& file) {
             sfs::create_directories(root / "store");
             // The old text is closed and on disk at the end of the statement, before the link to
             // it is made.
             std::ofstream(root / "store/token.json") << "old token";
             sfs::create_symlink(root / "store/token.json", file);
             return root / "store/token.json";
         },
         true},
        {"two hard links",
         [](const sfs::path& root, const sfs::path& file) {
             std::ofstream(root / "other.json") << "old token";
             ::chmod((root / "other.json").c_str(), 0644);  // readable by all
             // From here on both names stand for one file, so the 0644 set through the other name
             // holds for the cache file too.
             sfs::create_hard_link(root / "other.json", file);
             return root / "other.json";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto cache_dir = dir.path / ".orv/sso/cache";
        sfs::create_directories(cache_dir);
        const sfs::path file = cache_dir / "a9993e364706816aba3e25717850c26c9cd0d89d.json";
        // The cache directory has to exist before this call, because the link is created inside
        // it.
        const sfs::path other = c.link(dir.path, file);
        const Env env = Env::from_slice({{"HOME", "/home/u"}});
        const Fs fs = Fs::from_test_dir(dir.path.string(), "/home/u");
        auto saved = block_on(save_cached_token(env, fs, "abc", token));
        ASSERT_TRUE(saved) << display_chain(saved.error());
        // is_symlink looks at the name itself and does not follow it, so a link replaced by a
        // plain file would be noticed.
        EXPECT_EQ(sfs::is_symlink(file), c.symbolic);
        EXPECT_EQ(read_file(file), text);
        EXPECT_EQ(read_file(other), text);
        if (!c.symbolic) {
            // Still two names for one file. Renaming a temporary over the cache name would have
            // left the other name with the old token and a count of 1.
            EXPECT_EQ(sfs::hard_link_count(file), 2u);
        }
        // The token is the owner's alone under every name, as for a single-name file.
        struct stat st {};
        ASSERT_EQ(::stat(other.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Only the cache directory is counted. With a symbolic link the single entry is the link,
        // since its target lies in store; with hard links the lock file comes on top.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : sfs::directory_iterator(cache_dir)) ++entries;
        // A file saved in place keeps its owner-only lock file beside it.
        EXPECT_EQ(entries, c.symbolic ? 1u : 2u) << "no temporary left behind";
    }
}

// A cache file with several names is saved in place, under the exclusive lock of its owner-only
// lock file. A load while such a save (here by another thread, half of its token written over the
// old one) is under way waits for that lock and gets the new token whole, never its start over the
// old token's tail. The lock file held by another of the owner's savers past the wait limit reads
// as an unreadable cache; a lock on the cache file itself, which anyone who may read the file can
// take, neither delays nor fails a load.
TEST(SsoCacheLoad, WaitsForAnInPlaceSaveUnderWayAndGivesUpOnlyOnTheOwnersLockHeldPastTheLimit) {
    TempDir dir;
    const auto cache_dir = dir.path / ".orv/sso/cache";
    std::filesystem::create_directories(cache_dir);
    const std::filesystem::path file = cache_dir / "a9993e364706816aba3e25717850c26c9cd0d89d.json";
    // The lock file's name is the cache file's name with a dot in front and ".lock" at the end.
    const std::filesystem::path lock = cache_dir / ".a9993e364706816aba3e25717850c26c9cd0d89d.json.lock";
    // Builds records of equal length that differ in one repeated letter. A mixture of old and new
    // would still be valid JSON, so just the comparison of all 64 letters can reveal it.
    auto text_of = [](char c) {
        return R"({"accessToken":")" + std::string(64, c) + R"(","expiresAt":"2024-01-02T03:04:05Z"})";
    };
    std::ofstream(file) << text_of('o');
    // The second name is what makes the save write in place under the lock; a file with one name
    // would be replaced by a rename, and there would be nothing to wait for.
    std::filesystem::create_hard_link(file, dir.path / "other.json");
    const Env env = Env::from_slice({{"HOME", "/home/u"}});
    const Fs fs = Fs::from_test_dir(dir.path.string(), "/home/u");

    // The two latches fix the order of the threads: half_in tells that the saver has stopped in
    // the middle of its write, and go lets it finish.
    std::latch half_in(1), go(1);
    // Called after part of the bytes are written. Returning true lets the write go on, unlike the
    // faults above that return false.
    const Fs saver = fs.with_write_faults({.after_partial_write = [&] {
        half_in.count_down();
        go.wait();
        return true;
    }});
    std::thread save([&] { EXPECT_TRUE(saver.write(std::string(kAbcPath), text_of('n')).has_value()); });
    // Without this wait the load could run before the saver holds the lock, read the old token and
    // fail the test.
    half_in.wait();
    int busy = 0;
    // The first time the load finds the lock taken it releases the saver, so the wait is known to
    // have begun before the save can end. The latch starts at 1 and may be counted down just once,
    // hence the test for the first call. The minute is an upper bound, not a delay.
    const Fs waiting = fs.with_write_faults({.lock_wait = std::chrono::minutes(1), .lock_busy = [&] {
                                                 if (++busy == 1) go.count_down();
                                             }});
    auto loaded = block_on(load_cached_token(env, waiting, "abc"));
    // Joined before the first ASSERT: leaving the test with a thread that can still be joined
    // would end the whole program.
    save.join();
    ASSERT_TRUE(loaded) << display_chain(loaded.error());
    EXPECT_EQ(loaded->access_token.expose(), std::string(64, 'n'));
    // Shows that the load did run into the lock; otherwise the correct token alone would prove
    // nothing about waiting.
    EXPECT_GE(busy, 1);

    // Neither an exclusive nor a shared lock on the cache file may matter. With a wait of zero a
    // load that respected either one would fail at once, so success means that it was not
    // consulted.
    for (const int operation : {LOCK_EX, LOCK_SH}) {
        orv_kestro_test_util::FileLockHolder reader(file.string(), operation);
        ASSERT_TRUE(reader.held());
        auto read = block_on(
            load_cached_token(env, fs.with_write_faults({.lock_wait = std::chrono::milliseconds(0)}), "abc"));
        ASSERT_TRUE(read) << display_chain(read.error());
        EXPECT_EQ(read->access_token.expose(), std::string(64, 'n'));
    }

    // The lock file is still there from the save above. The holder lives until the end of the
    // test, so the load that follows cannot get the lock.
    orv_kestro_test_util::FileLockHolder holder(lock.string(), LOCK_EX);
    ASSERT_TRUE(holder.held());
    auto refused = block_on(
        load_cached_token(env, fs.with_write_faults({.lock_wait = std::chrono::milliseconds(0)}), "abc"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CachedSsoTokenError::Kind::IoError);
    EXPECT_EQ(display_chain(refused.error()),
              "failed to read `" + std::string(kAbcPath) + "`: its lock file " + lock.string() +
                  " was locked by another process throughout the wait (os error 11)");
}

// A lock that another process holds past the wait fails a load and a save of a cache with several
// names with a text that names the cache file and the lock: the owner-only lock file beside it, or,
// where no lock file can be used (a folder at its name), the cache file itself, which anyone who
// may read it can lock.
TEST(SsoCacheLoad, ALockHeldPastTheWaitIsNamedBesideTheCacheFile) {
    const std::string name = "a9993e364706816aba3e25717850c26c9cd0d89d.json";
    for (const bool lock_file : {true, false}) {
        SCOPED_TRACE(lock_file ? "the lock file's lock" : "the cache file's own lock");
        TempDir dir;
        const auto cache_dir = dir.path / ".orv/sso/cache";
        std::filesystem::create_directories(cache_dir);
        const std::filesystem::path file = cache_dir / name, lock = cache_dir / ("." + name + ".lock");
        std::ofstream(file) << R"({"accessToken":"a","expiresAt":"2024-01-02T03:04:05Z"})";
        // A second name sends the save down the in-place path that needs the lock. With a single
        // name the save would have no reason to fail here.
        std::filesystem::create_hard_link(file, dir.path / "other.json");
        if (lock_file) {
            // No save has run yet in this directory, so the lock file has to be made by hand
            // before it can be locked.
            std::ofstream(lock).close();
            // Restricts the lock file to its owner, the same form that a save gives it.
            std::filesystem::permissions(
                lock, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        } else {
            // A directory under that name cannot serve as a lock file, which forces the load and
            // the save to fall back to locking the cache file itself.
            std::filesystem::create_directory(lock);
        }
        orv_kestro_test_util::FileLockHolder holder((lock_file ? lock : file).string(), LOCK_EX);
        ASSERT_TRUE(holder.held());
        const Env env = Env::from_slice({{"HOME", "/home/u"}});
        const Fs fs = Fs::from_test_dir(dir.path.string(), "/home/u")
                          .with_write_faults({.lock_wait = std::chrono::milliseconds(0)});
        // Load and save share this ending, which names the lock that was busy; just the verb and
        // the cache path in front of it differ.
        const std::string held = (lock_file ? "its lock file " + lock.string() : std::string("the file")) +
                                 " was locked by another process throughout the wait (os error 11)";
        EXPECT_EQ(chain_of(block_on(load_cached_token(env, fs, "abc"))),
                  "failed to read `" + std::string(kAbcPath) + "`: " + held);
        // The save has to fail as well. Overwriting the file in place without the lock could give
        // another process a mixture of two tokens.
        const auto saved = block_on(save_cached_token(
            env, fs, "abc", CachedSsoToken{WipingText("b"), {}, {}, at(kJan2), {}, {}, {}, {}}));
        ASSERT_FALSE(saved);
        EXPECT_EQ(display_chain(saved.error()), "failed to write `" + std::string(kAbcPath) + "`: " + held);
    }
}

// A load reads no more than `kLargestCacheFile` bytes, far beyond any record: a larger file, or a
// file under /proc at the name that passes for a regular one and reads for ever (the process's page
// map, through a symbolic link), is an unreadable cache ("File too large"), on every file system; a
// file of just that size is read and parsed.
TEST(SsoCacheLoad, ReadsNoMoreThanAnyCacheHolds) {
    const std::string head = R"({"accessToken":")", tail = R"(","expiresAt":"2024-01-02T03:04:05Z"})";
    // The filler makes up the difference between the limit and the fixed parts, so the record is
    // valid and exactly as long as the limit.
    const std::string whole = head + std::string(kLargestCacheFile - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(whole.size(), kLargestCacheFile);
    const std::string too_large =
        "failed to read `" + std::string(kAbcPath) + "`: File too large (os error 27)";
    const struct {
        const char* name;
        // Chooses between the file map and the temporary directory, so that the limit is checked
        // on both kinds of file system.
        bool in_memory;
        std::string contents;  // empty: a link to /proc/self/pagemap
        std::string expected;
    } rows[] = {
        {"a file of the bound", false, whole, "ok"},
        {"a file one byte larger", false, whole + " ", too_large},
        {"the page map under /proc", false, "", too_large},
        {"a map file system's entry one byte larger", true, whole + " ", too_large},
    };
    const Env env = Env::from_slice({{"HOME", "/home/u"}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto cache_dir = dir.path / ".orv/sso/cache";
        std::filesystem::create_directories(cache_dir);
        const std::filesystem::path file = cache_dir / "a9993e364706816aba3e25717850c26c9cd0d89d.json";
        // No row uses an empty text as contents, so it can serve as the mark for the link.
        if (row.contents.empty()) {
            std::filesystem::create_symlink("/proc/self/pagemap", file);
        } else {
            std::ofstream(file) << row.contents;
        }
        // For the in-memory row the file written to disk above is not used; the map holds its own
        // copy of the contents.
        const Fs fs = row.in_memory ? Fs::from_map({{std::string(kAbcPath), row.contents}})
                                    : Fs::from_test_dir(dir.path.string(), "/home/u");
        EXPECT_EQ(chain_of(block_on(load_cached_token(env, fs, "abc"))), row.expected);
    }
}

// Something other than a regular file at the cache name (a FIFO, a socket, a device through a
// symbolic link, a directory) is never opened for reading, so nothing blocks: a load fails as an
// unreadable cache, and a save as one that cannot be written, the thing at the name untouched.
TEST(SsoCacheLoad, NonRegularFilesAtTheNameAreNeitherReadNorWritten) {
    // The entries with a slash are used twice, as the name of the case and as the target of the
    // symbolic link.
    const std::string kinds[] = {"FIFO", "/dev/zero", "/dev/null", "directory"};
    const CachedSsoToken token{WipingText("at"), {}, {}, at(kJan2), {}, {}, {}, {}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind);
        TempDir dir;
        const auto cache_dir = dir.path / ".orv/sso/cache";
        std::filesystem::create_directories(cache_dir);
        const std::filesystem::path file = cache_dir / "a9993e364706816aba3e25717850c26c9cd0d89d.json";
        if (kind == "FIFO") {
            // Opening a FIFO for reading normally blocks until a writer comes, so a load that
            // opened it would hang here instead of failing.
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else if (kind == "directory") {
            std::filesystem::create_directory(file);
        } else {
            std::filesystem::create_symlink(kind, file);
        }
        // A directory is reported with the system's own error, while the other kinds share one
        // fixed text.
        const std::string source =
            kind == "directory" ? "Is a directory (os error 21)" : "not a regular file";
        const Env env = Env::from_slice({{"HOME", "/home/u"}});
        const Fs fs = Fs::from_test_dir(dir.path.string(), "/home/u");
        auto loaded = block_on(load_cached_token(env, fs, "abc"));
        ASSERT_FALSE(loaded);
        EXPECT_EQ(display_chain(loaded.error()), "failed to read `" + std::string(kAbcPath) + "`: " + source);
        auto saved = block_on(save_cached_token(env, fs, "abc", token));
        ASSERT_FALSE(saved);
        EXPECT_EQ(display_chain(saved.error()), "failed to write `" + std::string(kAbcPath) + "`: " + source);
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(cache_dir)) ++entries;
        // The thing at the cache name is still the single entry, so the refused save left neither
        // a temporary nor a lock file.
        EXPECT_EQ(entries, 1u);
    }
}

TEST(SsoCacheSecrets, DebugFormsNeverShowSecrets) {
    // The client secret and the refresh token are absent here and yet print as redacted. The
    // output therefore does not tell whether a record has them, whereas other absent fields print
    // None.
    CachedSsoToken bare{WipingText("at-secret"), {}, {}, at(kJan2), {}, {}, {}, {}};
    EXPECT_EQ(
        to_string(bare),
        "CachedSsoToken { access_token: \"** redacted **\", client_id: None, client_secret: \"** redacted "
        "**\", expires_at: SystemTime { tv_sec: 1704164645, tv_nsec: 0 }, refresh_token: \"** redacted **\", "
        "region: None, registration_expires_at: None, start_url: None }");
    CachedSsoToken full{WipingText("at-secret"),
                        "cid",
                        WipingText("cs-secret"),
                        at(kJan2),
                        WipingText("rt-secret"),
                        "r",
                        at(kJan2),
                        "https://s"};
    const std::string text = to_string(full);
    // Searches the whole text, so a secret that slipped out through any field would be found.
    for (std::string_view secret : {"at-secret", "cs-secret", "rt-secret"})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // Fields that are no secrets still have to appear, otherwise an empty debug form would pass
    // the loop above.
    EXPECT_NE(text.find("client_id: Some(\"cid\")"), std::string::npos);
    EXPECT_NE(text.find("start_url: Some(\"https://s\")"), std::string::npos);
}

TEST(SsoCacheSecrets, FileBytesSavedTextAndReleasedRecordsAreWiped) {
    // Long secrets, so that their blocks stand out by size from small allocations.
    const std::string at_secret(200, 'A'), rt_secret(300, 'R');
    // In the raw string the client secret contains an escape, so it has to be decoded and cannot
    // be taken over byte for byte.
    const std::string file = R"({"accessToken":")" + at_secret + R"(","refreshToken":")" + rt_secret +
                             R"(","clientSecret":"s\u0041","expiresAt":"2024-01-02T03:04:05Z"})";
    const Env env = Env::from_slice({{"HOME", "/home/u"}});
    const Fs fs = Fs::from_map({{std::string(kAbcPath), file}});
    {
        // Starts before the load, so that the buffer with the file's bytes is seen when it is
        // released.
        wiping_spy::Recording rec;
        auto token = block_on(load_cached_token(env, fs, "abc"));
        ASSERT_TRUE(token);
        EXPECT_TRUE(rec.released_block_of_at_least(file.size())) << "file bytes";
        // Forgets the blocks released by the load. The file buffer is larger than either secret
        // and would otherwise satisfy the two size checks below by itself.
        rec.clear();
        // Assigning an error destroys the token held in the result, which is how the test gets the
        // record released while the recording still runs.
        token = std::unexpected(CachedSsoTokenError::no_home_directory());  // the record goes
        EXPECT_TRUE(rec.released_block_of_at_least(at_secret.size())) << "access token";
        EXPECT_TRUE(rec.released_block_of_at_least(rt_secret.size())) << "refresh token";
        EXPECT_TRUE(rec.all_zero());
    }
    {
        // Declared before the recording and so destroyed after it. The blocks recorded below
        // belong to the save and not to this record.
        CachedSsoToken token{WipingText(at_secret), {}, {}, at(kJan2), WipingText(rt_secret), {}, {}, {}};
        wiping_spy::Recording rec;
        ASSERT_TRUE(block_on(save_cached_token(env, fs, "abc", token)));
        // The saved text holds both secrets, so its block has at least 200 + 300 = 500 bytes. A
        // copy of one secret alone would be too small to pass for it.
        EXPECT_TRUE(rec.released_block_of_at_least(at_secret.size() + rt_secret.size())) << "saved text";
        EXPECT_TRUE(rec.all_zero());
    }
}

}  // namespace
}  // namespace orv_config::sso::cache
