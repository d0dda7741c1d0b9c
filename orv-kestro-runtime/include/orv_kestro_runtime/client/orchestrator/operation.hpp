// One-off operations without a generated service client: a service and operation name, a
// serializer and a deserializer, optional endpoint, retry, time-out, no-auth, interceptors and
// plugins, built into an Operation whose plugins begin with the default plugins.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime/client/auth/no_auth.hpp"
#include "orv_kestro_runtime/client/defaults.hpp"
#include "orv_kestro_runtime/client/metrics.hpp"
#include "orv_kestro_runtime/client/orchestrator.hpp"
#include "orv_kestro_runtime/client/orchestrator/auth.hpp"
#include "orv_kestro_runtime/client/orchestrator/endpoints.hpp"
#include "orv_kestro_runtime/client/retries/strategy/standard.hpp"
#include "orv_kestro_runtime_api/client/ser_de.hpp"
#include "orv_kestro_runtime_api/client/static_auth_scheme_option_resolver.hpp"
#include "orv_kestro_types/timeout.hpp"

namespace orv_kestro_runtime::client::orchestrator::operation {

namespace api = orv_kestro_runtime_api::client;
namespace no_auth = ::orv_kestro_runtime::client::auth::no_auth;
using api::orchestrator::OrchestratorError;
using metrics::Metadata;
using orv_kestro_runtime_api::http::Request;
using orv_kestro_runtime_api::http::Response;
using orv_kestro_types::type_erasure::TypeErasedBox;
using orv_kestro_types::type_erasure::TypeErasedError;

// The typed shell around the type-erased run: I, O and E exist only at its edges. invoke boxes the
// input, the serializer wrapper in OperationBuilder unboxes it, the deserializer wrapper boxes the
// O or E, and invoke unboxes that again. Both sides must therefore agree on the same three types,
// which holds because build() passes its own I, O and E on.
template <class I, class O, class E>
class Operation {
public:
    using Result = std::expected<O, api::result::ServiceCallError<E, Response>>;

    /// Runs one input through the operation.
    boost::asio::awaitable<Result> invoke(I input) const {
        // The names go in as string views and the plugins by reference, so this Operation must
        // stay alive and unmoved until the awaited run has finished. Only the input is handed
        // over.
        auto out = co_await orchestrator::invoke(service_name_, operation_name_,
                                                 TypeErasedBox(std::move(input)), runtime_plugins_);
        // An E returned by the deserializer travels inside the erased error; the downcast puts it
        // back in its static type for the caller.
        if (!out)
            co_return std::unexpected(api::orchestrator::downcast_service_error<E>(std::move(out.error())));
        co_return api::orchestrator::downcast_output<O>(std::move(*out));
    }

    const std::string& service_name() const noexcept { return service_name_; }
    const std::string& operation_name() const noexcept { return operation_name_; }
    const RuntimePlugins& runtime_plugins() const noexcept { return runtime_plugins_; }

    /// Operation { service_name: .., operation_name: .., runtime_plugins: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Operation")
            .field("service_name", service_name_)
            .field("operation_name", operation_name_)
            .field("runtime_plugins", runtime_plugins_)
            .finish();
    }

private:
    // The constructor is private, so an Operation is first put together in
    // OperationBuilder::build().
    template <class, class, class>
    friend class OperationBuilder;
    // Service comes before operation here. Both are plain strings, so swapping them at a call
    // would still compile.
    Operation(RuntimePlugins plugins, std::string service, std::string operation)
        : runtime_plugins_(std::move(plugins)),
          service_name_(std::move(service)),
          operation_name_(std::move(operation)) {}

    RuntimePlugins runtime_plugins_;
    std::string service_name_;
    std::string operation_name_;
};

