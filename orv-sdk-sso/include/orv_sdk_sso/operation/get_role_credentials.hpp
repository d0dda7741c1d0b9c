// GetRoleCredentials: the role's temporary credentials for a bearer token of the single sign-on
// portal. The input, the fluent builder a caller sends, the operation's runtime plugin, the request
// writer (an unsigned GET with the token in its own header), the reply and error readers and the
// endpoint-parameter interceptor.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_runtime_api/client/ser_de.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/error_metadata.hpp"
#include "orv_kestro_types/retry.hpp"
#include "orv_kestro_types/wiping_text.hpp"
#include "orv_sdk_keyvorav2/client_template/operation_error.hpp"
#include "orv_sdk_sso/config.hpp"
#include "orv_sdk_sso/types.hpp"

namespace orv_sdk_sso::client {
using Handle = orv_sdk_keyvorav2::client_template::ClientHandle<config::Config>;
}

namespace orv_sdk_sso::operation::get_role_credentials {

namespace api = orv_kestro_runtime_api::client;
using orv_kestro_types::BoxError;
using orv_kestro_types::error_metadata::ErrorMetadata;

inline constexpr std::string_view kOperationTarget = "orv_sdk_sso::operation::get_role_credentials";
inline constexpr std::string_view kBearerTokenHeader = "x-vlr-sso_bearer_token";

struct GetRoleCredentialsInput {
    std::optional<std::string> role_name;
    std::optional<std::string> account_id;
    std::optional<orv_kestro_types::WipingText> access_token;

    /// The token prints "*** Sensitive Data Redacted ***", present or not.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

struct GetRoleCredentialsOutput {
    std::optional<types::RoleCredentials> role_credentials;
    std::optional<std::string> _request_id;

    /// `role_credentials` prints "*** Sensitive Data Redacted ***", present or not.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// The names of the portal's modelled errors, as the portal writes them.
struct GetRoleCredentialsNames {
    enum class Kind {
        InvalidRequestException,
        ResourceNotFoundException,
        TooManyRequestsException,
        UnauthorizedException,
    };
    static constexpr std::string_view names[] = {"InvalidRequestException", "ResourceNotFoundException",
                                                 "TooManyRequestsException", "UnauthorizedException"};
};

/// One of the portal's modelled errors: its name, optional message and the reply's metadata.
/// Displays "Name" or "Name: message".
class GetRoleCredentialsShape final
    : public orv_sdk_keyvorav2::client_template::MessageShape<GetRoleCredentialsShape,
                                                              GetRoleCredentialsNames> {
public:
    using MessageShape::MessageShape;
};

/// One of the four shapes, or Unhandled: "unhandled error ({code})" / "unhandled error".
class GetRoleCredentialsError final
    : public orv_sdk_keyvorav2::client_template::ShapedOperationError<GetRoleCredentialsError,
                                                                      GetRoleCredentialsShape> {
    friend class orv_sdk_keyvorav2::client_template::ShapedOperationError<GetRoleCredentialsError,
                                                                          GetRoleCredentialsShape>;

public:
    using ShapedOperationError::ShapedOperationError;
};

using SdkError =
    api::result::ServiceCallError<GetRoleCredentialsError, orv_kestro_runtime_api::http::Response>;
using SendResult = std::expected<GetRoleCredentialsOutput, SdkError>;

/// The request of an input: "GET /federation/credentials?role_name=..&account_id=..", the token in
/// its header (marked sensitive), an empty body. Missing or empty names are MissingField; a token
/// no header can carry is InvalidField, whose text never holds the token.
std::expected<orv_kestro_runtime_api::http::Request, api::result::InputBuildError>
write_get_role_credentials_request(const GetRoleCredentialsInput& input);

/// A success reply (status 200 to 299); anything unreadable is Unhandled with the reader's error.
std::expected<GetRoleCredentialsOutput, GetRoleCredentialsError> read_get_role_credentials_output(
    const orv_kestro_runtime_api::http::Headers& headers, std::string_view body);
/// Any other reply: never fails.
GetRoleCredentialsError read_get_role_credentials_error(const orv_kestro_runtime_api::http::Headers& headers,
                                                        std::string_view body);

class GetRoleCredentialsRequestSerializer final : public api::ser_de::SerializeRequest {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("GetRoleCredentialsRequestSerializer");
    }
    std::expected<orv_kestro_runtime_api::http::Request, BoxError> serialize_input(
        api::ser_de::Input input, orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

class GetRoleCredentialsResponseDeserializer final : public api::ser_de::DeserializeResponse {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("GetRoleCredentialsResponseDeserializer");
    }
    api::ser_de::OutputOrError deserialize_nonstreaming(
        const orv_kestro_runtime_api::http::Response& response) const override;
};

/// Stores the endpoint parameters (region, switches, explicit endpoint) from the bag.
class GetRoleCredentialsEndpointParamsInterceptor final : public api::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("GetRoleCredentialsEndpointParamsInterceptor");
    }
    std::string_view name() const override { return "GetRoleCredentialsEndpointParamsInterceptor"; }
    api::Fallible read_before_execution(const api::interceptors::BeforeSerializationView& context,
                                        orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

/// The operation, and its runtime plugin: serializers, auth parameters, the sensitive-output mark,
/// metadata; the stalled-stream and endpoint-parameter interceptors and three classifiers.
class GetRoleCredentials final : public api::runtime_plugin::RuntimePlugin {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("GetRoleCredentials");
    }
    api::runtime_plugin::PluginOrder order() const override {
        return api::runtime_plugin::PluginOrder::Overrides;
    }
    std::optional<orv_kestro_types::config_bag::FrozenLayer> config() const override;
    api::runtime_plugin::BuilderRef runtime_components(
        const api::runtime_components::RuntimeComponentsBuilder& current) const override;

    /// The call's plugins: the client's lists with this operation and, given an override, the
    /// override's own plugins and its ConfigOverrideRuntimePlugin as operation plugins.
    static api::runtime_plugin::RuntimePlugins operation_runtime_plugins(
        api::runtime_plugin::RuntimePlugins client_plugins, const config::Config& client_config,
        std::optional<config::Builder> config_override);
};

class GetRoleCredentialsFluentBuilder {
public:
    explicit GetRoleCredentialsFluentBuilder(std::shared_ptr<const client::Handle> handle)
        : handle_(std::move(handle)) {}

