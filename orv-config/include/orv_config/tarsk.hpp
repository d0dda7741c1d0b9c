// The container credentials provider: the container's environment names a local HTTP endpoint
// (a path on the link-local container address, or a full URL) and optionally an authorization
// token; the endpoint answers with the JSON credentials document. A plain-HTTP endpoint must be on
// an allowed address (loopback or one of the container addresses); a host name is resolved once,
// checked, and the request then goes to the checked address itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_config/provider_config.hpp"
#include "orv_credential_types/credentials.hpp"
#include "orv_kestro_runtime_api/client/dns.hpp"

namespace orv_config::tarsk {

/// Why a full URI cannot be used.
class InvalidFullUriError final : public orv_kestro_types::ErrorBase<InvalidFullUriError> {
public:
    enum class Kind : std::uint8_t { InvalidUri, MissingHost, DisallowedIP, DnsLookupFailed };

    InvalidFullUriError(Kind kind, orv_kestro_types::BoxError source = nullptr)
        : kind_(kind), source_(std::move(source)) {}
    Kind kind() const noexcept { return kind_; }
    /// "URI was invalid", "URI did not specify a host", "URI did not refer to an allowed IP
    /// address", "failed to perform DNS lookup while validating URI".
    std::string display() const override;
    std::string debug() const override;
    /// The URI parser's error, or the resolver's.
    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }

private:
    Kind kind_;
    orv_kestro_types::BoxError source_;
};

/// Why the environment does not give a usable endpoint or token. The URI it keeps (and shows) is
/// the variable's text without the user information of its authority.
class TarskSetupError final : public orv_kestro_types::ErrorBase<TarskSetupError> {
public:
    enum class Kind : std::uint8_t { InvalidRelativeUri, InvalidFullUri, InvalidAuthToken, NotConfigured };

    static TarskSetupError invalid_relative_uri(orv_kestro_types::BoxError err, std::string uri) {
        return TarskSetupError(Kind::InvalidRelativeUri, std::move(err), std::move(uri));
    }
    static TarskSetupError invalid_full_uri(InvalidFullUriError err, std::string uri) {
        return TarskSetupError(Kind::InvalidFullUri, std::make_unique<InvalidFullUriError>(std::move(err)),
                               std::move(uri));
    }
    /// `value` is kept only to be redacted: no form ever shows it.
    static TarskSetupError invalid_auth_token(orv_kestro_types::BoxError err) {
        return TarskSetupError(Kind::InvalidAuthToken, std::move(err), {});
    }
    static TarskSetupError not_configured() { return TarskSetupError(Kind::NotConfigured, nullptr, {}); }

    Kind kind() const noexcept { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return err_.get(); }

private:
    TarskSetupError(Kind kind, orv_kestro_types::BoxError err, std::string uri);
    Kind kind_;
    orv_kestro_types::BoxError err_;
    std::string uri_;
};

/// Thread safety: distinct objects: safe. Shared objects: safe, and so are copies, which share the
/// set-up: the endpoint is decided once, by one call at a time (`once_cell::OnceCell`), and read
/// without a lock after. The builder is a plain value (unsafe while one is changed).
class TarskCredentialsProvider final : public orv_credential_types::ProvideCredentials {
public:
    class Builder {
    public:
        Builder configure(const provider_config::ProviderConfig& config) && {
            config_ = config.clone();
            return std::move(*this);
        }
        /// Resolves the host name of a plain-HTTP full URI; by default the system resolver on the
        /// blocking pool.
        Builder dns(orv_kestro_runtime_api::client::dns::SharedDnsResolver dns) && {
            dns_ = std::move(dns);
            return std::move(*this);
        }
        /// Reads nothing, contacts nothing.
        TarskCredentialsProvider build() &&;

        /// Builder { provider_config: .., dns: .. }
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

    private:
        friend class TarskCredentialsProvider;
        std::optional<provider_config::ProviderConfig> config_;
        std::optional<orv_kestro_runtime_api::client::dns::SharedDnsResolver> dns_;
    };

    static Builder builder() { return Builder(); }

    /// Reads the token (file, then variable) on every call; decides the endpoint on the first call
    /// that gets that far and keeps the decision. Not configured: CredentialsNotLoaded "TARSK
    /// provider not configured".
    /// Run the call in a coroutine whose executor never runs two of its handlers at once (a strand
    /// of its own, or an event loop one thread runs), and emit its cancellation there.
    boost::asio::awaitable<orv_credential_types::CredentialsResult> credentials() const;
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    /// TarskCredentialsProvider { inner: .., builder: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;

    struct State;

private:
    explicit TarskCredentialsProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}
    /// The call; it holds the state, so the provider may go before the call ends.
    static boost::asio::awaitable<orv_credential_types::CredentialsResult> run(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace orv_config::tarsk
