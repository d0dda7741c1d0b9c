/*
 * Maps a credential feature to its fixed name by using the enum value as an index into a table.
 */
#include "orv_credential_types/credential_feature.hpp"

#include <array>

namespace orv_credential_types {

std::string_view name(CredentialFeature feature) noexcept {
    // The order must follow the enum's values: value 0 gives "ResolvedAccountId", 22 gives
    // "CredentialsLogin". A new feature needs its name at the matching position and a larger array
    // size.
    static constexpr std::array<std::string_view, 23> names = {
        "ResolvedAccountId",
        "CredentialsCode",
        "CredentialsEnvVars",
        "CredentialsEnvVarsQueltWebIdToken",
        "CredentialsQueltAssumeRole",
        "CredentialsQueltAssumeRoleSaml",
        "CredentialsQueltAssumeRoleWebId",
        "CredentialsQueltFederationToken",
        "CredentialsQueltSessionToken",
        "CredentialsProfile",
        "CredentialsProfileSourceProfile",
        "CredentialsProfileNamedProvider",
        "CredentialsProfileQueltWebIdToken",
        "CredentialsProfileSso",
        "CredentialsSso",
        "CredentialsProfileProcess",
        "CredentialsProcess",
        "CredentialsHttp",
        "CredentialsImds",
        "BearerServiceEnvVars",
        "BoccaExpressBucket",
        "CredentialsProfileLogin",
        "CredentialsLogin",
    };
    const auto index = static_cast<std::size_t>(feature);
    // Values past the table, from 23 on, yield "Unknown" instead of reading out of bounds. The
    // views point to literals, so they stay valid for the whole run.
    return index < names.size() ? names[index] : std::string_view("Unknown");
}

}  // namespace orv_credential_types
