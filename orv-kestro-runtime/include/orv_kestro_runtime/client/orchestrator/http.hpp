// Reading and logging a response body before non-streaming deserialization.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_runtime::client::orchestrator::http {

/// Marker: the operation's output must not be logged (unless LOG_SENSITIVE_BODIES is "true").
struct SensitiveOutput {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("SensitiveOutput"); }
};

/// Reads an environment variable; the process environment unless a test substitutes it.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// Trace "read HTTP response body" with the response, or a redaction notice for sensitive output.
void log_response_body(const orv_kestro_runtime_api::http::Response& response,
                       const orv_kestro_types::config_bag::ConfigBag& cfg, const EnvLookup& env = {});

/// Trace "transmitting request" with the request; for sensitive output only its method and URI,
/// the body (which may carry a secret such as an identity token) shown as the redaction notice.
void log_transmitted_request(const orv_kestro_runtime_api::http::Request& request,
                             const orv_kestro_types::config_bag::ConfigBag& cfg, const EnvLookup& env = {});

/// Replaces the response body with an in-memory copy of all its data; on a read error the body
/// stays taken and the error is returned.
boost::asio::awaitable<std::expected<void, orv_kestro_types::BoxError>> read_body(
    orv_kestro_runtime_api::http::Response& response);

}  // namespace orv_kestro_runtime::client::orchestrator::http
