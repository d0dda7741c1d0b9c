// The number of the attempt being made, from 1; the retry loop stores it before each attempt.
#pragma once

#include <cstdint>

#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_runtime::client::retries {

struct RequestAttempts {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    std::uint32_t attempts = 0;
    bool operator==(const RequestAttempts&) const = default;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("RequestAttempts").field("attempts", attempts).finish();
    }
};

}  // namespace orv_kestro_runtime::client::retries
