// The portal's role credentials record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/wiping_text.hpp"

namespace orv_sdk_sso::types {

/// Temporary credentials of one role; `expiration` counts milliseconds since the Unix epoch (0 when
/// the reply has none).
struct RoleCredentials {
    std::optional<std::string> access_key_id;
    std::optional<orv_kestro_types::WipingText> secret_access_key;
    std::optional<orv_kestro_types::WipingText> session_token;
    std::int64_t expiration = 0;

    /// RoleCredentials { access_key_id: .., secret_access_key: "*** Sensitive Data Redacted ***",
    /// session_token: "*** Sensitive Data Redacted ***", expiration: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

}  // namespace orv_sdk_sso::types
