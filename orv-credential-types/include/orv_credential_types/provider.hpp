// The credentials-provider and access-token-provider interfaces, their results (ready at once or
// later) and their shared handles. A shared handle also resolves identities for the orchestrator,
// under an identity-cache partition of its own.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "orv_credential_types/provider_error.hpp"
#include "orv_kestro_async/now_or_later.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_credential_types {

class Credentials;
class Token;

using CredentialsResult = std::expected<Credentials, CredentialsError>;
using TokenResult = std::expected<Token, TokenError>;
/// A provider's answer: ready at once, or an operation the caller awaits.
using ProvideCredentialsFuture = orv_kestro_async::future::NowOrLater<CredentialsResult>;
using ProvideTokenFuture = orv_kestro_async::future::NowOrLater<TokenResult>;

class ProvideCredentials {
public:
    virtual ~ProvideCredentials() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// The caller keeps the provider alive until the answer has been awaited.
    virtual ProvideCredentialsFuture provide_credentials() const = 0;
    /// Credentials to use when loading timed out; none unless the provider has some.
    virtual std::optional<Credentials> fallback_credentials() const;
};

class ProvideToken {
public:
    virtual ~ProvideToken() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual ProvideTokenFuture provide_token() const = 0;
};

}  // namespace orv_credential_types
