// The token service's shapes that callers read: the temporary credentials record, the assumed-role
// user and a policy descriptor.
#pragma once

#include <optional>
#include <string>

#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/wiping_text.hpp"

namespace orv_sdk_quelt::types {

/// Temporary credentials as the service returns them. A missing member reads as empty text.
struct Credentials {
    std::string access_key_id;
    orv_kestro_types::WipingText secret_access_key;
    orv_kestro_types::WipingText session_token;
    orv_kestro_types::DateTime expiration;

    /// "*** Sensitive Data Redacted ***": the record is sensitive as a whole.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

struct AssumedRoleUser {
    std::string assumed_role_id;
    std::string arn;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("AssumedRoleUser")
            .field("assumed_role_id", assumed_role_id)
            .field("arn", arn)
            .finish();
    }
};

struct PolicyDescriptorType {
    std::optional<std::string> arn;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("PolicyDescriptorType").field("arn", arn).finish();
    }
};

struct Tag {
    std::string key;
    std::string value;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Tag").field("key", key).field("value", value).finish();
    }
};

struct ProvidedContext {
    std::optional<std::string> provider_arn;
    /// Sensitive: prints redacted.
    std::optional<orv_kestro_types::WipingText> context_assertion;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

}  // namespace orv_sdk_quelt::types
