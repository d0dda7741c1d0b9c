// The configuration of a service client, the same for every service: a Builder filled from the
// shared SDK configuration (region, switches, the service's own endpoint URL lookup, retry and
// time-out settings, components), and the frozen Config it builds, with the service's API metadata
// and signing name. `Service` supplies the constants:
//   kServiceId ("Keyvora V2"), kApiServiceId, kApiVersion, kSigningName, kConfigLayerName,
//   kOverrideLayerName, and for client construction kRetryPartition and kMetricsScope.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orv_credential_types/shared_provider.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime/client/orchestrator/auth.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_runtime_api/client/stalled_stream_protection.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/retry_config.hpp"
#include "orv_kestro_types/settings.hpp"
#include "orv_kestro_types/timeout.hpp"
#include "orv_runtime/auth.hpp"
#include "orv_runtime/auth/sigv4.hpp"
#include "orv_runtime/user_agent.hpp"
#include "orv_types/endpoint_config.hpp"
#include "orv_types/region.hpp"
#include "orv_types/sdk_config.hpp"
#include "orv_types/service_config.hpp"

namespace orv_sdk_keyvorav2::client_template {

namespace api = orv_kestro_runtime_api::client;
using orv_kestro_types::config_bag::CloneableLayer;
using orv_kestro_types::config_bag::FrozenLayer;

// Gathers the settings of one service and turns them into what a client or a single call runs
// with. Values go into a typed config layer and objects such as the HTTP client, sleep and clock
// into a components builder; from() fills both from the shared configuration and the setters
// change them afterwards. The builder then ends in one of two ways: build() adds the service's
// constants and yields a frozen ServiceConfig, or ConfigOverrideRuntimePlugin takes the builder
// and freezes only what it holds. Both derive the signing region at that last step, from the
// region held by then.
template <class Service>
class ServiceConfig;

// Holds settings in four places: typed values in `config_`, components in `runtime_components_`,
// and the caller's plugins and the behaviour version in members of their own. A new setting has to
// go to the place its consumer reads. Nothing is checked here; a missing behaviour version, for
// instance, only ends the process when a client is constructed.
template <class Service>
class ServiceConfigBuilder {
public:
    ServiceConfigBuilder() = default;

    /// Takes over every setting the service uses from the shared configuration.
    static ServiceConfigBuilder from(const orv_types::sdk_config::SdkConfig& sdk) {
        // Starts from an empty builder, so the setters called below have no earlier values to
        // merge with or replace.
        ServiceConfigBuilder b;
        // The provider is registered as the identity resolver of the SigV4 scheme. Without one no
        // resolver is added, and the builder can still be given one through
        // set_credentials_provider().
        if (const auto& provider = sdk.credentials_provider()) {
            b.runtime_components_.add_identity_resolver(
                orv_runtime::auth::sigv4::scheme_id(),
                api::identity::SharedIdentityResolver(
                    std::make_shared<orv_credential_types::SharedCredentialsProvider>(*provider)));
        }
        b.set_region(sdk.region());
        // The flag is wrapped in its own type because the layer finds values by type; UseFips and
        // UseDualStack both wrap a switch and would otherwise be indistinguishable. An absent
        // switch is passed on as unset, not as false.
        b.config_.template put_or_unset<orv_types::endpoint_config::UseFips>(
            sdk.use_fips() ? std::optional(orv_types::endpoint_config::UseFips{*sdk.use_fips()})
                           : std::nullopt);
        b.config_.template put_or_unset<orv_types::endpoint_config::UseDualStack>(
            sdk.use_dual_stack()
                ? std::optional(orv_types::endpoint_config::UseDualStack{*sdk.use_dual_stack()})
                : std::nullopt);
        // Not a plain copy of the shared URL: a setting specific to this service may take its
        // place, see endpoint_url_from().
        b.set_endpoint_url(endpoint_url_from(sdk));
        // Stored only when present, so without a shared retry configuration the layer gets no
        // entry from here. The stalled-stream setting below is treated the same way.
        if (sdk.retry_config()) b.config_.put(*sdk.retry_config());
        // No time-outs are held at this point, so the shared ones are stored as they are.
        b.set_timeout_config(sdk.timeout_config());
        b.runtime_components_.set_sleep_impl(sdk.sleep_impl());
        if (sdk.http_client()) b.runtime_components_.set_http_client(*sdk.http_client());
        // May pass an empty value; build() then fills in the default clock.
        b.runtime_components_.set_time_source(sdk.time_source());
        b.behavior_version_ = sdk.behavior_version();
        if (sdk.auth_scheme_preference()) {
            b.config_.put(*sdk.auth_scheme_preference());
        } else {
            // Absence is recorded explicitly here, unlike for the retry configuration, which is
            // simply left out.
            b.config_.template mark_unset<api::auth::AuthSchemePreference>();
        }
        if (sdk.stalled_stream_protection_config()) b.config_.put(*sdk.stalled_stream_protection_config());
        if (sdk.identity_cache()) b.runtime_components_.set_identity_cache(*sdk.identity_cache());
        b.config_.template put_or_unset<orv_types::app_name::AppName>(sdk.app_name());
        return b;
    }

