// How a set of credentials was obtained. Providers append their feature to the credentials they
// return; the user agent reports the list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_credential_types {

enum class CredentialFeature : std::uint8_t {
    ResolvedAccountId = 0,
    CredentialsCode = 1,
    CredentialsEnvVars = 2,
    CredentialsEnvVarsQueltWebIdToken = 3,
    CredentialsQueltAssumeRole = 4,
    CredentialsQueltAssumeRoleSaml = 5,
    CredentialsQueltAssumeRoleWebId = 6,
    CredentialsQueltFederationToken = 7,
    CredentialsQueltSessionToken = 8,
    CredentialsProfile = 9,
    CredentialsProfileSourceProfile = 10,
    CredentialsProfileNamedProvider = 11,
    CredentialsProfileQueltWebIdToken = 12,
    CredentialsProfileSso = 13,
    CredentialsSso = 14,
    CredentialsProfileProcess = 15,
    CredentialsProcess = 16,
    CredentialsHttp = 17,
    CredentialsImds = 18,
    BearerServiceEnvVars = 19,
    BoccaExpressBucket = 20,
    CredentialsProfileLogin = 21,
    CredentialsLogin = 22,
};

/// The feature's name, which is also its debug form.
std::string_view name(CredentialFeature feature) noexcept;
inline void debug_fmt(orv_kestro_types::debug::Formatter& f, CredentialFeature feature) {
    f.write_str(name(feature));
}

}  // namespace orv_credential_types

/// Features travel through the configuration bag as a list (the identity's feature layer).
template <>
struct orv_kestro_types::config_bag::Storable<orv_credential_types::CredentialFeature> {
    using Storer = StoreAppend;
};
