// Files the SDK reads that cannot be held in memory: an endless one (/dev/zero), or one that fits
// once but not a second time beside that copy. Each source fails as a read of it fails, with the
// operating system's out-of-memory error; nothing throws out of the SDK.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "orv_config/profile/credentials/exec.hpp"
#include "orv_config/profile/credentials/repr.hpp"
#include "orv_config/provider_config.hpp"
#include "orv_config/sso/cache.hpp"
#include "orv_config/tarsk.hpp"
#include "orv_config/web_identity_token.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_runtime/env_config.hpp"

// This program's allocation functions refuse what a test's bound forbids.
#define ORV_ALLOCATION_LIMIT_IMPLEMENTATION
#include "orv_kestro_test_util/allocation_limit.hpp"
#undef ORV_ALLOCATION_LIMIT_IMPLEMENTATION

namespace orv_config {
namespace {

using orv_kestro_test_util::block_on;
using orv_kestro_test_util::LargestAllocation;
using orv_kestro_types::display_chain;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;
using orv_types::fs::Fs;
namespace source = orv_runtime::env_config::source;

constexpr std::size_t kLargest = 1 << 20;
constexpr std::string_view kNoMemory = "Cannot allocate memory (os error 12)";

/// A file of `kLargest` bytes of `fill` (or, given `head` and `tail`, those around them): held once
/// (the map file system's copy of it is granted), any second copy is refused.
std::string one_copy(char fill, std::string_view head = {}, std::string_view tail = {}) {
    return std::string(head) + std::string(kLargest, fill) + std::string(tail);
}

std::string credentials_outcome(const orv_credential_types::CredentialsResult& r) {
    return r ? "credentials" : display_chain(r.error());
}

std::string web_identity(const Fs& fs, std::string path) {
    const auto provider =
        web_identity_token::WebIdentityTokenCredentialsProvider::Builder()
            .configure(provider_config::ProviderConfig().with_fs(fs).with_env(
                Env::from_map({{"ORV_WEB_IDENTITY_TOKEN_FILE", std::move(path)}, {"ORV_ROLE_ARN", "arn:r"}})))
            .build();
    return credentials_outcome(block_on(provider.provide_credentials().get()));
}

std::string container(const Fs& fs, std::string path) {
    const auto provider = tarsk::TarskCredentialsProvider::builder()
                              .configure(provider_config::ProviderConfig().with_fs(fs).with_env(Env::from_map(
                                  {{"ORV_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1/c"},
                                   {"ORV_CONTAINER_AUTHORIZATION_TOKEN_FILE", std::move(path)}})))
                              .build();
    return credentials_outcome(block_on(provider.provide_credentials().get()));
}

std::string sso_cache(const Fs& fs) {
    const auto loaded =
        block_on(sso::cache::load_cached_token(Env::from_map({{"HOME", "/home/u"}}), fs, "abc"));
    return loaded ? "token" : display_chain(loaded.error());
}

/// The profile files loaded and parsed, or the load error; with the warnings logged meanwhile.
std::string profile(const Fs& fs, Env::Map env, std::optional<std::string> file_path = std::nullopt) {
    CapturingSubscriber sub(Level::Warn);
    ScopedSubscriber guard(sub);
    std::optional<provider_config::ProfileSourceFiles> files;
    if (file_path) {
        files.emplace();
        files->files.push_back(
            source::ProfileSourceFile::file_path(source::ProfileSourceKind::Config, *file_path));
    }
    const auto config = provider_config::ProviderConfig()
                            .with_fs(fs)
                            .with_env(Env::from_map(std::move(env)))
                            .with_profile_config(std::move(files), std::nullopt);
    const auto loaded = block_on(config.try_profile());
    std::string text = loaded ? "loaded" : display_chain(loaded.error());
    for (const auto& event : sub.events()) {
        if (event.message == "failed to parse profile") continue;  // the load error again
        text += "; " + event.message;
        if (const auto error = event.field("error")) text += ": " + error->substr(0, error->find(" (Os "));
    }
    return text;
}

/// A private home directory under /tmp, removed afterwards.
struct HomeDir {
    std::string path;
    HomeDir() {
        char name[] = "/tmp/orv_large_files_XXXXXX";
        if (::mkdtemp(name) != nullptr) path = name;
    }
    ~HomeDir() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
};

TEST(FilesThatCannotBeHeld, FailAsTheirReadFails) {
    const HomeDir dir;
    const std::string& home = dir.path;
    ASSERT_FALSE(home.empty());
    std::filesystem::create_directories(home + "/.orv/sso/cache");
    std::filesystem::create_symlink("/dev/zero",
                                    home + "/.orv/sso/cache/a9993e364706816aba3e25717850c26c9cd0d89d.json");
    const Fs real, home_fs = Fs::from_test_dir(home, "/home/u");
    const std::string kCachePath = "/home/u/.orv/sso/cache/a9993e364706816aba3e25717850c26c9cd0d89d.json";
    const std::string kProvider = "an error occurred while loading credentials: " + std::string(kNoMemory);
    const std::string kCacheRead = "failed to read `" + kCachePath + "`: " + std::string(kNoMemory);

    // The files are made before the bound is set: only the reads and what follows them run under it.
    const auto map = [](std::string path, std::string contents) {
        return Fs::from_map({{std::move(path), std::move(contents)}});
    };
    const struct {
        const char* name;
        Fs fs;
        std::size_t larger_granted;  // requests above the bound still granted
        std::function<std::string(const Fs&)> run;
        std::string expected;
    } rows[] = {
        {"web identity token, endless", real, 0, [](const Fs& fs) { return web_identity(fs, "/dev/zero"); },
         kProvider},
        {"web identity token held once", map("/t", one_copy('t')), 1,
         [](const Fs& fs) { return web_identity(fs, "/t"); }, kProvider},
        {"web identity token held, but not percent-encoded beside it",
         map("/t", std::string(kLargest / 4, '\0')), 0, [](const Fs& fs) { return web_identity(fs, "/t"); },
         kProvider},
        {"container token, endless", real, 0, [](const Fs& fs) { return container(fs, "/dev/zero"); },
         kProvider},
        {"container token held once", map("/t", one_copy('t')), 1,
         [](const Fs& fs) { return container(fs, "/t"); }, kProvider},
        // The cache is read only when it is a regular file: an endless device is not read at all.
        {"sign-on cache, endless", home_fs, 0, sso_cache,
         "failed to read `" + kCachePath + "`: not a regular file"},
        // Within the cache's bound on what it reads (`kLargestCacheFile`), just.
        {"sign-on cache held once",
         map(kCachePath, R"({"accessToken":")" + std::string(sso::cache::kLargestCacheFile - 64, 'a') +
                             R"(","expiresAt":"2024-01-02T03:04:05Z"})"),
         1, sso_cache, kCacheRead},
        // A file the environment names is skipped with a warning when it cannot be read, as a
        // missing one is; a file the caller names fails the load.
        {"config file named by the environment, endless", real, 0,
         [&](const Fs& fs) {
             return profile(fs, {{"HOME", home}, {"ORV_CONFIG_FILE", "/dev/zero"}});
         },
         "loaded; failed to read config file: " + std::string(kNoMemory)},
        {"credentials file named by the environment, endless", real, 0,
         [&](const Fs& fs) {
             return profile(fs, {{"HOME", home}, {"ORV_SHARED_CREDENTIALS_FILE", "/dev/zero"}});
         },
         "loaded; failed to read config file: " + std::string(kNoMemory)},
        {"profile file named by the caller, endless", real, 0,
         [&](const Fs& fs) {
             return profile(fs, {{"HOME", home}}, "/dev/zero");
         },
         "could not read file `/dev/zero`: " + std::string(kNoMemory)},
        {"profile file held once", map("/home/u/.orv/config", one_copy('v', "[default]\nregion = ")), 1,
         [](const Fs& fs) {
             return profile(fs, {{"HOME", "/home/u"}});
         },
         "could not parse profile file: error parsing /home/u/.orv/config on line 2:\n  " +
             std::string(kNoMemory)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string outcome;
        {
            LargestAllocation bound(kLargest / 2, row.larger_granted);
            try {
                outcome = row.run(row.fs);
            } catch (const std::exception& e) {
                outcome = std::string("threw ") + e.what();
            }
        }
        EXPECT_EQ(outcome, row.expected);
    }
}

// The profile chain's debug text holds its base whole (a key id, however long): it is made only for
// an event that will carry it. Without a subscriber, building the chain copies a long key id only
// into the credentials, so no allocation needs more than the key id's own size.
TEST(FilesThatCannotBeHeld, NoDebugTextOfTheProfileChainWithoutASubscriber) {
    const std::string key(kLargest, 'K');
    const Fs fs = Fs::from_map(
        {{"/h/.orv/config", "[default]\norv_access_key_id = " + key + "\norv_secret_access_key = s\n"}});
    const auto config =
        provider_config::ProviderConfig().with_fs(fs).with_env(Env::from_map({{"HOME", "/h"}}));
    const auto sections = block_on(config.try_profile());
    ASSERT_TRUE(sections.has_value());
    const auto resolved = profile::credentials::repr::resolve_profile_chain(**sections);
    ASSERT_TRUE(resolved.has_value());
    const profile::credentials::exec::NamedProviderFactory factory(
        profile::credentials::exec::NamedProviders{});
    bool built = false;
    try {
        const LargestAllocation bound(kLargest + 16);
        built = profile::credentials::exec::build_provider_chain(config, *resolved, factory).has_value();
    } catch (const std::bad_alloc&) {}
    EXPECT_TRUE(built) << "an allocation beyond the key id's size (its debug text)";
}

}  // namespace
}  // namespace orv_config
