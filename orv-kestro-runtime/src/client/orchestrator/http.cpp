/*
 * Traces requests and responses, hiding what a sensitive operation must not print, and reads a
 * response body fully into memory. Both log functions ask bodies_shown which form to use; it
 * checks the SensitiveOutput marker in the config bag first and looks at LOG_SENSITIVE_BODIES only
 * when the marker is there. The orchestrator calls read_body when the streaming deserializer gives
 * no result, and then log_response_body, so the response it logs already has its body in memory.
 */
#include "orv_kestro_runtime/client/orchestrator/http.hpp"

#include <algorithm>
#include <cctype>

#include "orv_kestro_types/body_stream.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::orchestrator::http {

namespace {

constexpr std::string_view kHttpTarget = "orv_kestro_runtime::client::orchestrator::http";

std::optional<std::string> process_env(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
    // The result is copied too, so callers hold no pointer into the environment.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    // The lengths are compared first because std::equal takes as many characters from b as a has,
    // and would run past the end of a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The request is traced under the orchestrator's target, as the other phases are.
constexpr std::string_view kTransmitTarget = "orv_kestro_runtime::client::orchestrator";
// request_text in endpoints.cpp spells out the same notice for error messages, so a change of
// wording here needs one there.
constexpr std::string_view kRedactedBody = "** REDACTED **. To print, set LOG_SENSITIVE_BODIES=true";

// False for an operation marked sensitive unless LOG_SENSITIVE_BODIES is "true" in any case; read on
// every call while the marker is set, whether or not the event is enabled.
bool bodies_shown(const orv_kestro_types::config_bag::ConfigBag& cfg, const EnvLookup& env) {
    if (cfg.load<SensitiveOutput>() == nullptr) return true;
    // A lookup passed by the caller replaces the process environment entirely; an empty EnvLookup
    // falls back to getenv. An unset variable yields no value and so keeps the body hidden.
    auto value = env ? env("LOG_SENSITIVE_BODIES") : process_env("LOG_SENSITIVE_BODIES");
    return value && equals_ignore_case(*value, "true");
}

}  // namespace

void log_transmitted_request(const orv_kestro_runtime_api::http::Request& request,
                             const orv_kestro_types::config_bag::ConfigBag& cfg, const EnvLookup& env) {
    if (bodies_shown(cfg, env)) {
        ORV_TRACE(kTransmitTarget, "transmitting request",
                  orv_kestro_types::tracing::field("request", request));
        return;
    }
    ORV_TRACE(
        kTransmitTarget, "transmitting request",
        orv_kestro_types::tracing::Field{"request", "Request { method: " + std::string(request.method()) +
                                                        ", uri: " + std::string(request.uri().as_string()) +
                                                        ", body: " + std::string(kRedactedBody) + " }"});
}

void log_response_body(const orv_kestro_runtime_api::http::Response& response,
                       const orv_kestro_types::config_bag::ConfigBag& cfg, const EnvLookup& env) {
    if (bodies_shown(cfg, env)) {
        ORV_TRACE(kHttpTarget, "read HTTP response body",
                  orv_kestro_types::tracing::field("response", response));
    } else {
        ORV_TRACE(kHttpTarget, "read HTTP response body",
                  orv_kestro_types::tracing::Field{"response", std::string(kRedactedBody)});
    }
}

boost::asio::awaitable<std::expected<void, orv_kestro_types::BoxError>> read_body(
    orv_kestro_runtime_api::http::Response& response) {
    // The body is taken out to be collected and is put back as plain bytes only on success. After
    // a failed read the response does not get it back, so the caller must use the error and not
    // try to deserialize.
    orv_kestro_types::SdkBody body = response.take_body();
    auto collected = co_await orv_kestro_types::collect(body);
    if (!collected) co_return std::unexpected(std::move(collected.error()));
    response.body() = orv_kestro_types::SdkBody::from_bytes(std::move(*collected).into_bytes());
    co_return std::expected<void, orv_kestro_types::BoxError>();
}

}  // namespace orv_kestro_runtime::client::orchestrator::http
