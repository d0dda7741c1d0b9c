/*
 * Runs the loader that finds and reads the profile files, and checks both its result and its log
 * events. An environment, a file system and a list of sources go in; the profile name and each
 * file's path and contents come out, or an error. Helpers flatten results and events into text, so
 * one table row can hold a full expectation. All but one of the load tests use an in-memory file
 * system; the other needs a real directory. Home lookup and `~` expansion are also tested on their
 * own.
 */
#include "orv_runtime/env_config/source.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "orv_runtime/fs_util.hpp"
#include "test_support.hpp"

namespace orv_runtime::env_config::source {
namespace {

using orv_kestro_types::WipingText;
using orv_kestro_types::tracing::CapturingSubscriber;
using orv_kestro_types::tracing::Event;
using orv_kestro_types::tracing::Level;
using orv_kestro_types::tracing::ScopedSubscriber;
using orv_types::env::Env;
using orv_types::fs::Fs;

/// "LEVEL message {field=value, ..}" for events at or above `min`.
std::vector<std::string> rendered(const CapturingSubscriber& sub, Level min) {
    std::vector<std::string> out;
    for (const Event& e : sub.events()) {
        if (e.level < min) continue;
        // Each field gets its own braces after a space. An event without a message therefore shows
        // two spaces after the level, as in kHomeWarning below.
        std::string line = std::string(orv_kestro_types::tracing::level_name(e.level)) + " " + e.message;
        for (const auto& f : e.fields) line += " {" + f.name + "=" + f.value + "}";
        out.push_back(line);
    }
    return out;
}

std::string files_text(const LoadedProfileSources& s) {
    std::string out = "profile=" + s.profile;
    for (const auto& f : s.files)
        out += "; " + f.path.value_or("<none>") + ":" + std::string(f.contents.expose());
    return out;
}

struct LoadCase {
    const char* name;
    Env::Map env;
    std::string expected;
    // Compared as a whole list, so an empty one asserts that nothing at warning level or above was
    // logged.
    std::vector<std::string> warnings;
};

TEST(LoadProfileFiles, PathsOverridesAndTheirEvents) {
    // `~/.orv/config` is a plain relative path here and serves as a trap: its text `RELATIVE`
    // would show up if a default path were read unexpanded. `a\xff` stops being UTF-8 at its
    // second byte, hence `valid_up_to: 1` in the expected warning.
    const orv_types::fs::MapFs::Map files = {
        {"/h/.orv/config", "C"},
        {"/h/.orv/credentials", "K"},
        {"/x/cfg", "X"},
        {"/h/creds", "HC"},
        {"~other/x", "OTHER"},
        {"/abs/~/x", "ABS"},
        {"/bad", "a\xff"},
        {"~/.orv/config", "RELATIVE"},
        {"~/.orv/credentials", "RELATIVE"},
        {"~/creds", "REL-CREDS"},
        {".orv/credentials", "RELATIVE"},
    };
    const std::string kHomeWarning =
        "WARN  {HOME_EXPANSION_FAILURE_WARNING=home directory expansion was requested (via `~` character) "
        "for the "
        "profile config file path, but no home directory could be determined}";
    // A missing file named by a variable gives a warning, while a missing default does not. An
    // override spelled `~/.orv/config` equals the default text and is treated as the default, so
    // it gives none. An empty ORV_CONFIG_FILE or ORV_PROFILE still counts as set.
    const LoadCase cases[] = {
        {"defaults under HOME",
         {{"HOME", "/h"}},
         "profile=default; /h/.orv/config:C; /h/.orv/credentials:K",
         {}},
        {"override variables, ~ expanded in them",
         {{"HOME", "/h"}, {"ORV_CONFIG_FILE", "/x/cfg"}, {"ORV_SHARED_CREDENTIALS_FILE", "~/creds"}},
         "profile=default; /x/cfg:X; /h/creds:HC",
         {}},
        {"~other/x and /abs/~/x read unchanged",
         {{"HOME", "/h"}, {"ORV_CONFIG_FILE", "~other/x"}, {"ORV_SHARED_CREDENTIALS_FILE", "/abs/~/x"}},
         "profile=default; ~other/x:OTHER; /abs/~/x:ABS",
         {}},
        {"a missing override file",
         {{"HOME", "/h"}, {"ORV_CONFIG_FILE", "/missing"}},
         "profile=default; /missing:; /h/.orv/credentials:K",
         {"WARN config file overridden via environment variable not found {path=/missing} "
          "{env=ORV_CONFIG_FILE}"}},
        {"an override equal to the default text counts as default when missing",
         {{"HOME", "/nohome"}, {"ORV_CONFIG_FILE", "~/.orv/config"}},
         "profile=default; /nohome/.orv/config:; /nohome/.orv/credentials:",
         {}},
        {"an empty override is a path",
         {{"HOME", "/h"}, {"ORV_CONFIG_FILE", ""}},
         "profile=default; :; /h/.orv/credentials:K",
         {"WARN config file overridden via environment variable not found {path=} {env=ORV_CONFIG_FILE}"}},
        {"a file that is not UTF-8 contributes nothing",
         {{"HOME", "/h"}, {"ORV_CONFIG_FILE", "/bad"}},
         "profile=default; /bad:; /h/.orv/credentials:K",
         {"WARN config file did not contain utf-8 encoded data {path=/bad} {error=Utf8Error { valid_up_to: "
          "1, "
          "error_len: Some(1) }}"}},
        {"HOME unset: default paths are not read",
         {},
         "profile=default; ~/.orv/config:; ~/.orv/credentials:",
         {}},
        {"HOME empty: default paths are not read",
         {{"HOME", ""}},
         "profile=default; ~/.orv/config:; ~/.orv/credentials:",
         {}},
        {"HOME unset: a named ~ path is read as given, with a warning",
         {{"ORV_SHARED_CREDENTIALS_FILE", "~/creds"}},
         "profile=default; ~/.orv/config:; ~/creds:REL-CREDS",
         {kHomeWarning}},
        {"ORV_PROFILE selects, even empty",
         {{"HOME", "/h"}, {"ORV_PROFILE", ""}},
         "profile=; /h/.orv/config:C; /h/.orv/credentials:K",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSubscriber sub(Level::Warn);
        ScopedSubscriber guard(sub);
        // Built anew for each row, so the read counts checked below start at zero.
        const Fs fs = Fs::from_map(files);
        const auto loaded = load(Env::from_map(c.env), fs, ProfileSourceFiles::default_files());
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(files_text(*loaded), c.expected);
        EXPECT_EQ(rendered(sub, Level::Warn), c.warnings);
        // A relative `~` directory never supplies the default files.
        EXPECT_EQ(fs.map_fs()->reads_of("~/.orv/config"), 0u);
        EXPECT_EQ(fs.map_fs()->reads_of("~/.orv/credentials"), 0u);
        EXPECT_EQ(fs.map_fs()->reads_of(".orv/credentials"), 0u);
    }
}

TEST(LoadProfileFiles, DefaultFilesMissingLogsEachStepAtDebug) {
    CapturingSubscriber sub(Level::Debug);
    ScopedSubscriber guard(sub);
    const auto loaded =
        load(Env::from_slice({{"HOME", "/h"}}), Fs::from_map({}), ProfileSourceFiles::default_files());
    ASSERT_TRUE(loaded.has_value());
    // The home directory is looked up once; then each file is expanded, read and reported in turn,
    // config before credentials. A missing file still ends in `config file loaded` with size 0,
    // since it counts as empty.
    const std::vector<std::string> expected = {
        "DEBUG loaded home directory {src=HOME}",
        "DEBUG performing home directory substitution {home=/h} {path=~/.orv/config}",
        "DEBUG home directory expanded {before=~/.orv/config} {after=/h/.orv/config}",
        "DEBUG config file not found {path=/h/.orv/config}",
        "DEBUG config file loaded {path=Some(\"/h/.orv/config\")} {size=0}",
        "DEBUG performing home directory substitution {home=/h} {path=~/.orv/credentials}",
        "DEBUG home directory expanded {before=~/.orv/credentials} {after=/h/.orv/credentials}",
        "DEBUG config file not found {path=/h/.orv/credentials}",
        "DEBUG config file loaded {path=Some(\"/h/.orv/credentials\")} {size=0}",
    };
    EXPECT_EQ(rendered(sub, Level::Debug), expected);
    EXPECT_EQ(sub.span_names(), (std::vector<std::string>{"load_config_file", "load_config_file"}));
}

TEST(LoadProfileFiles, UnreadableFilePathStopsTheLoad) {
    const Fs fs = Fs::from_map({{"/h/.orv/credentials", "K"}});
    ProfileSourceFiles files;
    // A path given in code has to exist: it ends the load, where a missing ORV_CONFIG_FILE target
    // only warns. It stands first so that the readable credentials file behind it shows that
    // loading stops here.
    files.files.push_back(ProfileSourceFile::file_path(ProfileSourceKind::Config, "/missing"));
    files.files.push_back(ProfileSourceFile::default_file(ProfileSourceKind::Credentials));
    const auto loaded = load(Env::from_slice({{"HOME", "/h"}}), fs, files);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), ProfileFileLoadError::Kind::CouldNotReadFile);
    EXPECT_EQ(loaded.error().display(), "could not read file `/missing`");
    EXPECT_EQ(orv_kestro_types::display_chain(loaded.error()),
              "could not read file `/missing`: No such file or directory (os error 2)");
    EXPECT_EQ(fs.map_fs()->reads(), 1u);  // the credentials file is never read
}

TEST(LoadProfileFiles, GivenContentsAndPathsAreNotExpanded) {
    const Fs fs = Fs::from_map({{"~/cfg", "[default]\n"}});
    ProfileSourceFiles files;
    // HOME is set, yet `~/cfg` stays as written: expansion applies to default files and to paths
    // from variables, not to paths given in code.
    files.files.push_back(ProfileSourceFile::file_path(ProfileSourceKind::Config, "~/cfg"));
    files.files.push_back(
        ProfileSourceFile::file_contents(ProfileSourceKind::Credentials, WipingText("secret")));
    const auto loaded = load(Env::from_slice({{"HOME", "/h"}}), fs, files);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(files_text(*loaded), "profile=default; ~/cfg:[default]\n; <none>:secret");
    EXPECT_EQ(orv_kestro_types::debug::to_string(files.files[1]),
              R"(FileContents { kind: Credentials, contents: "** redacted **" })");
    EXPECT_EQ(orv_kestro_types::debug::to_string(files.files[0]),
              R"(FilePath { kind: Config, path: "~/cfg" })");
}

TEST(LoadProfileFiles, DirectoryCountsAsEmptyWithAWarning) {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv_source_test_XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir / ".orv" / "config");
    CapturingSubscriber sub(Level::Warn);
    ScopedSubscriber guard(sub);
    // The temporary directory is served as `/home/u`, where .orv/config is a directory and cannot
    // be read as a file. The credentials file does not exist and counts as empty without a
    // warning.
    const auto loaded = load(Env::from_slice({{"HOME", "/home/u"}}),
                             Fs::from_test_dir(dir.string(), "/home/u"), ProfileSourceFiles::default_files());
    // Removed before the assertions, because a failing ASSERT returns at once and would leave the
    // directory behind.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(files_text(*loaded), "profile=default; /home/u/.orv/config:; /home/u/.orv/credentials:");
    EXPECT_EQ(rendered(sub, Level::Warn),
              std::vector<std::string>{
                  "WARN failed to read config file {path=/home/u/.orv/config} {error=Is a "
                  "directory (os error 21) (Os { code: 21, kind: IsADirectory, message: \"Is a "
                  "directory\" })}"});
}