    // An empty region unsets the setting. The signing region is not touched here but derived when
    // the builder is finished, so it follows the last region set.
    ServiceConfigBuilder& set_region(std::optional<orv_types::region::Region> region) {
        config_.template put_or_unset<orv_types::region::Region>(std::move(region));
        return *this;
    }
    ServiceConfigBuilder& set_endpoint_url(std::optional<std::string> url) {
        config_.template put_or_unset<orv_types::endpoint_config::EndpointUrl>(
            url ? std::optional(orv_types::endpoint_config::EndpointUrl{std::move(*url)}) : std::nullopt);
        return *this;
    }
    /// Unset time-outs of `config` take the values held so far; nothing leaves the builder as is.
    ServiceConfigBuilder& set_timeout_config(std::optional<orv_kestro_types::timeout::TimeoutConfig> config) {
        // An empty argument is a no-op, so this setter cannot clear time-outs set earlier, unlike
        // set_region() and set_endpoint_url().
        if (!config) return *this;
        if (const auto* held = config_.template load<orv_kestro_types::timeout::TimeoutConfig>()) {
            // The new value wins and the held one only fills gaps. With a connect time-out of 3 s
            // and a read time-out of 5 s held, a call that sets only a read time-out of 1 s leaves
            // connect at 3 s and read at 1 s.
            auto fill = [](orv_kestro_types::timeout::TimeoutSetting& mine,
                           const orv_kestro_types::timeout::TimeoutSetting& theirs) {
                if (mine.is_unset()) mine = theirs;
            };
            fill(config->connect_timeout, held->connect_timeout);
            fill(config->read_timeout, held->read_timeout);
            fill(config->operation_timeout, held->operation_timeout);
            fill(config->operation_attempt_timeout, held->operation_attempt_timeout);
        }
        // Replaces the held entry as a whole, which is why the merge has to be complete before
        // this point. A time-out field added to the configuration needs its own fill() line, or
        // setting any other one would drop it.
        config_.put(*config);
        return *this;
    }
    // Replaces the whole retry configuration; there is no field-by-field merge as for time-outs.
    ServiceConfigBuilder& set_retry_config(orv_kestro_types::RetryConfig config) {
        config_.put(std::move(config));
        return *this;
    }
    ServiceConfigBuilder& set_behavior_version(std::optional<orv_kestro_types::BehaviorVersion> v) {
        behavior_version_ = v;
        return *this;
    }
    ServiceConfigBuilder& set_http_client(std::optional<api::http_client::SharedHttpClient> client) {
        runtime_components_.set_http_client(std::move(client));
        return *this;
    }
    ServiceConfigBuilder& set_sleep_impl(std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep) {
        runtime_components_.set_sleep_impl(std::move(sleep));
        return *this;
    }
    ServiceConfigBuilder& set_time_source(std::optional<orv_kestro_async::time::SharedTimeSource> ts) {
        runtime_components_.set_time_source(std::move(ts));
        return *this;
    }
    // Uses the same scheme id as from(), so the provider serves SigV4 signing.
    ServiceConfigBuilder& set_credentials_provider(orv_credential_types::SharedCredentialsProvider provider) {
        runtime_components_.add_identity_resolver(
            orv_runtime::auth::sigv4::scheme_id(),
            api::identity::SharedIdentityResolver(
                std::make_shared<orv_credential_types::SharedCredentialsProvider>(std::move(provider))));
        return *this;
    }
    // Plugins keep the order in which they are pushed, and client construction adds them in that
    // order after all of its own.
    ServiceConfigBuilder& push_runtime_plugin(api::runtime_plugin::SharedRuntimePlugin plugin) {
        runtime_plugins_.push_back(std::move(plugin));
        return *this;
    }

