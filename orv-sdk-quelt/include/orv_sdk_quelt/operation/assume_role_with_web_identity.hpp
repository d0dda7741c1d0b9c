// AssumeRoleWithWebIdentity: temporary credentials for a role, in exchange for a web-identity token.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_runtime_api/client/ser_de.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_types/body.hpp"
#include "orv_kestro_types/error_metadata.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/wiping_text.hpp"
#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_sdk_quelt/config.hpp"
#include "orv_sdk_quelt/error.hpp"
#include "orv_sdk_quelt/types.hpp"
#include "orv_types/sdk_config.hpp"

namespace orv_sdk_quelt::client {
using Handle = orv_sdk_keyvorav2::client_template::ClientHandle<config::Config>;
}

namespace orv_sdk_quelt::operation::assume_role_with_web_identity {

using error::AssumeRoleWithWebIdentityError;
using AssumeRoleWithWebIdentitySdkError =
    orv_kestro_runtime_api::client::result::ServiceCallError<AssumeRoleWithWebIdentityError,
                                                             orv_kestro_runtime_api::http::Response>;

// Each member is optional so that one left unset can be told from one set to empty text or an
// empty list. Only the set ones go into the form body. The struct itself checks nothing, neither
// presence nor range.
struct AssumeRoleWithWebIdentityInput {
    std::optional<std::string> role_arn;
    std::optional<std::string> role_session_name;
    // Kept in its own text type instead of std::string, and redacted by debug_fmt. Code that
    // copies it into a plain string loses both.
    std::optional<orv_kestro_types::WipingText> web_identity_token;
    std::optional<std::string> provider_id;
    std::optional<std::vector<types::PolicyDescriptorType>> policy_arns;
    std::optional<std::string> policy;
    std::optional<std::int32_t> duration_seconds;

    /// The token prints "*** Sensitive Data Redacted ***".
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// The form body: "Action=AssumeRoleWithWebIdentity&Version=2011-06-15" and the members that are set.
std::expected<orv_kestro_types::SdkBody, orv_kestro_types::SerializationError>
write_assume_role_with_web_identity_body(const AssumeRoleWithWebIdentityInput& input);

// Holds no fields and its methods are const, so one instance carries nothing over from one request
// to the next.
class AssumeRoleWithWebIdentityRequestSerializer final
    : public orv_kestro_runtime_api::client::ser_de::SerializeRequest {
public:
    // Prints the bare type name, which keeps the input and its token out of the debug text.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("AssumeRoleWithWebIdentityRequestSerializer");
    }
    // Both outcomes travel in the returned std::expected: the finished request or a boxed error.
    // The caller has to test it before using the request.
    std::expected<orv_kestro_runtime_api::http::Request, orv_kestro_types::BoxError> serialize_input(
        orv_kestro_runtime_api::client::ser_de::Input input,
        orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

// Members are optional, so a reader must test each one before use, even after a successful call.
struct AssumeRoleWithWebIdentityOutput {
    std::optional<types::Credentials> credentials;
    std::optional<std::string> subject_from_web_identity_token;
    std::optional<types::AssumedRoleUser> assumed_role_user;
    std::optional<std::int32_t> packed_policy_size;
    std::optional<std::string> provider;
    std::optional<std::string> audience;
    std::optional<std::string> source_identity;
    // The leading underscore is allowed here: a lower-case letter follows it and the name is a
    // class member, not a global one.
    std::optional<std::string> _request_id;

    /// `credentials` prints "*** Sensitive Data Redacted ***", present or not.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
};

/// A success reply; anything unreadable is Unhandled with the XML reader's error as source.
std::expected<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentityError>
read_assume_role_with_web_identity_output(std::uint16_t status,
                                          const orv_kestro_runtime_api::http::Headers& headers,
                                          std::string_view body);
/// Any other reply: never fails.
AssumeRoleWithWebIdentityError read_assume_role_with_web_identity_error(
    std::uint16_t status, const orv_kestro_runtime_api::http::Headers& headers, std::string_view body);

// Works on a whole response whose type is shared between operations. The two readers above take
// the same three arguments, status, headers and body, and differ in result: one may yield an
// output or an error, the other yields an error in every case.
class AssumeRoleWithWebIdentityResponseDeserializer final
    : public orv_kestro_runtime_api::client::ser_de::DeserializeResponse {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("AssumeRoleWithWebIdentityResponseDeserializer");
    }
    orv_kestro_runtime_api::client::ser_de::OutputOrError deserialize_nonstreaming(
        const orv_kestro_runtime_api::http::Response& response) const override;
};

/// Stores the endpoint parameters (region, switches, explicit endpoint) from the bag.
class AssumeRoleWithWebIdentityEndpointParamsInterceptor final
    : public orv_kestro_runtime_api::client::interceptors::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("AssumeRoleWithWebIdentityEndpointParamsInterceptor");
    }
    // The view refers to a string literal, which lives as long as the program, so callers may keep
    // it.
    std::string_view name() const override { return "AssumeRoleWithWebIdentityEndpointParamsInterceptor"; }
    // The method is const and the class has no fields, so whatever it stores has to go into cfg,
    // which is why that parameter is a mutable reference.
    orv_kestro_runtime_api::client::Fallible read_before_execution(
        const orv_kestro_runtime_api::client::interceptors::BeforeSerializationView& context,
        orv_kestro_types::config_bag::ConfigBag& cfg) const override;
};

