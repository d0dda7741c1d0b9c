// CreateToken: a new access token in exchange for a grant (here always a refresh token). Its input
// and output with their secrets in wiped texts, the REST-JSON request writer ("POST /token"), the
// reply and error readers, the endpoint-parameters interceptor, the operation's runtime plugin and
// the fluent builder a caller sends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_json/deserialize.hpp"
#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_runtime_api/client/ser_de.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/body.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/error_metadata.hpp"
#include "orv_kestro_types/retry.hpp"
#include "orv_kestro_types/wiping_text.hpp"
#include "orv_sdk_keyvorav2/client_template/operation_error.hpp"
#include "orv_sdk_ssooidc/config.hpp"

namespace orv_sdk_ssooidc::client {
using Handle = orv_sdk_keyvorav2::client_template::ClientHandle<config::Config>;
}

namespace orv_sdk_ssooidc::operation::create_token {

namespace api = orv_kestro_runtime_api::client;
using orv_kestro_types::BoxError;
using orv_kestro_types::WipingText;
using orv_kestro_types::error_metadata::ErrorMetadata;

// ---- reasons of the key service's failures

/// A wire value the enumeration does not know, kept as received.
struct UnknownVariantValue {
    std::string value;
    friend bool operator==(const UnknownVariantValue&, const UnknownVariantValue&) = default;
};

struct AccessDeniedReason {
    enum class Value { HarlAccessDenied, Unknown };
    Value value = Value::Unknown;
    UnknownVariantValue unknown;  // Unknown only

    /// Exact, case-sensitive match of the wire text; anything else is Unknown.
    static AccessDeniedReason from_wire(std::string_view text);
    /// HarlAccessDenied, Unknown(UnknownVariantValue("..."))
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
    friend bool operator==(const AccessDeniedReason&, const AccessDeniedReason&) = default;
};

struct InvalidRequestReason {
    enum class Value { HarlDisabledKey, HarlInvalidKeyUsage, HarlInvalidState, HarlKeyNotFound, Unknown };
    Value value = Value::Unknown;
    UnknownVariantValue unknown;  // Unknown only

    static InvalidRequestReason from_wire(std::string_view text);
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
    friend bool operator==(const InvalidRequestReason&, const InvalidRequestReason&) = default;
};

// ---- errors

/// One of the eleven modelled errors: its fields from the reply body and the reply's metadata.
/// Displays "Name" or "Name: message"; has no source.
class CreateTokenErrorShape final : public orv_kestro_types::ErrorBase<CreateTokenErrorShape> {
public:
    enum class Kind {
        AccessDeniedException,
        AuthorizationPendingException,
        ExpiredTokenException,
        InternalServerException,
        InvalidClientException,
        InvalidGrantException,
        InvalidRequestException,
        InvalidScopeException,
        SlowDownException,
        UnauthorizedClientException,
        UnsupportedGrantTypeException,
    };

    explicit CreateTokenErrorShape(Kind kind) : kind_(kind) {}
    /// The kind whose name is exactly `code`.
    static std::optional<Kind> kind_for_code(std::string_view code) noexcept;

    Kind kind() const noexcept { return kind_; }
    std::string_view name() const noexcept;
    /// AccessDeniedException and InvalidRequestException carry a reason.
    bool has_reason() const noexcept {
        return kind_ == Kind::AccessDeniedException || kind_ == Kind::InvalidRequestException;
    }

    std::optional<std::string> error;
    /// The reason's wire text (read through the kind's enumeration).
    std::optional<std::string> reason_text;
    std::optional<std::string> error_description;
    std::optional<std::string> message;
    ErrorMetadata meta;

    std::optional<AccessDeniedReason> access_denied_reason() const;
    std::optional<InvalidRequestReason> invalid_request_reason() const;

    std::string display() const override;
    /// Name { error: .., reason: .., error_description: .., message: .., meta: .. }
    std::string debug() const override;

private:
    Kind kind_;
};

/// One of the eleven shapes, or Unhandled: "unhandled error ({code})" / "unhandled error". No kind
/// is modelled as retryable.
class CreateTokenError final
    : public orv_sdk_keyvorav2::client_template::ShapedOperationError<CreateTokenError,
                                                                      CreateTokenErrorShape> {
    friend class orv_sdk_keyvorav2::client_template::ShapedOperationError<CreateTokenError,
                                                                          CreateTokenErrorShape>;

public:
    using ShapedOperationError::ShapedOperationError;
};

using CreateTokenSdkError =
    api::result::ServiceCallError<CreateTokenError, orv_kestro_runtime_api::http::Response>;

/// Fills `shape` (the kind's fields) from an error reply's body; an empty body reads as "{}".
std::expected<void, orv_kestro_json::deserialize::DeserializeError> read_error_shape_json(
    std::string_view body, CreateTokenErrorShape& shape);

/// The error of a reply whose status is not a success; never fails.
CreateTokenError parse_create_token_error(std::uint16_t status,
                                          const orv_kestro_runtime_api::http::Headers& headers,
                                          std::string_view body);

// ---- input and output

struct CreateTokenInput {
    std::optional<std::string> client_id;
    std::optional<WipingText> client_secret;
    std::optional<std::string> grant_type;
    std::optional<std::string> device_code;
    std::optional<std::string> code;
    std::optional<WipingText> refresh_token;
    std::optional<std::vector<std::string>> scope;
    std::optional<std::string> redirect_uri;
    std::optional<WipingText> code_verifier;

