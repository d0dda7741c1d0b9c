#include "orv_types/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orv_kestro_types/debug.hpp"

namespace orv_types::fs {
namespace {

using orv_kestro_types::debug::to_string;

/// A private directory under the system's temporary directory, removed afterwards.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orv_fs_test_XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(Fs, MapAnswersExactPathsAndCountsReads) {
    const Fs fs = Fs::from_map({{"/home/u/.orv/config", "[default]\nregion = x\n"}});
    EXPECT_EQ(fs.read_to_end("/home/u/.orv/config").value().expose(), "[default]\nregion = x\n");
    const auto missing = fs.read_to_end("/home/u/.orv/config/");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), FsError::Kind::NotFound);
    EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
    const Fs copy = fs;  // shares the store
    ASSERT_TRUE(copy.write("/tmp/x", "abc").has_value());
    EXPECT_EQ(fs.read_to_end("/tmp/x").value().expose(), "abc");
    EXPECT_EQ(fs.map_fs()->reads(), 3u);
    EXPECT_EQ(fs.map_fs()->reads_of("/home/u/.orv/config"), 1u);
    // Contents may be secret: the debug form lists paths only.
    EXPECT_EQ(to_string(Fs::from_map({{"/a", "secret"}})), R"(Fs(Fake(MapFs(["/a"]))))");
    EXPECT_EQ(to_string(Fs()), "Fs(Real)");
}

TEST(Fs, RealAndNamespacedReadAndWriteWholeFiles) {
    TempDir dir;
    const std::string root = dir.path.string();
    std::filesystem::create_directory(dir.path / "sub");
    const Fs real;
    ASSERT_TRUE(real.write(root + "/a", "first, longer").has_value());
    ASSERT_TRUE(real.write(root + "/a", "second").has_value());  // truncates
    EXPECT_EQ(real.read_to_end(root + "/a").value().expose(), "second");
    struct stat st {};
    ASSERT_EQ(::stat((root + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(real.read_to_end(root + "/missing").error().kind(), FsError::Kind::NotFound);
    EXPECT_EQ(real.read_to_end(root + "/sub").error().kind(), FsError::Kind::IsADirectory);
    EXPECT_EQ(real.write(root + "/no/such/dir", "x").error().kind(), FsError::Kind::NotFound);  // no mkdir

    const Fs ns = Fs::from_test_dir(root, "/home/u");
    EXPECT_EQ(ns.read_to_end("/home/u/a").value().expose(), "second");
    ASSERT_TRUE(ns.write("/home/u/sub/b", "bee").has_value());
    EXPECT_EQ(real.read_to_end(root + "/sub/b").value().expose(), "bee");
    // Outside the prefix, a longer name sharing its text, or climbing out: not found.
    for (const char* path : {"/home/other/a", "/home/ua", "/home/u/../u/a", "a"}) {
        const auto r = ns.read_to_end(path);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error().kind(), FsError::Kind::NotFound) << path;
    }
    EXPECT_EQ(to_string(ns),
              "Fs(Fake(NamespacedFs { real_path: \"" + root + "\", namespaced_to: \"/home/u\" }))");
}

}  // namespace
}  // namespace orv_types::fs
