// The instance-metadata client: one operation ("get" of a path) that every metadata request runs,
// with the session token of token.hpp, the endpoint from the builder, the environment or the
// profile (else the service's well-known address), tight time-outs and up to four attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_config/imds/client/error.hpp"
#include "orv_config/provider_config.hpp"
#include "orv_kestro_runtime_api/client/endpoint.hpp"
#include "orv_kestro_runtime_api/client/retries.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"

namespace orv_config::imds::client {

inline constexpr std::string_view kClientTarget = "orv_config::imds::client";

/// A metadata reply body. Its debug form never shows the text.
class SensitiveString {
public:
    explicit SensitiveString(std::string text) : text_(std::move(text)) {}
    const std::string& as_str() const noexcept { return text_; }
    std::string into_string() && noexcept { return std::move(text_); }
    /// SensitiveString("** redacted **")
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    std::string text_;
};

enum class EndpointMode { IpV4, IpV6 };
/// "IPv4" or "IPv6".
std::string_view text_of(EndpointMode mode) noexcept;
void debug_fmt(orv_kestro_types::debug::Formatter& f, EndpointMode mode);
/// "ipv4" / "ipv6" in any ASCII case, exactly four characters; anything else is refused with the
/// text unchanged.
std::expected<EndpointMode, error::InvalidEndpointMode> parse_endpoint_mode(std::string_view text);

/// Where the endpoint comes from: an explicit URI, or the environment and profile of a provider
/// configuration.
struct EndpointSource {
    std::optional<std::string> explicit_uri;
    std::optional<provider_config::ProviderConfig> config;
};

/// Decides the service's base URL afresh for every request.
class ImdsEndpointResolver final : public orv_kestro_runtime_api::client::endpoint::ResolveEndpoint {
public:
    ImdsEndpointResolver(std::shared_ptr<const EndpointSource> source,
                         std::optional<EndpointMode> mode_override)
        : source_(std::move(source)), mode_override_(mode_override) {}

    /// ImdsEndpointResolver { endpoint_source: .., mode_override: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    /// The parameters are not looked at. Fails with a boxed BuildError.
    boost::asio::awaitable<std::expected<orv_kestro_types::Endpoint, orv_kestro_types::BoxError>>
    resolve_endpoint(
        const orv_kestro_runtime_api::client::endpoint::EndpointResolverParams& params) const override;

    /// The resolution itself, with its own error type.
    boost::asio::awaitable<std::expected<orv_kestro_types::Endpoint, error::BuildError>> resolve() const;

private:
    std::shared_ptr<const EndpointSource> source_;
    std::optional<EndpointMode> mode_override_;
};

/// Retries a reply with status 500..=599 or 401 as a server error; an attempt without a reply only
/// when `retry_connect_timeouts` is set.
class ImdsResponseRetryClassifier final : public orv_kestro_runtime_api::client::retries::ClassifyRetry {
public:
    explicit ImdsResponseRetryClassifier(bool retry_connect_timeouts = false)
        : retry_connect_timeouts_(retry_connect_timeouts) {}
    /// ImdsResponseRetryClassifier { retry_connect_timeouts: false }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    orv_kestro_runtime_api::client::retries::RetryAction classify_retry(
        const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext& ctx) const override;
    std::string_view name() const override { return "ImdsResponseRetryClassifier"; }
    orv_kestro_runtime_api::client::retries::RetryClassifierPriority priority() const override {
        return orv_kestro_runtime_api::client::retries::RetryClassifierPriority::custom(0);
    }

private:
    bool retry_connect_timeouts_;
};

/// What every request of one client shares (the metadata requests and the token request): a
/// frozen layer and a components builder, both named "ImdsCommonRuntimePlugin".
class ImdsCommonRuntimePlugin final : public orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugin {
public:
    ImdsCommonRuntimePlugin(
        orv_kestro_types::config_bag::FrozenLayer config,
        orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder components)
        : config_(std::move(config)), components_(std::move(components)) {}
    /// ImdsCommonRuntimePlugin { config: .., components: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::optional<orv_kestro_types::config_bag::FrozenLayer> config() const override { return config_; }
    orv_kestro_runtime_api::client::runtime_plugin::BuilderRef runtime_components(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder&) const override {
        return components_;
    }

private:
    orv_kestro_types::config_bag::FrozenLayer config_;
    orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder components_;
};

/// The instance-metadata client. Copies share the operation and the session-token cache.
class Client {
public:
    class Builder {
    public:
        Builder&& configure(const provider_config::ProviderConfig& config) && {
            config_ = config.clone();
            return std::move(*this);
        }
        /// An explicit endpoint: an absolute http or https URI with a host (checked per request).
        Builder&& endpoint(std::string uri) && {
            endpoint_ = std::move(uri);
            return std::move(*this);
        }
        Builder&& endpoint_mode(EndpointMode mode) && {
            mode_override_ = mode;
            return std::move(*this);
        }
        Builder&& max_attempts(std::uint32_t attempts) && {
            max_attempts_ = attempts;
            return std::move(*this);
        }
        Builder&& token_ttl(std::chrono::nanoseconds ttl) && {
            token_ttl_ = ttl;
            return std::move(*this);
        }
        Builder&& connect_timeout(std::chrono::nanoseconds d) && {
            connect_timeout_ = d;
            return std::move(*this);
        }
        Builder&& read_timeout(std::chrono::nanoseconds d) && {
            read_timeout_ = d;
            return std::move(*this);
        }
        Builder&& operation_attempt_timeout(std::chrono::nanoseconds d) && {
            operation_attempt_timeout_ = d;
            return std::move(*this);
        }
        Builder&& operation_timeout(std::chrono::nanoseconds d) && {
            operation_timeout_ = d;
            return std::move(*this);
        }
        Builder&& retry_classifier(orv_kestro_runtime_api::client::retries::SharedRetryClassifier c) && {
            retry_classifier_ = std::move(c);
            return std::move(*this);
        }
        /// Never fails and does no I/O: a bad endpoint or mode fails the request that meets it.
        Client build() &&;

    private:
        std::optional<provider_config::ProviderConfig> config_;
        std::optional<std::string> endpoint_;
        std::optional<EndpointMode> mode_override_;
        std::optional<std::uint32_t> max_attempts_;
        std::optional<std::chrono::nanoseconds> token_ttl_;
        std::optional<std::chrono::nanoseconds> connect_timeout_;
        std::optional<std::chrono::nanoseconds> read_timeout_;
        std::optional<std::chrono::nanoseconds> operation_attempt_timeout_;
        std::optional<std::chrono::nanoseconds> operation_timeout_;
        std::optional<orv_kestro_runtime_api::client::retries::SharedRetryClassifier> retry_classifier_;
    };

    static Builder builder() { return Builder(); }

    /// GET of `path` with the session token: the reply text of a 2xx reply, else the failure.
    boost::asio::awaitable<std::expected<SensitiveString, error::ImdsError>> get(std::string path) const;

    /// Client { operation: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

    struct Inner;

private:
    explicit Client(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<const Inner> inner_;
};

}  // namespace orv_config::imds::client
