// The operation run: assemble the operation's configuration from its runtime plugins, serialize the
// input, then attempt (auth, endpoint, signing, transmit, deserialization) as long as the retry
// strategy asks for it, with the nineteen interceptor hooks at their points, under optional
// operation and attempt time-outs. The run ends with the output or one ServiceCallError.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_runtime/client/retries/request_attempts.hpp"
#include "orv_kestro_runtime_api/client/interceptors/orchestrator_context.hpp"
#include "orv_kestro_runtime_api/client/orchestrator_error.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_types/bytes.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/type_erasure.hpp"

namespace orv_kestro_runtime::client::orchestrator {

using orv_kestro_runtime_api::client::BoxError;
using orv_kestro_runtime_api::client::ConfigBag;
using orv_kestro_runtime_api::client::interceptors::context::Input;
using orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext;
using orv_kestro_runtime_api::client::interceptors::context::Output;
using orv_kestro_runtime_api::client::orchestrator::OrchestratorError;
using orv_kestro_runtime_api::client::orchestrator::SdkError;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponents;
using orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugins;

/// Where a run ends: at its end, or in each attempt just before the request would be transmitted.
enum class StopPoint : std::uint8_t { None, BeforeTransmit };

/// The number of the attempt being made (stored in "interceptor_state" before each attempt).
using retries::RequestAttempts;

/// Whether the request body is read into memory before the retry loop (so every retry can copy it).
class RequestBodyLoading {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    enum class Kind { NotNeeded, Requested, Loaded };
    static RequestBodyLoading not_needed() { return RequestBodyLoading(Kind::NotNeeded, {}); }
    static RequestBodyLoading requested() { return RequestBodyLoading(Kind::Requested, {}); }
    static RequestBodyLoading loaded(orv_kestro_types::Bytes bytes) {
        return RequestBodyLoading(Kind::Loaded, std::move(bytes));
    }
    Kind kind() const noexcept { return kind_; }
    const orv_kestro_types::Bytes* bytes() const noexcept {
        return kind_ == Kind::Loaded ? &bytes_ : nullptr;
    }
    /// NotNeeded, Requested, Loaded(..)
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    RequestBodyLoading(Kind kind, orv_kestro_types::Bytes bytes) : kind_(kind), bytes_(std::move(bytes)) {}
    Kind kind_;
    orv_kestro_types::Bytes bytes_;
};

// ---- time-outs --------------------------------------------------------------------------------

enum class TimeoutKind : std::uint8_t { Operation, OperationAttempt };
void debug_fmt(orv_kestro_types::debug::Formatter& f, TimeoutKind kind);

/// An elapsed time-out: "operation timeout (all attempts including retries) occurred after 10s".
class MaybeTimeoutError final : public orv_kestro_types::ErrorBase<MaybeTimeoutError> {
public:
    MaybeTimeoutError(TimeoutKind kind, std::chrono::nanoseconds duration)
        : kind_(kind), duration_(duration) {}
    TimeoutKind kind() const noexcept { return kind_; }
    std::chrono::nanoseconds duration() const noexcept { return duration_; }
    std::string display() const override;
    /// MaybeTimeoutError { kind: Operation, duration: 10s }
    std::string debug() const override;

private:
    TimeoutKind kind_;
    std::chrono::nanoseconds duration_;
};

/// The setting one time-out wrapper is made from: a sleep and a duration, or nothing.
struct MaybeTimeoutConfig {
    std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep_impl;
    std::optional<std::chrono::nanoseconds> timeout;
    TimeoutKind timeout_kind = TimeoutKind::Operation;

    /// From the bag's TimeoutConfig and the components' sleep; no sleep and no time-out when either
    /// is missing.
    static MaybeTimeoutConfig from_config(const RuntimeComponents& rc, const ConfigBag& cfg,
                                          TimeoutKind kind);
    /// MaybeTimeoutConfig { sleep_impl: .., timeout: Some(1s), timeout_kind: OperationAttempt }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

// ---- the run ----------------------------------------------------------------------------------

/// Builds the operation's bag layers and its validated components from the plugins; records
/// read_before_execution failures in the context.
std::expected<RuntimeComponents, BoxError> apply_configuration(OrchestratorContext& ctx, ConfigBag& cfg,
                                                               const RuntimePlugins& plugins);

/// Runs the operation. Returns the context when it records no error (holding the output, or after
/// a BeforeTransmit stop the signed request), else the envelope of the failure.
boost::asio::awaitable<std::expected<OrchestratorContext, SdkError>> invoke_with_stop_point(
    std::string_view service_name, std::string_view operation_name, Input input,
    const RuntimePlugins& plugins, StopPoint stop_point);

/// Runs the operation to its end and finalizes the context.
boost::asio::awaitable<std::expected<Output, SdkError>> invoke(std::string_view service_name,
                                                               std::string_view operation_name, Input input,
                                                               const RuntimePlugins& plugins);

/// The start of the text a run without an HTTP client fails with.
inline constexpr std::string_view kNoHttpClient =
    "No HTTP client was available to send this request. Enable the default HTTPS client of this SDK, or "
    "configure "
    "an HTTP client on the client's configuration (`http_client`).";

}  // namespace orv_kestro_runtime::client::orchestrator
