// Secret texts (secret keys, session tokens, bearer tokens, passwords). Every buffer a WipingText
// ever owned is overwritten with zeros up to its whole capacity before it is released, through a
// wipe the compiler cannot remove. It never converts implicitly to std::string, and its debug form
// is "** redacted **".
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_types {

/// Overwrites `size` bytes at `data` with zeros; never optimised away.
void secure_wipe(void* data, std::size_t size) noexcept;

namespace detail {
/// Frees a wiped buffer. Tests may replace it to inspect the bytes being released.
using ReleaseHook = void (*)(void* data, std::size_t size);
extern ReleaseHook wiping_release_hook;

/// An allocator whose every deallocation first wipes the whole block.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        if (wiping_release_hook != nullptr) wiping_release_hook(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};
}  // namespace detail

class WipingText {
public:
    using Buffer = std::basic_string<char, std::char_traits<char>, detail::WipingAllocator<char>>;

    WipingText() = default;
    explicit WipingText(std::string_view text) : buffer_(text.data(), text.size()) {}
    explicit WipingText(const char* text) : WipingText(std::string_view(text)) {}
    /// Takes the text and wipes the given string's storage (its whole capacity) afterwards.
    explicit WipingText(std::string&& text);
    WipingText(const WipingText& other) : buffer_(other.buffer_.data(), other.buffer_.size()) {}
    WipingText(WipingText&& other) noexcept;
    WipingText& operator=(const WipingText& other);
    WipingText& operator=(WipingText&& other) noexcept;
    ~WipingText() { wipe(); }

    /// The secret itself; callers must not copy it into ordinary strings that outlive the use.
    std::string_view expose() const noexcept { return {buffer_.data(), buffer_.size()}; }
    std::size_t size() const noexcept { return buffer_.size(); }
    bool empty() const noexcept { return buffer_.empty(); }
    /// Appends bytes; a buffer left behind by growth is wiped before it is released.
    void append(std::string_view text) { buffer_.append(text.data(), text.size()); }
    /// Wipes and empties the text, keeping nothing of the old storage.
    void clear() noexcept;

    friend bool operator==(const WipingText& a, const WipingText& b) noexcept {
        return a.expose() == b.expose();
    }

    void debug_fmt(debug::Formatter& f) const { f.write_str("** redacted **"); }

private:
    /// Zeros the used bytes, sets the length to 0, then zeros the whole capacity.
    void wipe() noexcept;

    Buffer buffer_;
};

}  // namespace orv_kestro_types
