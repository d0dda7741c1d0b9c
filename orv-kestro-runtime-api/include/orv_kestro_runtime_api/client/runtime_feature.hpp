// Runtime features an operation used (waiters, paginators, retry modes, checksums, metrics),
// recorded in the configuration bag as a list; the user agent reports them as business metrics.
#pragma once

#include <cstdint>
#include <string_view>

#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_runtime_api::client::runtime_feature {

enum class RuntimeFeature : std::uint8_t {
    Waiter,
    Paginator,
    GzipRequestCompression,
    ProtocolRpcV2Cbor,
    RetryModeStandard,
    RetryModeAdaptive,
    FlexibleChecksumsReqCrc32,
    FlexibleChecksumsReqCrc32c,
    FlexibleChecksumsReqCrc64,
    FlexibleChecksumsReqSha1,
    FlexibleChecksumsReqSha256,
    FlexibleChecksumsReqWhenSupported,
    FlexibleChecksumsReqWhenRequired,
    FlexibleChecksumsResWhenSupported,
    FlexibleChecksumsResWhenRequired,
    ObservabilityOtelMetrics,
};

/// The feature's name, which is also its debug form and the name of its business metric.
constexpr std::string_view name(RuntimeFeature feature) noexcept {
    constexpr std::string_view kNames[] = {
        "Waiter",
        "Paginator",
        "GzipRequestCompression",
        "ProtocolRpcV2Cbor",
        "RetryModeStandard",
        "RetryModeAdaptive",
        "FlexibleChecksumsReqCrc32",
        "FlexibleChecksumsReqCrc32c",
        "FlexibleChecksumsReqCrc64",
        "FlexibleChecksumsReqSha1",
        "FlexibleChecksumsReqSha256",
        "FlexibleChecksumsReqWhenSupported",
        "FlexibleChecksumsReqWhenRequired",
        "FlexibleChecksumsResWhenSupported",
        "FlexibleChecksumsResWhenRequired",
        "ObservabilityOtelMetrics",
    };
    return kNames[static_cast<std::size_t>(feature)];
}

inline void debug_fmt(orv_kestro_types::debug::Formatter& f, RuntimeFeature feature) {
    f.write_str(name(feature));
}

}  // namespace orv_kestro_runtime_api::client::runtime_feature

template <>
struct orv_kestro_types::config_bag::Storable<
    orv_kestro_runtime_api::client::runtime_feature::RuntimeFeature> {
    using Storer = StoreAppend;
};
