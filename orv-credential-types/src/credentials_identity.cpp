/*
 * Turns credentials into an identity through the identity builder, attaching expiry, account id
 * and feature layer before the data.
 */
#include "orv_credential_types/credentials_identity.hpp"

#include "orv_kestro_types/config_bag.hpp"

namespace orv_credential_types {

using orv_kestro_runtime_api::client::identity::AccountId;
using orv_kestro_runtime_api::client::identity::Identity;

Identity into_identity(const Credentials& credentials) {
    auto builder = Identity::builder();
    const auto account_id = credentials.account_id();
    if (account_id) builder.set_property(AccountId{std::string(*account_id)});
    builder.set_expiration(credentials.expiry());

    const auto* features = credentials.credential_features();
    // An account id alone is enough to create the layer. Features come first and ResolvedAccountId
    // last, so two features plus an account id append three entries.
    if (features != nullptr || account_id) {
        orv_kestro_types::config_bag::Layer layer{std::string(kFeatureLayerName)};
        if (features != nullptr) {
            for (const CredentialFeature feature : *features) layer.append(feature);
        }
        if (account_id) layer.append(CredentialFeature::ResolvedAccountId);
        builder.set_property(std::move(layer).freeze());
    }

    builder.set_data(credentials);
    auto identity = std::move(builder).build();
    // The data was set just above, so a failed build means a broken assumption and not bad input.
    if (!identity) orv_kestro_types::fatal("set required fields");
    return *std::move(identity);
}

}  // namespace orv_credential_types
