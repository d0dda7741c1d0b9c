// The Adapter: the connector's HttpConnector. One call converts the SDK request, adds the proxy's
// Basic credentials to plain "http" requests, arranges the connection capture, sends under the
// read time-out and converts the response (or classifies the failure).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "http1.hpp"
#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_http_client/client/proxy.hpp"
#include "orv_kestro_runtime_api/client/http_client.hpp"

namespace orv_kestro_http_client::client::adapter {

class Adapter final : public orv_kestro_runtime_api::client::http_client::HttpConnector {
public:
    using Limit = std::pair<orv_kestro_async::sleep::SharedAsyncSleep, std::chrono::nanoseconds>;
    Adapter(http1::Client client, std::optional<Limit> read_timeout,
            std::shared_ptr<const proxy::ProxyMatcher> proxy_matcher)
        : client_(std::move(client)),
          read_timeout_(std::move(read_timeout)),
          proxy_matcher_(std::move(proxy_matcher)) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    boost::asio::awaitable<orv_kestro_runtime_api::client::http_client::ConnectorResult> call(
        orv_kestro_runtime_api::http::Request request) const override;

    const http1::Client& client() const noexcept { return client_; }
    const std::optional<Limit>& read_timeout() const noexcept { return read_timeout_; }
    const proxy::ProxyMatcher* proxy_matcher() const noexcept { return proxy_matcher_.get(); }

private:
    http1::Client client_;
    std::optional<Limit> read_timeout_;
    std::shared_ptr<const proxy::ProxyMatcher> proxy_matcher_;
};

/// Sends a converted request on `client` (within `read_timeout` when given), offering the
/// connection's metadata to a capturing extension of the request. The transport's error comes back
/// as it is: each stack classifies it by its own rules.
boost::asio::awaitable<
    std::expected<orv_kestro_runtime_api::http::NativeResponse, orv_kestro_types::BoxError>>
send_native(http1::Client client, std::optional<Adapter::Limit> read_timeout,
            orv_kestro_runtime_api::http::NativeRequest native);

}  // namespace orv_kestro_http_client::client::adapter
