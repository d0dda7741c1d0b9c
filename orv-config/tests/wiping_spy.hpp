// Test helper: watches the blocks WipingText releases through its release hook, with their bytes
// at the moment of release, so a test can show that a secret's buffer went through the wipe.
#pragma once

#include <cstddef>
#include <vector>

#include "orv_kestro_types/wiping_text.hpp"

namespace wiping_spy {

struct Released {
    std::size_t size = 0;
    bool zero = true;
};

inline std::vector<Released>*& current() {
    static std::vector<Released>* list = nullptr;
    return list;
}

inline void on_release(void* data, std::size_t size) {
    if (current() == nullptr) return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    Released r{size, true};
    for (std::size_t i = 0; i < size; ++i) r.zero = r.zero && bytes[i] == 0;
    current()->push_back(r);
}

/// Records every wiped release while it lives (one at a time).
class Recording {
public:
    Recording() {
        current() = &released_;
        orv_kestro_types::detail::wiping_release_hook = &on_release;
    }
    ~Recording() {
        orv_kestro_types::detail::wiping_release_hook = nullptr;
        current() = nullptr;
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    bool released_block_of_at_least(std::size_t size) const {
        for (const auto& r : released_)
            if (r.size >= size) return true;
        return false;
    }
    bool all_zero() const {
        for (const auto& r : released_)
            if (!r.zero) return false;
        return !released_.empty();
    }
    void clear() { released_.clear(); }
    const std::vector<Released>& released() const { return released_; }

private:
    std::vector<Released> released_;
};

}  // namespace wiping_spy
