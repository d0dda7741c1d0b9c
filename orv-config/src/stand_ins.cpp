// Providers whose real implementations are not part of this build: each answers not loaded.
#include "orv_config/sso/credentials.hpp"

namespace orv_config {

using orv_credential_types::CredentialsError;
using orv_credential_types::ProvideCredentialsFuture;

namespace {

ProvideCredentialsFuture unavailable(std::string_view what) {
    return ProvideCredentialsFuture::ready(
        std::unexpected(CredentialsError::not_loaded(std::string(what) + " is not available in this build")));
}

}  // namespace

ProvideCredentialsFuture sso::credentials::SsoCredentialsProvider::provide_credentials() const {
    return unavailable("the single sign-on credentials provider");
}

}  // namespace orv_config