    /// The secrets print "*** Sensitive Data Redacted ***", set or not.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// The request body: one compact JSON object of the set members, in the order of their JSON
/// names. The body's buffer is wiped when released.
orv_kestro_types::SdkBody create_token_body(const CreateTokenInput& input);

struct CreateTokenOutput {
    std::optional<WipingText> access_token;
    std::optional<std::string> token_type;
    std::int32_t expires_in = 0;
    std::optional<WipingText> refresh_token;
    std::optional<WipingText> id_token;
    std::optional<std::string> _request_id;

    /// The tokens print "*** Sensitive Data Redacted ***", set or not.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// A success reply; an unreadable one is Unhandled with the reader's error as source.
std::expected<CreateTokenOutput, CreateTokenError> read_create_token_output(
    std::string_view body, const orv_kestro_runtime_api::http::Headers& headers);

class CreateTokenRequestSerializer final : public api::ser_de::SerializeRequest {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("CreateTokenRequestSerializer");
    }
    std::expected<orv_kestro_runtime_api::http::Request, BoxError> serialize_input(
        api::ser_de::Input input, orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

class CreateTokenResponseDeserializer final : public api::ser_de::DeserializeResponse {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("CreateTokenResponseDeserializer");
    }
    api::ser_de::OutputOrError deserialize_nonstreaming(
        const orv_kestro_runtime_api::http::Response& response) const override;
};

/// Stores the endpoint parameters (region, switches, explicit endpoint) from the bag.
class CreateTokenEndpointParamsInterceptor final : public api::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("CreateTokenEndpointParamsInterceptor");
    }
    std::string_view name() const override { return "CreateTokenEndpointParamsInterceptor"; }
    api::Fallible read_before_execution(const api::interceptors::BeforeSerializationView& context,
                                        orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

/// The operation, and its runtime plugin: the serializers, auth parameters, the sensitive-output
/// mark and metadata; the stalled-stream and endpoint-parameter interceptors and three classifiers.
class CreateToken final : public api::runtime_plugin::RuntimePlugin {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("CreateToken"); }
    api::runtime_plugin::PluginOrder order() const override {
        return api::runtime_plugin::PluginOrder::Overrides;
    }
    std::optional<orv_kestro_types::config_bag::FrozenLayer> config() const override;
    api::runtime_plugin::BuilderRef runtime_components(
        const api::runtime_components::RuntimeComponentsBuilder& current) const override;

    /// The call's plugins: the client's with this operation and, given an override, the
    /// override's own plugins and its ConfigOverrideRuntimePlugin as operation plugins.
    static api::runtime_plugin::RuntimePlugins operation_runtime_plugins(
        api::runtime_plugin::RuntimePlugins client_plugins, const config::Config& client_config,
        std::optional<config::Builder> config_override);
};

class CreateTokenFluentBuilder {
public:
    explicit CreateTokenFluentBuilder(std::shared_ptr<const client::Handle> handle)
        : handle_(std::move(handle)) {}

    CreateTokenFluentBuilder&& grant_type(std::string_view value) && {
        input_.grant_type = std::string(value);
        return std::move(*this);
    }
    CreateTokenFluentBuilder&& client_id(std::string_view value) && {
        input_.client_id = std::string(value);
        return std::move(*this);
    }
    CreateTokenFluentBuilder&& client_secret(std::string_view value) && {
        input_.client_secret.emplace(value);
        return std::move(*this);
    }
    CreateTokenFluentBuilder&& refresh_token(std::string_view value) && {
        input_.refresh_token.emplace(value);
        return std::move(*this);
    }
    CreateTokenFluentBuilder&& scope(std::vector<std::string> value) && {
        input_.scope = std::move(value);
        return std::move(*this);
    }
    /// Settings for this call only.
    CreateTokenFluentBuilder&& config_override(config::Builder builder) && {
        config_override_ = std::move(builder);
        return std::move(*this);
    }
    const CreateTokenInput& input() const noexcept { return input_; }

    /// Runs the operation. The awaitable owns the request, so the builder may go at once.
    boost::asio::awaitable<std::expected<CreateTokenOutput, CreateTokenSdkError>> send() && {
        return run(std::move(handle_), std::move(input_), std::move(config_override_));
    }

private:
    static boost::asio::awaitable<std::expected<CreateTokenOutput, CreateTokenSdkError>> run(
        std::shared_ptr<const client::Handle> handle, CreateTokenInput input,
        std::optional<config::Builder> config_override);

    std::shared_ptr<const client::Handle> handle_;
    CreateTokenInput input_;
    std::optional<config::Builder> config_override_;
};

}  // namespace orv_sdk_ssooidc::operation::create_token
