/*
 * Debug printing for two types that carry secrets: credentials print as one fixed text, and the
 * web identity input prints field by field with its token masked.
 */
#include "orv_sdk_quelt/types.hpp"

#include "orv_sdk_quelt/operation/assume_role_with_web_identity.hpp"

namespace orv_sdk_quelt {

// Writes no member at all, so even the access key id stays out of logs.
void types::Credentials::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.write_str("*** Sensitive Data Redacted ***");
}

void operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityInput::debug_fmt(
    orv_kestro_types::debug::Formatter& f) const {
    // The lambda for the token reads nothing from the input, so the mask is the same for a set,
    // empty or absent token.
    f.debug_struct("AssumeRoleWithWebIdentityInput")
        .field("role_arn", role_arn)
        .field("role_session_name", role_session_name)
        .field_with(
            "web_identity_token",
            [](orv_kestro_types::debug::Formatter& g) { g.write_str("\"*** Sensitive Data Redacted ***\""); })
        .field("provider_id", provider_id)
        .field("policy_arns", policy_arns)
        .field("policy", policy)
        .field("duration_seconds", duration_seconds)
        .finish();
}

}  // namespace orv_sdk_quelt
