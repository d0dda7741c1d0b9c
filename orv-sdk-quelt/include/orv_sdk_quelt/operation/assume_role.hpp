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
#include "orv_sdk_quelt/error.hpp"
#include "orv_sdk_quelt/types.hpp"
#include "orv_types/sdk_config.hpp"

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

/// The fluent request: set the members, then send.
class AssumeRoleFluentBuilder {
public:
    explicit AssumeRoleFluentBuilder(std::shared_ptr<const orv_types::sdk_config::SdkConfig> config)
        : config_(std::move(config)) {}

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
    const AssumeRoleInput& input() const noexcept { return input_; }

    /// Runs the operation. The awaitable owns the request, so the builder may go at once.
    boost::asio::awaitable<std::expected<AssumeRoleOutput, AssumeRoleSdkError>> send() && {
        return run(std::move(config_), std::move(input_));
    }

private:
    static boost::asio::awaitable<std::expected<AssumeRoleOutput, AssumeRoleSdkError>> run(
        std::shared_ptr<const orv_types::sdk_config::SdkConfig> config, AssumeRoleInput input);

    std::shared_ptr<const orv_types::sdk_config::SdkConfig> config_;
    AssumeRoleInput input_;
};

}  // namespace orv_sdk_quelt::operation::assume_role
