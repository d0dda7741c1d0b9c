/*
 * Turns the answer of a held provider into an identity result. Each resolve_identity hands its
 * inner_ pointer to a coroutine, which awaits the provider and then boxes the error or builds the
 * identity. Credentials go through into_identity, while a token is put into the Identity directly
 * with its own expiration.
 */
#include "orv_credential_types/shared_provider.hpp"

#include "orv_credential_types/credentials_identity.hpp"

namespace orv_credential_types {

using orv_kestro_runtime_api::client::identity::Identity;
using orv_kestro_runtime_api::client::identity::IdentityResult;

namespace {

// The coroutines hold their own reference to the provider, so the answer may outlive the handle.
boost::asio::awaitable<IdentityResult> credentials_identity(
    std::shared_ptr<const ProvideCredentials> provider) {
    CredentialsResult result = co_await provider->provide_credentials().get();
    // The error is boxed under its own type, so a caller can downcast it back to CredentialsError
    // and read its kind.
    if (!result) co_return std::unexpected(std::make_unique<CredentialsError>(std::move(result.error())));
    co_return into_identity(*result);
}

boost::asio::awaitable<IdentityResult> token_identity(std::shared_ptr<const ProvideToken> provider) {
    TokenResult result = co_await provider->provide_token().get();
    if (!result) co_return std::unexpected(std::make_unique<TokenError>(std::move(result.error())));
    // Read before the token is moved out: within one call the order of arguments is unspecified,
    // so the expiration could be read from a moved-from token.
    const auto expiration = result->expiration();
    co_return Identity(*std::move(result), expiration);
}

}  // namespace

void SharedCredentialsProvider::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_tuple("SharedCredentialsProvider").field(*inner_).field(partition_).finish();
}

boost::asio::awaitable<IdentityResult> SharedCredentialsProvider::resolve_identity(
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents&,
    const orv_kestro_runtime_api::client::ConfigBag&) const {
    // The pointer is copied into the coroutine at this call, before the lazy awaitable first runs.
    return credentials_identity(inner_);
}

void SharedTokenProvider::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_tuple("SharedTokenProvider").field(*inner_).field(partition_).finish();
}

boost::asio::awaitable<IdentityResult> SharedTokenProvider::resolve_identity(
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents&,
    const orv_kestro_runtime_api::client::ConfigBag&) const {
    return token_identity(inner_);
}

}  // namespace orv_credential_types
