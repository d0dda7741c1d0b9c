// Test helper: replaces the global allocation functions so a test can watch one heap block and
// read its bytes at the moment it is released.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace freed_memory_spy {

struct Watch {
    const void* block = nullptr;
    std::size_t size = 0;
    bool released = false;
    std::vector<unsigned char> bytes_at_release;
};

inline std::vector<Watch*>& watches() {
    static std::vector<Watch*> list;
    return list;
}

inline void on_release(void* block) noexcept {
    for (Watch* w : watches()) {
        if (w->block == block && !w->released) {
            w->released = true;
            const auto* bytes = static_cast<const unsigned char*>(block);
            w->bytes_at_release.assign(bytes, bytes + w->size);
        }
    }
}

inline bool all_zero(const Watch& w) {
    for (unsigned char b : w.bytes_at_release)
        if (b != 0) return false;
    return w.released;
}

}  // namespace freed_memory_spy

// Defined once per test binary (in the .cpp that defines FREED_MEMORY_SPY_IMPLEMENTATION).
#ifdef FREED_MEMORY_SPY_IMPLEMENTATION
void* operator new(std::size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    freed_memory_spy::on_release(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#endif
