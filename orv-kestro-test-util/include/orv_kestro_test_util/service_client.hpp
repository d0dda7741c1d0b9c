// Service clients under test: the replies' extra headers as a service would send them, the wiring
// every client test gives its builder (manual clock, instant sleep, scripted HTTP client), the
// components of one call, and the texts tests compare: a header of a seen request, a call's failure,
// the names of plugins and of retry classifiers.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_kestro_runtime_api/client/http_client.hpp"
#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/settings.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_test_util {

/// Adds the scripted headers to each response in turn (one list per response; none once used up).
class ReplyHeaders final : public orv_kestro_runtime_api::client::interceptors::Intercept {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    explicit ReplyHeaders(std::vector<Headers> h)
        : headers_(std::make_shared<std::deque<Headers>>(h.begin(), h.end())) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("ReplyHeaders"); }
    std::string_view name() const override { return "ReplyHeaders"; }
    orv_kestro_runtime_api::client::Fallible modify_before_deserialization(
        orv_kestro_runtime_api::client::interceptors::BeforeDeserializationViewMut& context,
        const orv_kestro_runtime_api::client::interceptors::RuntimeComponents&,
        orv_kestro_types::config_bag::ConfigBag&) const override {
        if (headers_->empty()) return {};
        for (const auto& [n, v] : headers_->front()) {
            if (!context.response_mut().headers().insert(n, v))
                return std::unexpected(orv_kestro_types::box_message("bad header"));
        }
        headers_->pop_front();
        return {};
    }

private:
    std::shared_ptr<std::deque<Headers>> headers_;
};

/// Wires a client builder for a test: the latest behaviour version, the scripted HTTP client, the
/// instant sleep and the manual clock's time; with reply headers, a plugin that adds them.
template <class Builder>
Builder& wire_test_client(Builder& b, orv_kestro_runtime_api::client::http_client::SharedHttpClient http,
                          const ManualClock& clock, const InstantSleep& sleep,
                          std::vector<ReplyHeaders::Headers> headers = {}) {
    namespace api = orv_kestro_runtime_api::client;
    b.set_behavior_version(orv_kestro_types::BehaviorVersion::latest());
    b.set_http_client(std::move(http));
    b.set_sleep_impl(sleep.async_sleep());
    b.set_time_source(clock.time_source());
    if (!headers.empty()) {
        api::runtime_components::RuntimeComponentsBuilder c("test");
        c.add_interceptor(api::interceptors::SharedInterceptor(ReplyHeaders(std::move(headers))));
        b.push_runtime_plugin(api::runtime_plugin::SharedRuntimePlugin(
            api::runtime_plugin::StaticRuntimePlugin().with_runtime_components(std::move(c))));
    }
    return b;
}

/// The value of the first header `name` of a seen request, or "<none>".
template <class Request>
std::string header_of(const Request& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return "<none>";
}

/// A call's outcome as tests compare it: "<ok>", "service: {display}" for the service's error, else
/// "other: {display chain}".
template <class Result>
std::string failure_text(const Result& r) {
    if (r) return "<ok>";
    if (const auto* service = r.error().as_service_error()) return "service: " + service->display();
    return "other: " + orv_kestro_types::display_chain(r.error());
}

/// The components of one call: the client's and then the operation's plugins applied to `bag`,
/// merged and built; else the text of the first failure.
inline std::expected<orv_kestro_runtime_api::client::runtime_components::RuntimeComponents, std::string>
call_components(const orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugins& plugins,
                orv_kestro_types::config_bag::ConfigBag& bag) {
    auto components = plugins.apply_client_configuration(bag);
    if (!components) return std::unexpected(components.error()->display());
    auto operation = plugins.apply_operation_configuration(bag);
    if (!operation) return std::unexpected(operation.error()->display());
    components->merge_from(*operation);
    auto built = std::move(*components).build();
    if (!built) return std::unexpected(built.error().display());
    return std::move(*built);
}

/// The retry classifiers' names, in the order they judge.
inline std::vector<std::string_view> classifier_names(
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components) {
    std::vector<std::string_view> names;
    for (const auto& c : components.retry_classifiers()) names.push_back(c.name());
    return names;
}

/// Each plugin's name as its debug form starts ("SharedRuntimePlugin(Name ..." gives "Name").
inline std::vector<std::string> plugin_names(
    const std::vector<orv_kestro_runtime_api::client::runtime_plugin::SharedRuntimePlugin>& plugins) {
    std::vector<std::string> names;
    for (const auto& p : plugins) {
        std::string text = orv_kestro_types::debug::to_string(p);
        text = text.substr(std::string_view("SharedRuntimePlugin(").size());
        names.push_back(text.substr(0, text.find_first_of(" ({)")));
    }
    return names;
}

}  // namespace orv_kestro_test_util