/// The operation, and its runtime plugin: serializers, auth parameters, the sensitive-output mark,
/// metadata; the stalled-stream and endpoint-parameter interceptors and three classifiers.
class AssumeRoleWithWebIdentity final : public orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugin {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("AssumeRoleWithWebIdentity");
    }
    // Gives the same order value as the AssumeRole plugin; keep the two alike so that both
    // operations are layered in the same way.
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

// Collects the members and hands them over once. Setters work only on an rvalue and return a new
// builder moved out of the old one, so calls are chained, or the result is assigned back: b =
// std::move(b).role_arn(x). Dropping a setter's result loses what was collected so far.
class AssumeRoleWithWebIdentityFluentBuilder {
public:
    // Shares ownership of the handle, so it stays alive while the builder does. A null pointer is
    // not rejected here.
    explicit AssumeRoleWithWebIdentityFluentBuilder(std::shared_ptr<const client::Handle> handle)
        : handle_(std::move(handle)) {}

    AssumeRoleWithWebIdentityFluentBuilder role_arn(std::string value) && {
        // Always leaves the member set, even for empty text; there is no way to unset it through
        // this setter.
        input_.role_arn = std::move(value);
        return std::move(*this);
    }
    AssumeRoleWithWebIdentityFluentBuilder role_session_name(std::string value) && {
        input_.role_session_name = std::move(value);
        return std::move(*this);
    }
    /// Absent leaves the member unset.
    AssumeRoleWithWebIdentityFluentBuilder set_policy(std::optional<std::string> value) && {
        // The assignment also clears: a policy set earlier is gone after a call with std::nullopt.
        input_.policy = std::move(value);
        return std::move(*this);
    }
    /// Absent leaves the member unset.
    AssumeRoleWithWebIdentityFluentBuilder set_policy_arns(
        std::optional<std::vector<types::PolicyDescriptorType>> value) && {
        // Replaces the whole list and does not append, so two calls with one policy each leave
        // just the second. An empty vector still counts as set.
        input_.policy_arns = std::move(value);
        return std::move(*this);
    }
    AssumeRoleWithWebIdentityFluentBuilder web_identity_token(std::string_view value) && {
        // Built in place from the view, so this setter makes no std::string of its own that would
        // hold the token. A second call replaces the first token.
        input_.web_identity_token.emplace(value);
        return std::move(*this);
    }
    /// Settings for this call only.
    AssumeRoleWithWebIdentityFluentBuilder config_override(config::Builder builder) && {
        // A later override replaces an earlier one as a whole; the two are not merged.
        config_override_ = std::move(builder);
        return std::move(*this);
    }
    // Refers to the builder's own member, so read it before the next setter or send() moves the
    // contents away, and do not keep it after the builder is gone.
    const AssumeRoleWithWebIdentityInput& input() const noexcept { return input_; }

    /// Runs the operation. The awaitable owns the request, so the builder may go at once.
    boost::asio::awaitable<std::expected<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentitySdkError>>
    send() && {
        // The three members are moved out during this call, which leaves handle_ null, so a
        // builder can be sent once. An awaitable has to be awaited or spawned for its work to run.
        return run(std::move(handle_), std::move(input_), std::move(config_override_));
    }

private:
    // Static, with every parameter taken by value, so the running operation has no pointer back to
    // the builder. Turning a parameter into a reference would break the promise that the builder
    // may go at once.
    static boost::asio::awaitable<
        std::expected<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentitySdkError>>
    run(std::shared_ptr<const client::Handle> handle, AssumeRoleWithWebIdentityInput input,
        std::optional<config::Builder> config_override);

    // Const and shared: several builders can use one client's handle at the same time, and none
    // can alter it through this pointer.
    std::shared_ptr<const client::Handle> handle_;
    AssumeRoleWithWebIdentityInput input_;
    // Empty means the call adds no settings of its own; operation_runtime_plugins() takes the same
    // optional type.
    std::optional<config::Builder> config_override_;
};

}  // namespace orv_sdk_quelt::operation::assume_role_with_web_identity
