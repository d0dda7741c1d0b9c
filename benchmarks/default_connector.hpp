// The default HTTP client's connector for the default settings (a 3.1 s connect time-out), as the
// SDK's clients get it. Make it inside the coroutine that uses it, so that its pooled connections
// go before the io_context they belong to.
#pragma once

#include <chrono>

#include "../orv-kestro-runtime-api/tests/runtime_components_fixture.hpp"
#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_http_client/client/caching.hpp"
#include "orv_kestro_runtime/client/dns.hpp"

namespace bench {

namespace detail {
inline orv_kestro_runtime_api::client::http_client::SharedHttpClient default_client() {
    namespace api = orv_kestro_runtime_api;
    return orv_kestro_http_client::client::caching::new_default_http_client(
        4, api::client::dns::SharedDnsResolver(orv_kestro_runtime::client::dns::BlockingDnsResolver()));
}
inline orv_kestro_runtime_api::client::http_client::HttpConnectorSettings default_settings() {
    orv_kestro_runtime_api::client::http_client::HttpConnectorSettings settings;
    settings.connect_timeout = std::chrono::milliseconds(3100);
    return settings;
}
}  // namespace detail

// The connector keeps what it was made from; it lives as long as this object and is not moved.
struct DefaultConnector {
    DefaultConnector()
        : client(detail::default_client()),
          fixture(testing_fixture::components(
              [](auto& b) { b.set_sleep_impl(orv_kestro_async::sleep::default_async_sleep()); })),
          connector(client.http_connector(detail::default_settings(), fixture.components)) {}
    DefaultConnector(const DefaultConnector&) = delete;
    DefaultConnector& operator=(const DefaultConnector&) = delete;

    orv_kestro_runtime_api::client::http_client::SharedHttpClient client;
    testing_fixture::Fixture fixture;
    orv_kestro_runtime_api::client::http_client::SharedHttpConnector connector;
};

}  // namespace bench
