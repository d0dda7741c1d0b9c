// The legacy HTTP stack: the client the default plugins install for behaviour-version indexes 0 to
// 3. It differs from the current stack in a few rules: one process-wide HTTPS connector (TLS
// configuration and TCP settings) shared by every connector, no proxies, the classical key-exchange
// groups only, root certificate problems that end the process, and failures classified from the
// outermost error only.
// Thread safety: the same as the current stack's. A legacy client and its connectors are safe to
// share between calls on several threads (distinct objects: safe; shared objects: safe): its
// connector cache is under a shared mutex, the process-wide TLS configuration is built once
// (`std::call_once`) and shared; each connector call runs on its caller's executor, which never
// runs two of its handlers at once, and its cancellation is emitted there (see
// `client::connector::Connector`).
#pragma once

#include <optional>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_http_client/client/connector.hpp"
#include "orv_kestro_http_client/client/proxy.hpp"
#include "orv_kestro_http_client/client/tls/config.hpp"
#include "orv_kestro_runtime_api/client/http_client.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"

namespace orv_kestro_http_client::legacy {

using orv_kestro_runtime_api::client::http_client::HttpConnectorSettings;
using orv_kestro_runtime_api::client::http_client::SharedHttpClient;
using orv_kestro_runtime_api::client::result::ConnectorError;

/// The key-exchange groups a legacy client offers, in order: X25519, secp256r1, secp384r1.
inline constexpr std::array<std::uint16_t, 3> LEGACY_KX_GROUPS = {0x001D, 0x0017, 0x0018};

/// A legacy TLS client configuration over the roots the platform loader finds through `env`: the
/// seven allowed suites, the classical groups, TLS 1.3 and 1.2, no client certificate. Any loader
/// error ends the process with "could not load platform certs: [..]", a store left empty with "no
/// CA certificates found".
client::tls::SharedTlsClientConfig legacy_tls_client_config(const client::proxy::EnvLookup& env);

/// The process-wide configuration over the process environment, built on first use.
client::tls::SharedTlsClientConfig legacy_default_https_connector();

/// What a legacy connector is built from; unset values take the defaults.
struct LegacyConnectorBuilder {
    std::optional<client::connector::ClientBuilder> client_settings;
    std::optional<HttpConnectorSettings> connector_settings;
    std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep_impl;
};

/// A legacy connector over `tls`: every connection goes straight to the request's host.
client::connector::Connector build_legacy_connector(LegacyConnectorBuilder builder,
                                                    client::tls::SharedTlsClientConfig tls);

/// A new legacy client with an empty cache over `tls` (the process-wide configuration when null).
SharedHttpClient build_legacy_http_client(std::optional<client::connector::ClientBuilder> settings,
                                          client::tls::SharedTlsClientConfig tls = nullptr);

/// The default legacy client.
SharedHttpClient new_default_legacy_http_client();

/// A failed send as a ConnectorError, judging the machinery's error only when it is outermost.
ConnectorError classify_legacy_transport_error(orv_kestro_types::BoxError error);

}  // namespace orv_kestro_http_client::legacy
