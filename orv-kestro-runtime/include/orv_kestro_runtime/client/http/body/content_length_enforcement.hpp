// Content-length enforcement: a GET response that announces its length must deliver exactly that
// many body bytes; a body that ends short or runs long fails at its end with a ContentLengthError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_types/body.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_runtime::client::http::body::content_length_enforcement {

/// "Invalid Content-Length: Expected 100 bytes but 60 bytes were received"
class ContentLengthError final : public orv_kestro_types::ErrorBase<ContentLengthError> {
public:
    ContentLengthError(std::uint64_t expected, std::uint64_t received)
        : expected_(expected), received_(received) {}
    std::uint64_t expected() const noexcept { return expected_; }
    std::uint64_t received() const noexcept { return received_; }
    std::string display() const override;
    /// ContentLengthError { expected: 100, received: 60 }
    std::string debug() const override;

private:
    std::uint64_t expected_;
    std::uint64_t received_;
};

/// Wraps `body` so that its end is checked against `expected_length` (a rebuilt copy counts
/// from 0 again).
orv_kestro_types::SdkBody enforce_content_length(orv_kestro_types::SdkBody body,
                                                 std::uint64_t expected_length);

/// The value of a content-length header: an optional '+' then decimal digits, within 64 bits.
std::expected<std::uint64_t, orv_kestro_types::BoxError> parse_content_length(std::string_view value);

/// Marker in "interceptor_state": this run sent a GET request.
struct EnableContentLengthEnforcement {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.write_str("EnableContentLengthEnforcement");
    }
};

class EnforceContentLengthInterceptor final : public orv_kestro_runtime_api::client::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("EnforceContentLengthInterceptor");
    }
    std::string_view name() const override { return "EnforceContentLength"; }
    orv_kestro_runtime_api::client::Fallible read_before_transmit(
        const orv_kestro_runtime_api::client::interceptors::BeforeTransmitView& ctx,
        const orv_kestro_runtime_api::client::interceptors::RuntimeComponents& components,
        orv_kestro_types::config_bag::ConfigBag& cfg) const override;
    orv_kestro_runtime_api::client::Fallible modify_before_deserialization(
        orv_kestro_runtime_api::client::interceptors::BeforeDeserializationViewMut& ctx,
        const orv_kestro_runtime_api::client::interceptors::RuntimeComponents& components,
        orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

/// Order Overrides, no layer, components "EnforceContentLength" with the interceptor.
class EnforceContentLengthRuntimePlugin final
    : public orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugin {
public:
    EnforceContentLengthRuntimePlugin();
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("EnforceContentLengthRuntimePlugin");
    }
    orv_kestro_runtime_api::client::runtime_plugin::BuilderRef runtime_components(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder& current)
        const override;

private:
    std::shared_ptr<const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder>
        components_;
};

}  // namespace orv_kestro_runtime::client::http::body::content_length_enforcement
