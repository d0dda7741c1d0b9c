// Credentials from an HTTP endpoint that answers with the JSON credentials document: one small
// operation ("HttpCredentialProvider" / "LoadCredentials") through the orchestrator, unsigned, with
// connect and read time-outs of 2 s and 5 s, and up to 3 attempts when a sleep is available.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_config/provider_config.hpp"
#include "orv_credential_types/credentials.hpp"
#include "orv_kestro_runtime_api/client/retries.hpp"
#include "orv_kestro_runtime_api/http/headers.hpp"

namespace orv_config::http_credential_provider {

/// The operation's input: the authorization header value to send, if any.
struct HttpProviderAuth {
    std::optional<orv_kestro_runtime_api::http::HeaderValue> auth;

    /// HttpProviderAuth { auth: Some("** redacted **") } (never the value)
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

class HttpCredentialProvider {
public:
    class Builder {
    public:
        /// Keeps a copy of the configuration (its HTTP client and sleep are used).
        Builder configure(const provider_config::ProviderConfig& config) && {
            config_ = config.clone();
            return std::move(*this);
        }
        /// Sends this `host` header in place of the endpoint's authority: for an endpoint that is
        /// an address the host name was checked to resolve to.
        Builder host_header(std::string host) && {
            host_ = std::move(host);
            return std::move(*this);
        }
        /// `provider_name` (a program constant) names every credentials produced; `endpoint` is the
        /// scheme, authority and "/"; `path` the request target (path and query).
        HttpCredentialProvider build(std::string_view provider_name, std::string endpoint,
                                     std::string path) &&;

    private:
        std::optional<provider_config::ProviderConfig> config_;
        std::optional<std::string> host_;
    };

    static Builder builder() { return Builder(); }

    /// One run of the operation. A service answer that is not credentials keeps its own error
    /// (ProviderError for a non-2xx status or an error document, Unhandled for an unreadable
    /// document); any other failure is Unhandled around the orchestrator's error.
    boost::asio::awaitable<orv_credential_types::CredentialsResult> credentials(
        std::optional<orv_kestro_runtime_api::http::HeaderValue> auth) const;

    /// HttpCredentialProvider { operation: Operation { .. } }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

    struct Impl;

private:
    explicit HttpCredentialProvider(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

/// Retries (as a server error) a 2xx response whose body was not a readable credentials document.
class HttpCredentialRetryClassifier final : public orv_kestro_runtime_api::client::retries::ClassifyRetry {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("HttpCredentialRetryClassifier");
    }
    orv_kestro_runtime_api::client::retries::RetryAction classify_retry(
        const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext& ctx) const override;
    std::string_view name() const override { return "HttpCredentialRetryClassifier"; }
    orv_kestro_runtime_api::client::retries::RetryClassifierPriority priority() const override {
        return orv_kestro_runtime_api::client::retries::RetryClassifierPriority::custom(0);
    }
};

}  // namespace orv_config::http_credential_provider