TEST(ExpandHome, ComponentsAfterTildeJoinTheHomeDirectory) {
    const std::optional<std::string> home = "/h";
    struct Case {
        const char* path;
        bool is_default;
        std::optional<std::string> home;
        std::optional<std::string> expected;
    };
    // Only a first component that is exactly `~` is replaced. Empty and `.` parts then drop out
    // while `..` stays, so `~//a/./b/` gives `/h/a/b` but `~/../x` gives `/h/../x`. With no home
    // or an empty one, a default path yields nullopt. A named path is kept as written when home is
    // unset, and an empty home turns `~/x` into the relative `x`.
    const Case cases[] = {
        {"~", false, home, "/h"},
        {"~//a/./b/", false, home, "/h/a/b"},
        {"~/../x", false, home, "/h/../x"},
        {"~other/x", false, home, "~other/x"},
        {"/abs/~/x", false, home, "/abs/~/x"},
        {"./~/x", false, home, "./~/x"},
        {"", false, home, ""},
        {"~/x", false, std::string("/h/"), "/h/x"},
        {"~/x", false, std::nullopt, "~/x"},
        {"~/x", false, std::string(""), "x"},
        {"~/x", true, std::nullopt, std::nullopt},
        {"~/x", true, std::string(""), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_home(c.path, c.is_default, c.home), c.expected) << c.path;
}

// The platform is an argument, so both branches run on any host. Off Windows only HOME counts: an
// empty value is returned as it is, and USERPROFILE is not tried.
TEST(HomeDir, OnlyHomeOffWindows) {
    EXPECT_EQ(
        fs_util::home_dir(Env::from_slice({{"HOME", ""}, {"USERPROFILE", "/u"}}), fs_util::Os::NotWindows),
        "");
    EXPECT_EQ(fs_util::home_dir(Env::from_slice({{"USERPROFILE", "/u"}}), fs_util::Os::NotWindows),
              std::nullopt);
    EXPECT_EQ(fs_util::home_dir(Env::from_slice({{"USERPROFILE", "/u"}}), fs_util::Os::Windows), "/u");
    EXPECT_EQ(
        fs_util::home_dir(Env::from_slice({{"HOMEDRIVE", "C:"}, {"HOMEPATH", "\\u"}}), fs_util::Os::Windows),
        "C:\\u");
}

}  // namespace
}  // namespace orv_runtime::env_config::source
