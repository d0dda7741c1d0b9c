/*
 * Checks that secret text is zeroed before its memory is given up, whether it sits on the heap,
 * inside the object or in a string it was taken from. Heap blocks are observed through a release
 * hook that copies them into a shared list; inline storage is read directly after the destructor
 * has run.
 */
#include "orv_kestro_types/wiping_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace orv_kestro_types {
namespace {

// Records the bytes of every block a WipingText releases, just before it is freed.
std::vector<std::vector<unsigned char>> released;
// Copies the bytes, since the block itself is gone once the hook has returned.
void record_release(void* data, std::size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    released.emplace_back(p, p + size);
}

// Clears what an earlier test recorded and installs the hook for one scope. The destructor removes
// it even when an ASSERT leaves the test early.
struct ReleaseSpy {
    ReleaseSpy() {
        released.clear();
        detail::wiping_release_hook = &record_release;
    }
    ~ReleaseSpy() { detail::wiping_release_hook = nullptr; }
};

bool all_zero(const std::vector<unsigned char>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c == 0; });
}

const std::string kLongSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY-long-enough-for-the-heap";

TEST(WipingText, HeapBuffersAreZeroedOverTheirWholeCapacityBeforeRelease) {
    ReleaseSpy spy;
    {
        // Both texts die at the end of this inner block, while the spy is still installed, so
        // their buffers are recorded before the checks run.
        WipingText secret(kLongSecret);
        secret.append(std::string(200, 'x'));  // growth releases the first buffer
        WipingText copy = secret;
    }
    ASSERT_GE(released.size(), 3u);  // first buffer, grown buffer, copy
    for (const auto& block : released) {
        // Strictly greater, so a first buffer reported by its text length instead of its capacity
        // would fail.
        EXPECT_GT(block.size(), kLongSecret.size());
        EXPECT_TRUE(all_zero(block));
    }
}

TEST(WipingText, InlineStorageIsZeroedOnDestruction) {
    alignas(WipingText) unsigned char storage[sizeof(WipingText)];
    auto* secret = new (storage) WipingText(std::string_view("short-key"));
    EXPECT_EQ(secret->expose(), "short-key");
    // The destructor is called by hand because the object was placed in a local array, which stays
    // readable afterwards.
    secret->~WipingText();
    const std::string_view raw(reinterpret_cast<const char*>(storage), sizeof storage);
    EXPECT_EQ(raw.find("short"), std::string_view::npos);
}

TEST(WipingText, MovingWipesTheSourceAndTakingAStringWipesIt) {
    WipingText a("short-key");
    WipingText b(std::move(a));
    EXPECT_EQ(b.expose(), "short-key");
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified

    std::string plain = kLongSecret;
    const char* old = plain.data();
    const std::size_t cap = plain.capacity();
    WipingText taken(std::move(plain));
    EXPECT_EQ(taken.expose(), kLongSecret);
    EXPECT_TRUE(plain.empty());
    // The old buffer is read only if plain still points to it; otherwise it may already have been
    // freed.
    EXPECT_TRUE(plain.data() != old || std::all_of(old, old + cap, [](char c) { return c == 0; }));
}

TEST(WipingText, DebugFormIsRedacted) { EXPECT_EQ(debug::to_string(WipingText("secret")), "** redacted **"); }

}  // namespace
}  // namespace orv_kestro_types