    /// Adds the service's constants (system clock when no time source, API metadata, signing
    /// name, a signing region for a set region) and freezes a copy of the settings.
    ServiceConfig<Service> build() && {
        // Ensures that every built configuration has a clock, whether the time source was never
        // set or was set to an empty value.
        if (!runtime_components_.time_source()) {
            runtime_components_.set_time_source(orv_kestro_async::time::default_time_source());
        }
        // These entries go into `config_` before it is copied, so that the frozen and the
        // cloneable layer both carry them. They also replace any value of the same type put in
        // through layer_mut().
        config_.put(
            orv_runtime::user_agent::ApiMetadata{std::string(Service::kApiServiceId), Service::kApiVersion});
        config_.put(orv_runtime::auth::SigningName{std::string(Service::kSigningName)});
        // A region "us-west-2" gives the signing region "us-west-2". Without a region no signing
        // region is stored.
        if (const auto* region = config_.template load<orv_types::region::Region>()) {
            config_.put(orv_runtime::auth::SigningRegion{std::string(region->name())});
        }
        // The copy has to be taken before `config_` is moved into the result. Only the copy gets
        // the service's layer name and is frozen; the original stays cloneable.
        orv_kestro_types::config_bag::Layer copy = config_.to_layer();
        copy.set_name(std::string(Service::kConfigLayerName));
        return ServiceConfig<Service>(std::move(copy).freeze(), std::move(config_),
                                      std::move(runtime_components_), std::move(runtime_plugins_),
                                      behavior_version_);
    }

    const CloneableLayer& layer() const noexcept { return config_; }
    // Gives direct access to the layer for settings without a setter; the override plugin also
    // uses it to add the signing region and to take the layer out.
    CloneableLayer& layer_mut() noexcept { return config_; }
    const api::runtime_components::RuntimeComponentsBuilder& runtime_components() const noexcept {
        return runtime_components_;
    }
    std::vector<api::runtime_plugin::SharedRuntimePlugin>& runtime_plugins() noexcept {
        return runtime_plugins_;
    }
    const std::optional<orv_kestro_types::BehaviorVersion>& behavior_version() const noexcept {
        return behavior_version_;
    }

private:
    // The shared URL when the program set it; else the service's own setting
    // (ORV_ENDPOINT_URL_<SERVICE>, ORV_ENDPOINT_URL, the profile's services section, its key);
    // else the shared URL.
    static std::optional<std::string> endpoint_url_from(const orv_types::sdk_config::SdkConfig& sdk) {
        // Has to come before the service lookup, otherwise an environment variable or profile
        // could displace a URL the program set in code.
        if (sdk.get_origin("endpoint_url").is_client_config()) return sdk.endpoint_url();
        if (const auto& loader = sdk.service_config()) {
            // A lookup that finds nothing does not end the search. If the shared URL came from
            // elsewhere than the program and the service has a setting of its own, the service's
            // value is returned; if it has none, the shared URL is, which may itself be empty.
            if (auto v = loader->load_config({Service::kServiceId, "endpoint_url", "ORV_ENDPOINT_URL"}))
                return v;
        }
        return sdk.endpoint_url();
    }

