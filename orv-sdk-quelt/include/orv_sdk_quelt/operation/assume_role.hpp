// AssumeRole: temporary credentials for a role, signed with the caller's credentials.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_runtime_api/client/ser_de.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_types/body.hpp"
#include "orv_kestro_types/error_metadata.hpp"
#include "orv_kestro_types/wiping_text.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_sdk_quelt/config.hpp"
#include "orv_sdk_quelt/error.hpp"
#include "orv_sdk_quelt/types.hpp"
#include "orv_types/sdk_config.hpp"

namespace orv_sdk_quelt::client {
using Handle = orv_sdk_keyvorav2::client_template::ClientHandle<config::Config>;
}

namespace orv_sdk_quelt::operation::assume_role {

using error::AssumeRoleError;
using AssumeRoleSdkError =
    orv_kestro_runtime_api::client::result::ServiceCallError<AssumeRoleError,
                                                             orv_kestro_runtime_api::http::Response>;

struct AssumeRoleInput {
    std::optional<std::string> role_arn;
    std::optional<std::string> role_session_name;
    std::optional<std::vector<types::PolicyDescriptorType>> policy_arns;
    std::optional<std::string> policy;
    std::optional<std::int32_t> duration_seconds;
    std::optional<std::vector<types::Tag>> tags;
    std::optional<std::vector<std::string>> transitive_tag_keys;
    std::optional<std::string> external_id;
    std::optional<std::string> serial_number;
    std::optional<orv_kestro_types::WipingText> token_code;
    std::optional<std::string> source_identity;
    std::optional<std::vector<types::ProvidedContext>> provided_contexts;

    /// `token_code` prints "*** Sensitive Data Redacted ***".
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// The form body: "Action=AssumeRole&Version=2011-06-15" and the members that are set.
std::expected<orv_kestro_types::SdkBody, orv_kestro_types::SerializationError> write_assume_role_body(
    const AssumeRoleInput& input);

class AssumeRoleRequestSerializer final : public orv_kestro_runtime_api::client::ser_de::SerializeRequest {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("AssumeRoleRequestSerializer");
    }
    std::expected<orv_kestro_runtime_api::http::Request, orv_kestro_types::BoxError> serialize_input(
        orv_kestro_runtime_api::client::ser_de::Input input,
        orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

struct AssumeRoleOutput {
    std::optional<types::Credentials> credentials;
    std::optional<types::AssumedRoleUser> assumed_role_user;
    std::optional<std::int32_t> packed_policy_size;
    std::optional<std::string> source_identity;
    std::optional<std::string> _request_id;

    /// `credentials` prints "*** Sensitive Data Redacted ***", present or not.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// A success reply; anything unreadable is Unhandled with the XML reader's error as source.
std::expected<AssumeRoleOutput, AssumeRoleError> read_assume_role_output(
    std::uint16_t status, const orv_kestro_runtime_api::http::Headers& headers, std::string_view body);
/// Any other reply: never fails.
AssumeRoleError read_assume_role_error(std::uint16_t status,
                                       const orv_kestro_runtime_api::http::Headers& headers,
                                       std::string_view body);

class AssumeRoleResponseDeserializer final
    : public orv_kestro_runtime_api::client::ser_de::DeserializeResponse {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("AssumeRoleResponseDeserializer");
    }
    orv_kestro_runtime_api::client::ser_de::OutputOrError deserialize_nonstreaming(
        const orv_kestro_runtime_api::http::Response& response) const override;
};

/// Stores the endpoint parameters (region, switches, explicit endpoint) from the bag.
class AssumeRoleEndpointParamsInterceptor final
    : public orv_kestro_runtime_api::client::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("AssumeRoleEndpointParamsInterceptor");
    }
    std::string_view name() const override { return "AssumeRoleEndpointParamsInterceptor"; }
    orv_kestro_runtime_api::client::Fallible read_before_execution(
        const orv_kestro_runtime_api::client::interceptors::BeforeSerializationView& context,
        orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

/// The operation, and its runtime plugin: serializers, auth parameters, the sensitive-output mark,
/// metadata and signing options; the stalled-stream and endpoint-parameter interceptors and three
/// classifiers.
class AssumeRole final : public orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugin {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("AssumeRole"); }
    orv_kestro_runtime_api::client::runtime_plugin::PluginOrder order() const override {
        return orv_kestro_runtime_api::client::runtime_plugin::PluginOrder::Overrides;
    }
    std::optional<orv_kestro_types::config_bag::FrozenLayer> config() const override;
    orv_kestro_runtime_api::client::runtime_plugin::BuilderRef runtime_components(
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder& current)
        const override;

    /// The call's plugins: the client's lists with this operation and, given an override, the
    /// override's own plugins and its ConfigOverrideRuntimePlugin as operation plugins.
    static orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugins operation_runtime_plugins(
        orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugins client_plugins,
        const config::Config& client_config, std::optional<config::Builder> config_override);
};

/// The fluent request: set the members, then send.
class AssumeRoleFluentBuilder {
public:
    explicit AssumeRoleFluentBuilder(std::shared_ptr<const client::Handle> handle)
        : handle_(std::move(handle)) {}

    AssumeRoleFluentBuilder role_arn(std::string value) && {
        input_.role_arn = std::move(value);
        return std::move(*this);
    }
    AssumeRoleFluentBuilder role_session_name(std::string value) && {
        input_.role_session_name = std::move(value);
        return std::move(*this);
    }
    /// Absent leaves the member unset.
    AssumeRoleFluentBuilder set_external_id(std::optional<std::string> value) && {
        input_.external_id = std::move(value);
        return std::move(*this);
    }
    /// Settings for this call only.
    AssumeRoleFluentBuilder config_override(config::Builder builder) && {
        config_override_ = std::move(builder);
        return std::move(*this);
    }
    const AssumeRoleInput& input() const noexcept { return input_; }

    /// Runs the operation. The awaitable owns the request, so the builder may go at once.
    boost::asio::awaitable<std::expected<AssumeRoleOutput, AssumeRoleSdkError>> send() && {
        return run(std::move(handle_), std::move(input_), std::move(config_override_));
    }

private:
    static boost::asio::awaitable<std::expected<AssumeRoleOutput, AssumeRoleSdkError>> run(
        std::shared_ptr<const client::Handle> handle, AssumeRoleInput input,
        std::optional<config::Builder> config_override);

    std::shared_ptr<const client::Handle> handle_;
    AssumeRoleInput input_;
    std::optional<config::Builder> config_override_;
};

}  // namespace orv_sdk_quelt::operation::assume_role
