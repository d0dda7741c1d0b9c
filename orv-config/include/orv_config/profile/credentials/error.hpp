// The error of credentials described by profiles. Which variant a failure carries matters: the
// profile provider treats "no profiles" and "no credentials in the profile" as not loaded, every
// other variant as a configuration error.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orv_kestro_types/error.hpp"
#include "orv_runtime/env_config/source.hpp"

namespace orv_config::profile::credentials {

class ProfileFileError final : public orv_kestro_types::ErrorBase<ProfileFileError> {
public:
    struct InvalidProfile {
        orv_runtime::env_config::source::ProfileFileLoadError error;
    };
    struct NoProfilesDefined {};
    struct ProfileDidNotContainCredentials {
        std::string profile;
    };
    struct CredentialLoop {
        std::vector<std::string> profiles;
        std::string next;
    };
    struct MissingCredentialSource {
        std::string profile;
        std::string message;
    };
    struct InvalidCredentialSource {
        std::string profile;
        std::string message;
    };
    struct MissingProfile {
        std::string profile;
        std::string message;
    };
    struct UnknownProvider {
        std::string name;
    };
    struct FeatureNotEnabled {
        std::string feature;
        std::optional<std::string> message;
    };
    struct MissingSsoSession {
        std::string profile;
        std::string sso_session;
    };
    struct InvalidSsoConfig {
        std::string profile;
        std::string message;
    };
    struct TokenProviderConfig {};

    using Value =
        std::variant<InvalidProfile, NoProfilesDefined, ProfileDidNotContainCredentials, CredentialLoop,
                     MissingCredentialSource, InvalidCredentialSource, MissingProfile, UnknownProvider,
                     FeatureNotEnabled, MissingSsoSession, InvalidSsoConfig, TokenProviderConfig>;

    template <class V>
    requires std::is_constructible_v<Value, V> ProfileFileError(V value)
        : value_(std::move(value)) {}  // NOLINT: every variant is an error

    const Value& value() const noexcept { return value_; }
    template <class V>
    const V* as() const noexcept {
        return std::get_if<V>(&value_);
    }

    /// The variant's text, e.g. "profile `dev` was not defined: could not find source profile dev
    /// referenced from the root profile".
    std::string display() const override;
    /// The variant and its fields: MissingProfile { profile: "dev", message: ".." }.
    std::string debug() const override;

private:
    Value value_;
};

}  // namespace orv_config::profile::credentials
