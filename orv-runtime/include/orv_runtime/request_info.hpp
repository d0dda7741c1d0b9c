// The "vlr-sdk-request" header: the attempt number, the attempts allowed and, after a dated
// response, until when (in the service's clock) this attempt is waited for.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/http/headers.hpp"

namespace orv_runtime::request_info {

namespace api = orv_kestro_runtime_api;

class RequestInfoInterceptor final : public api::client::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("RequestInfoInterceptor");
    }
    std::string_view name() const override { return "RequestInfoInterceptor"; }
    api::client::Fallible modify_before_transmit(
        api::client::interceptors::BeforeTransmitViewMut& context,
        const api::client::interceptors::RuntimeComponents& components,
        api::client::ConfigBag& cfg) const override;
};

/// key=value pairs joined with "; ", checked as a header value.
std::expected<api::http::HeaderValue, api::http::HttpError> join_request_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs);
/// The text without its "-" and ":" characters.
std::string remove_date_separators(std::string_view text);

}  // namespace orv_runtime::request_info
