#include "orv_sdk_quelt/client.hpp"

namespace orv_sdk_quelt {

namespace asio = boost::asio;

namespace operation::assume_role {

asio::awaitable<std::expected<AssumeRoleOutput, AssumeRoleSdkError>> AssumeRoleFluentBuilder::run(
    std::shared_ptr<const orv_types::sdk_config::SdkConfig>, AssumeRoleInput) {
    co_return std::unexpected(
        AssumeRoleSdkError::construction_failure(orv_kestro_types::box_message(std::string(kNotAvailable))));
}

}  // namespace operation::assume_role

namespace operation::assume_role_with_web_identity {

asio::awaitable<std::expected<AssumeRoleWithWebIdentityOutput, AssumeRoleWithWebIdentitySdkError>>
AssumeRoleWithWebIdentityFluentBuilder::run(std::shared_ptr<const orv_types::sdk_config::SdkConfig>,
                                            AssumeRoleWithWebIdentityInput) {
    co_return std::unexpected(AssumeRoleWithWebIdentitySdkError::construction_failure(
        orv_kestro_types::box_message(std::string(kNotAvailable))));
}

}  // namespace operation::assume_role_with_web_identity

}  // namespace orv_sdk_quelt