// Collects settings in two stores, a config layer and a set of runtime components, which build()
// turns into one static plugin. The setters work on rvalues and return a reference to the same
// builder, so calls chain on a temporary. A named builder needs std::move for each call, and a
// reference kept from a chain on a temporary dangles once the statement ends.
template <class I, class O, class E>
class OperationBuilder {
public:
    using Serializer = std::function<std::expected<Request, BoxError>(I)>;
    using Deserializer = std::function<std::expected<O, E>(const Response&)>;

    OperationBuilder() = default;

    OperationBuilder&& service_name(std::string name) && {
        service_name_ = std::move(name);
        return std::move(*this);
    }
    OperationBuilder&& operation_name(std::string name) && {
        operation_name_ = std::move(name);
        return std::move(*this);
    }

    /// Every request goes to `url`.
    OperationBuilder&& endpoint_url(std::string url) && {
        // The endpoint step attaches the identity to the parameters before it resolves, so an
        // operation without real parameters still supplies an empty set. StaticUriEndpointResolver
        // ignores them and returns its URL.
        config_.put(api::endpoint::EndpointResolverParams(Empty{}));
        runtime_components_.set_endpoint_resolver(
            api::endpoint::SharedEndpointResolver(endpoints::StaticUriEndpointResolver(std::move(url))));
        return std::move(*this);
    }
    // Changes only the strategy; a RetryConfig stored earlier by standard_retry stays in the
    // config layer.
    OperationBuilder&& no_retry() && {
        runtime_components_.set_retry_strategy(
            api::retries::SharedRetryStrategy(retries::strategy::NeverRetryStrategy()));
        return std::move(*this);
    }
    OperationBuilder&& standard_retry(const orv_kestro_types::RetryConfig& config) && {
        // The strategy below is built without arguments, so these settings are available to it
        // only through the config bag.
        config_.put(config);
        runtime_components_.set_retry_strategy(
            api::retries::SharedRetryStrategy(retries::strategy::StandardRetryStrategy()));
        return std::move(*this);
    }
    // Classifiers add up over calls. With two of them, a retry verdict from the first stands if
    // the second answers "no action", but gives way to any other verdict from the second.
    OperationBuilder&& retry_classifier(api::retries::SharedRetryClassifier classifier) && {
        runtime_components_.add_retry_classifier(std::move(classifier));
        return std::move(*this);
    }
    // A time-out also needs a sleep among the components: MaybeTimeoutConfig::from_config gives
    // neither when one of them is missing.
    OperationBuilder&& timeout_config(orv_kestro_types::timeout::TimeoutConfig config) && {
        config_.put(config);
        return std::move(*this);
    }
    /// The no-auth scheme and resolver, and an identity cache that caches nothing.
    OperationBuilder&& no_auth() && {
        // Auth selection needs every piece set here: the option resolver offers the scheme id, and
        // the candidate is passed over unless a scheme and an identity resolver are registered for
        // it. Offer and identity resolver must use the same id.
        config_.put(api::auth::AuthSchemeOptionResolverParams(Empty{}));
        runtime_components_.set_auth_scheme_option_resolver(api::auth::SharedAuthSchemeOptionResolver(
            api::auth::StaticAuthSchemeOptionResolver({no_auth::no_auth_scheme_id()})));
        runtime_components_.add_auth_scheme(api::auth::SharedAuthScheme(no_auth::NoAuthScheme()));
        runtime_components_.set_identity_cache(::orv_kestro_runtime::client::orchestrator::auth::no_cache());
        runtime_components_.add_identity_resolver(
            no_auth::no_auth_scheme_id(),
            api::identity::SharedIdentityResolver(no_auth::NoAuthIdentityResolver()));
        return std::move(*this);
    }
    OperationBuilder&& sleep_impl(orv_kestro_async::sleep::SharedAsyncSleep sleep) && {
        runtime_components_.set_sleep_impl(std::move(sleep));
        return std::move(*this);
    }
    OperationBuilder&& time_source(orv_kestro_async::time::SharedTimeSource ts) && {
        runtime_components_.set_time_source(std::move(ts));
        return std::move(*this);
    }
    OperationBuilder&& interceptor(api::interceptors::SharedInterceptor interceptor) && {
        runtime_components_.add_interceptor(std::move(interceptor));
        return std::move(*this);
    }
    // Kept apart from the builder's own settings and added after them in build(), wherever in the
    // chain this is called.
    OperationBuilder&& runtime_plugin(api::runtime_plugin::SharedRuntimePlugin plugin) && {
        runtime_plugins_.push_back(std::move(plugin));
        return std::move(*this);
    }
    OperationBuilder&& serializer(Serializer fn) && {
        config_.put(api::ser_de::SharedRequestSerializer(FnSerializer{std::move(fn)}));
        return std::move(*this);
    }
    OperationBuilder&& deserializer(Deserializer fn) && {
        config_.put(api::ser_de::SharedResponseDeserializer(FnDeserializer{std::move(fn)}));
        return std::move(*this);
    }