    api::runtime_components::RuntimeComponentsBuilder runtime_components_{"service config"};
    std::vector<api::runtime_plugin::SharedRuntimePlugin> runtime_plugins_;
    CloneableLayer config_{""};
    std::optional<orv_kestro_types::BehaviorVersion> behavior_version_;
};

// The finished configuration. Only the builder can construct one from parts, so each starts out
// with a time source, API metadata and a signing name. The behaviour version may still be empty,
// and client construction refuses that.
template <class Service>
class ServiceConfig {
public:
    const FrozenLayer& config() const noexcept { return config_; }
    const CloneableLayer& cloneable() const noexcept { return cloneable_; }
    const api::runtime_components::RuntimeComponentsBuilder& runtime_components() const noexcept {
        return runtime_components_;
    }
    const std::vector<api::runtime_plugin::SharedRuntimePlugin>& runtime_plugins() const noexcept {
        return runtime_plugins_;
    }
    // Moves the plugins out and leaves an empty list, so a second call returns nothing. Client
    // construction calls this on its own instance after copying the configuration, which keeps the
    // list in the copy stored in the handle.
    std::vector<api::runtime_plugin::SharedRuntimePlugin> take_runtime_plugins() {
        return std::exchange(runtime_plugins_, {});
    }
    const std::optional<orv_kestro_types::BehaviorVersion>& behavior_version() const noexcept {
        return behavior_version_;
    }
    /// Config { config: .., cloneable: .., runtime_components: .., runtime_plugins: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Config")
            .field("config", config_)
            .field("cloneable", cloneable_)
            .field("runtime_components", runtime_components_)
            .field("runtime_plugins", runtime_plugins_)
            .finish();
    }

private:
    friend class ServiceConfigBuilder<Service>;
    ServiceConfig(FrozenLayer config, CloneableLayer cloneable,
                  api::runtime_components::RuntimeComponentsBuilder components,
                  std::vector<api::runtime_plugin::SharedRuntimePlugin> plugins,
                  std::optional<orv_kestro_types::BehaviorVersion> behavior_version)
        : config_(std::move(config)),
          cloneable_(std::move(cloneable)),
          runtime_components_(std::move(components)),
          runtime_plugins_(std::move(plugins)),
          behavior_version_(behavior_version) {}

    // Holds the same settings as `cloneable_`, frozen under the service's layer name; this is the
    // one that client construction hands to the plugins.
    FrozenLayer config_;
    CloneableLayer cloneable_;
    api::runtime_components::RuntimeComponentsBuilder runtime_components_;
    std::vector<api::runtime_plugin::SharedRuntimePlugin> runtime_plugins_;
    std::optional<orv_kestro_types::BehaviorVersion> behavior_version_;
};

/// A per-call override: the override builder's settings (with a signing region for a set region)
/// in a layer above the client's, and its components.
template <class Service>
class ConfigOverrideRuntimePlugin final : public api::runtime_plugin::RuntimePlugin {
public:
    // Takes the builder by value because its layer is consumed. Unlike build(), it adds no default
    // clock, API metadata or signing name, so a call that overrides only the region does not bring
    // a new time source with it.
    explicit ConfigOverrideRuntimePlugin(ServiceConfigBuilder<Service> override_builder)
        : components_(override_builder.runtime_components()) {
        CloneableLayer& layer = override_builder.layer_mut();
        // An overridden region has to bring its signing region along, or the call would go to the
        // new region but still carry the client's signing region. This must happen before the
        // layer is moved out below.
        if (const auto* region = layer.template load<orv_types::region::Region>()) {
            layer.put(orv_runtime::auth::SigningRegion{std::string(region->name())});
        }
        orv_kestro_types::config_bag::Layer plain = std::move(layer).into_layer();
        plain.set_name(std::string(Service::kOverrideLayerName));
        config_ = std::move(plain).freeze();
    }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        // Dereferencing `config_` is valid because the constructor always fills it.
        f.debug_struct("ConfigOverrideRuntimePlugin")
            .field("config", *config_)
            .field("components", components_)
            .finish();
    }
    // Places the plugin in the Overrides group, so that its values can take precedence over the
    // client's own.
    api::runtime_plugin::PluginOrder order() const override {
        return api::runtime_plugin::PluginOrder::Overrides;
    }
    std::optional<FrozenLayer> config() const override { return config_; }
    // The components gathered so far are ignored; the answer was fixed at construction.
    api::runtime_plugin::BuilderRef runtime_components(
        const api::runtime_components::RuntimeComponentsBuilder&) const override {
        return components_;
    }

private:
    // Optional only to match the return type of config() and to be assigned in the constructor
    // body.
    std::optional<FrozenLayer> config_;
    api::runtime_components::RuntimeComponentsBuilder components_;
};

}  // namespace orv_sdk_keyvorav2::client_template
