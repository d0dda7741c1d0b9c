// Credentials from `ORV_ACCESS_KEY_ID`, `ORV_SECRET_ACCESS_KEY` (else `SECRET_ACCESS_KEY`),
// `ORV_SESSION_TOKEN` and `ORV_ACCOUNT_ID`.
#pragma once

#include "orv_credential_types/credentials.hpp"
#include "orv_types/env.hpp"

namespace orv_config::environment::credentials {

class EnvironmentVariableCredentialsProvider final : public orv_credential_types::ProvideCredentials {
public:
    explicit EnvironmentVariableCredentialsProvider(orv_types::env::Env env = {}) : env_(std::move(env)) {}

    /// Reads the variables when called and answers at once: not loaded when the key id or secret
    /// is unset or blank, Unhandled when one that decides is not UTF-8.
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    /// EnvironmentVariableCredentialsProvider { env: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("EnvironmentVariableCredentialsProvider").field("env", env_).finish();
    }

private:
    orv_types::env::Env env_;
};

}  // namespace orv_config::environment::credentials
