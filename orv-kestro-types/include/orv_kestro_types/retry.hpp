// The retry error kind: how a failed attempt is classified for retrying.
#pragma once

#include <cstdint>
#include <string_view>

#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_types::retry {

enum class ErrorKind : std::uint8_t {
    TransientError = 0,
    ThrottlingError = 1,
    ServerError = 2,
    ClientError = 3
};

/// "transient error", "throttling error", "server error", "client error".
constexpr std::string_view display(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::TransientError:
            return "transient error";
        case ErrorKind::ThrottlingError:
            return "throttling error";
        case ErrorKind::ServerError:
            return "server error";
        case ErrorKind::ClientError:
            return "client error";
    }
    return "";
}

/// The variant name: "TransientError", ...
constexpr std::string_view name(ErrorKind kind) noexcept {
    switch (kind) {
        case ErrorKind::TransientError:
            return "TransientError";
        case ErrorKind::ThrottlingError:
            return "ThrottlingError";
        case ErrorKind::ServerError:
            return "ServerError";
        case ErrorKind::ClientError:
            return "ClientError";
    }
    return "";
}

inline void debug_fmt(debug::Formatter& f, ErrorKind kind) { f.write_str(name(kind)); }

}  // namespace orv_kestro_types::retry
