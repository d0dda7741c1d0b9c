// Profile chain resolution: from the parsed profile files to the selected profile's credential
// plan - one base source and the roles to assume on top of it, nearest the base first. Resolution
// reads no file or variable and creates no provider. A ProfileChain owns its texts, so it does not
// depend on the profile set it was resolved from.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orv_config/credential_process.hpp"
#include "orv_config/profile/credentials/error.hpp"
#include "orv_credential_types/credentials.hpp"
#include "orv_runtime/env_config/section.hpp"

namespace orv_config::profile::credentials::repr {

using orv_runtime::env_config::section::EnvConfigSections;
using orv_runtime::env_config::section::Profile;

struct RoleArn {
    std::string role_arn;
    std::optional<std::string> external_id;
    std::optional<std::string> session_name;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("RoleArn")
            .field("role_arn", role_arn)
            .field("external_id", external_id)
            .field("session_name", session_name)
            .finish();
    }
};

namespace base {
struct NamedSource {
    std::string name;
};
struct AccessKey {
    orv_credential_types::Credentials credentials;
};
struct WebIdentityTokenRole {
    std::string role_arn;
    std::string web_identity_token_file;
    std::optional<std::string> session_name;
};
struct Sso {
    std::optional<std::string> sso_session_name;
    std::string sso_region;
    std::string sso_start_url;
    std::optional<std::string> sso_account_id;
    std::optional<std::string> sso_role_name;
};
struct CredentialProcess {
    credential_process::CommandWithSensitiveArgs command_with_sensitive_args;
    std::optional<std::string> account_id;
};
struct LoginSession {
    std::string login_session_arn;
};
}  // namespace base

/// Where the first credentials come from.
class ChainBase {
public:
    using Value = std::variant<base::NamedSource, base::AccessKey, base::WebIdentityTokenRole, base::Sso,
                               base::CredentialProcess, base::LoginSession>;
    template <class V>
    requires std::is_constructible_v<Value, V> ChainBase(V value)
        : value_(std::move(value)) {}  // NOLINT: each variant is a base

    const Value& value() const noexcept { return value_; }
    template <class V>
    const V* as() const noexcept {
        return std::get_if<V>(&value_);
    }

    /// NamedSource("Environment"), AccessKey(Credentials { .. }), WebIdentityTokenRole { .. }, ...
    /// (the command of CredentialProcess shows only its program).
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    Value value_;
};

struct ProfileChain {
    ChainBase base;
    /// Element 0 is assumed with the base credentials, each later one with the one before.
    std::vector<RoleArn> chain;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("ProfileChain").field("base", base).field("chain", chain).finish();
    }
};

/// The selected profile's chain.
std::expected<ProfileChain, ProfileFileError> resolve_profile_chain(const EnvConfigSections& sections);
/// The base of one profile (named source, web identity, single sign-on, login session, process,
/// static keys - the first that applies).
std::expected<ChainBase, ProfileFileError> base_provider_from_profile(const EnvConfigSections& sections,
                                                                      const Profile& profile);
/// Credentials from the profile's static keys.
std::expected<orv_credential_types::Credentials, ProfileFileError> static_credentials_from_profile(
    const Profile& profile);

}  // namespace orv_config::profile::credentials::repr