    GetRoleCredentialsFluentBuilder role_name(std::string value) && {
        input_.role_name = std::move(value);
        return std::move(*this);
    }
    GetRoleCredentialsFluentBuilder account_id(std::string value) && {
        input_.account_id = std::move(value);
        return std::move(*this);
    }
    GetRoleCredentialsFluentBuilder access_token(std::string_view value) && {
        input_.access_token.emplace(value);
        return std::move(*this);
    }
    GetRoleCredentialsFluentBuilder set_role_name(std::optional<std::string> value) && {
        input_.role_name = std::move(value);
        return std::move(*this);
    }
    GetRoleCredentialsFluentBuilder set_account_id(std::optional<std::string> value) && {
        input_.account_id = std::move(value);
        return std::move(*this);
    }
    GetRoleCredentialsFluentBuilder set_access_token(std::optional<orv_kestro_types::WipingText> value) && {
        input_.access_token = std::move(value);
        return std::move(*this);
    }
    /// Settings for this call only.
    GetRoleCredentialsFluentBuilder config_override(config::Builder builder) && {
        config_override_ = std::move(builder);
        return std::move(*this);
    }
    const GetRoleCredentialsInput& input() const noexcept { return input_; }

    /// Runs the operation. The awaitable owns the request, so the builder may go at once.
    boost::asio::awaitable<SendResult> send() && {
        return run(std::move(handle_), std::move(input_), std::move(config_override_));
    }

private:
    static boost::asio::awaitable<SendResult> run(std::shared_ptr<const client::Handle> handle,
                                                  GetRoleCredentialsInput input,
                                                  std::optional<config::Builder> config_override);

    std::shared_ptr<const client::Handle> handle_;
    GetRoleCredentialsInput input_;
    std::optional<config::Builder> config_override_;
};

}  // namespace orv_sdk_sso::operation::get_role_credentials