    // Consumes the builder, so call it once. Of the settings, only the two names are checked here,
    // and a missing one is fatal.
    Operation<I, O, E> build() && {
        if (!service_name_) orv_kestro_types::fatal("service_name required");
        if (!operation_name_) orv_kestro_types::fatal("operation_name required");
        // Metadata takes the operation name first, the reverse of Operation's constructor. The
        // names are copied here and for the default plugins because the last line moves them out.
        config_.put(Metadata{*operation_name_, *service_name_});
        RuntimePlugins plugins;
        for (auto& p : defaults::default_plugins({*service_name_, false, std::nullopt})) {
            plugins.add_client_plugin(std::move(p));
        }
        plugins.add_client_plugin(api::runtime_plugin::SharedRuntimePlugin(
            api::runtime_plugin::StaticRuntimePlugin()
                .with_config(std::move(config_).freeze())
                .with_runtime_components(std::move(runtime_components_))));
        // Plugins are added in the order defaults, builder settings, caller's plugins; the
        // caller's keep the order in which they were given.
        for (auto& p : runtime_plugins_) plugins.add_client_plugin(std::move(p));
        return Operation<I, O, E>(std::move(plugins), std::move(*service_name_), std::move(*operation_name_));
    }

private:
    struct Empty {
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("()"); }
    };
    struct FnSerializer final : api::ser_de::SerializeRequest {
        explicit FnSerializer(Serializer f) : fn(std::move(f)) {}
        Serializer fn;
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("FnSerializer"); }
        std::expected<Request, BoxError> serialize_input(TypeErasedBox input, ConfigBag&) const override {
            auto typed = std::move(input).template downcast<I>();
            if (!typed) orv_kestro_types::fatal("correct type");
            return fn(std::move(*typed));
        }
    };
    struct FnDeserializer final : api::ser_de::DeserializeResponse {
        explicit FnDeserializer(Deserializer f) : fn(std::move(f)) {}
        Deserializer fn;
        void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
            f.write_str("FnDeserializer");
        }
        // The callable is kept and called again for later attempts and runs, so any state it holds
        // is shared between them.
        api::interceptors::context::OutputOrError deserialize_nonstreaming(
            const Response& response) const override {
            auto out = fn(response);
            // Boxing the E as an operation error is what lets Operation::invoke recover it with
            // downcast_service_error.
            if (!out)
                return std::unexpected(OrchestratorError::operation(TypeErasedError(std::move(out.error()))));
            return TypeErasedBox(std::move(*out));
        }
    };

    api::runtime_components::RuntimeComponentsBuilder runtime_components_{"operation"};
    std::vector<api::runtime_plugin::SharedRuntimePlugin> runtime_plugins_;
    orv_kestro_types::config_bag::Layer config_{"operation"};
    // Optional so that build() can tell a name never set from an empty one; an empty string passes
    // its check.
    std::optional<std::string> service_name_;
    std::optional<std::string> operation_name_;
};

}  // namespace orv_kestro_runtime::client::orchestrator::operation
