// Retry settings: read by the configuration loader, carried by the shared configuration and the
// client configuration, and applied by the retry strategies.
#pragma once

#include <chrono>
#include <cstdint>

#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/settings.hpp"

namespace orv_kestro_types::retry {

/// Whether a connection that saw a transient error is dropped or kept for reuse.
enum class ReconnectMode : std::uint8_t { ReconnectOnTransientError = 0, ReuseAllConnections = 1 };
inline void debug_fmt(debug::Formatter& f, ReconnectMode mode) {
    f.write_str(mode == ReconnectMode::ReconnectOnTransientError ? "ReconnectOnTransientError"
                                                                 : "ReuseAllConnections");
}

struct RetryConfig {
    using Storer = config_bag::StoreReplace;

    RetryMode mode = RetryMode::Standard;
    /// Attempts in all, the first included; 1 means no retries.
    std::uint32_t max_attempts = 3;
    std::chrono::nanoseconds initial_backoff = std::chrono::seconds(1);
    std::chrono::nanoseconds max_backoff = std::chrono::seconds(20);
    ReconnectMode reconnect_mode = ReconnectMode::ReconnectOnTransientError;
    bool use_static_exponential_base = false;

    friend bool operator==(const RetryConfig&, const RetryConfig&) = default;

    void debug_fmt(debug::Formatter& f) const {
        f.debug_struct("RetryConfig")
            .field("mode", mode)
            .field("max_attempts", max_attempts)
            .field("initial_backoff", initial_backoff)
            .field("max_backoff", max_backoff)
            .field("reconnect_mode", reconnect_mode)
            .field("use_static_exponential_base", use_static_exponential_base)
            .finish();
    }
};

}  // namespace orv_kestro_types::retry

namespace orv_kestro_types {
using retry::RetryConfig;
}  // namespace orv_kestro_types
