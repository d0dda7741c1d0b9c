// The instance-metadata credentials provider: reads the instance's role name and then that role's
// credentials document from the metadata service. Two rules keep callers working while the service
// is unreachable or stale: a failed retrieval returns the last credentials retrieved, and
// credentials already expired when retrieved get a new expiry 600 to 900 seconds ahead.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "orv_config/imds/client.hpp"
#include "orv_config/provider_config.hpp"
#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/provider_error.hpp"

namespace orv_config::imds::credentials {

inline constexpr std::string_view kProfilePath = "/latest/meta-data/iam/security-credentials/";
inline constexpr std::string_view kProviderName = "IMDSv2";

/// A metadata request could not reach the service. Its source is the request's failure.
class ImdsCommunicationError final : public orv_kestro_types::ErrorBase<ImdsCommunicationError> {
public:
    explicit ImdsCommunicationError(orv_kestro_types::BoxError source) : source_(std::move(source)) {}
    std::string display() const override { return "could not communicate with IMDS"; }
    /// ImdsCommunicationError { source: .. }
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }

private:
    orv_kestro_types::BoxError source_;
};

/// 600 + d seconds, d drawn uniformly from 0..=300 by a wyrand generator seeded with `seed` (the
/// whole seconds since the epoch), so one second always gives the same extension.
std::chrono::seconds expiration_extension(std::uint64_t seed) noexcept;

/// Thread safety: distinct objects: safe. Shared objects: safe; the last retrieved credentials are
/// under a shared mutex, and the metadata client's token cache is an `ExpiringCache`. The builder
/// is a plain value (unsafe while one is changed).
class ImdsCredentialsProvider final : public orv_credential_types::ProvideCredentials {
public:
    class Builder {
    public:
        Builder configure(const provider_config::ProviderConfig& config) && {
            config_ = config.clone();
            return std::move(*this);
        }
        /// A client to use instead of building one.
        Builder imds_client(client::Client c) && {
            client_ = std::move(c);
            return std::move(*this);
        }
        /// The role name; the role-name request is then skipped.
        Builder profile(std::string role) && {
            profile_ = std::move(role);
            return std::move(*this);
        }
        /// What `fallback_credentials` and failed retrievals answer before the first success.
        Builder last_retrieved_credentials(orv_credential_types::Credentials credentials) && {
            last_ = std::move(credentials);
            return std::move(*this);
        }
        /// Reads nothing, contacts nothing.
        ImdsCredentialsProvider build() &&;

    private:
        std::optional<provider_config::ProviderConfig> config_;
        std::optional<client::Client> client_;
        std::optional<std::string> profile_;
        std::optional<orv_credential_types::Credentials> last_;
    };

    static Builder builder() { return Builder(); }

    /// The future's work carries the executor rule:
    /// Run the call in a coroutine whose executor never runs two of its handlers at once (a strand
    /// of its own, or an event loop one thread runs), and emit its cancellation there.
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    /// The credentials of the last successful retrieval, whatever their expiry; none before.
    std::optional<orv_credential_types::Credentials> fallback_credentials() const override;
    /// ImdsCredentialsProvider { client: .., env: .., profile: .., time_source: ..,
    /// last_retrieved_credentials: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;

    struct LastRetrieved {
        mutable std::shared_mutex lock;
        std::optional<orv_credential_types::Credentials> credentials;
    };

private:
    ImdsCredentialsProvider(client::Client c, orv_types::env::Env env, std::optional<std::string> profile,
                            orv_kestro_async::time::SharedTimeSource time_source,
                            std::shared_ptr<LastRetrieved> last)
        : client_(std::move(c)),
          env_(std::move(env)),
          profile_(std::move(profile)),
          time_source_(std::move(time_source)),
          last_retrieved_credentials_(std::move(last)) {}

    client::Client client_;
    orv_types::env::Env env_;
    std::optional<std::string> profile_;
    orv_kestro_async::time::SharedTimeSource time_source_;
    std::shared_ptr<LastRetrieved> last_retrieved_credentials_;
};

}  // namespace orv_config::imds::credentials
