// Credentials as the identity a request signer receives.
#pragma once

#include "orv_credential_types/credentials.hpp"
#include "orv_kestro_runtime_api/client/identity.hpp"

namespace orv_credential_types {

/// The name of the layer, carried as an identity property, through which the auth step passes the
/// credential features (and ResolvedAccountId) on to the request's configuration bag.
inline constexpr std::string_view kFeatureLayerName = "IdentityResolutionFeatureIdTracking";

/// An identity whose data is (a shared copy of) the credentials and whose expiration is their
/// expiry; with the account id as an `AccountId` property and, when the credentials carry features
/// or an account id, a frozen feature layer property.
orv_kestro_runtime_api::client::identity::Identity into_identity(const Credentials& credentials);

}  // namespace orv_credential_types
