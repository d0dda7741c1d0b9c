// From a resolved profile chain to providers that run: the named credential sources a profile may
// select, the base provider of each base kind, and one role assumption per role step.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orv_config/profile/credentials/repr.hpp"
#include "orv_config/provider_config.hpp"
#include "orv_credential_types/credentials.hpp"
#include "orv_sdk_quelt/client.hpp"
#include "orv_types/sdk_config.hpp"

namespace orv_config::profile::credentials::exec {

using SharedProvider = std::shared_ptr<const orv_credential_types::ProvideCredentials>;
using NamedProviders = std::map<std::string, SharedProvider, std::less<>>;

/// The providers a profile's `credential_source` may name; names match without regard to ASCII case.
class NamedProviderFactory {
public:
    /// Names that collide after lower-casing keep the provider of the later name in the map's order.
    explicit NamedProviderFactory(const NamedProviders& providers) { add(providers); }
    /// `builtin` first, then `custom`: a custom provider wins over a built-in whose name differs
    /// from it only in case.
    NamedProviderFactory(const NamedProviders& builtin, const NamedProviders& custom) {
        add(builtin);
        add(custom);
    }

    /// The provider registered under `name`, or null.
    SharedProvider provider(std::string_view name) const;

    /// NamedProviderFactory { providers: {..} }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    void add(const NamedProviders& providers);
    std::unordered_map<std::string, SharedProvider> providers_;
};

/// One role step: assumes the role with the credentials of the step before.
class AssumeRoleProvider {
public:
    AssumeRoleProvider(std::string role_arn, std::optional<std::string> external_id,
                       std::optional<std::string> session_name,
                       orv_kestro_async::time::SharedTimeSource time_source)
        : role_arn_(std::move(role_arn)),
          external_id_(std::move(external_id)),
          session_name_(std::move(session_name)),
          time_source_(std::move(time_source)) {}

    /// Calls the token service with a client whose credentials are `input` (in a cache partition
    /// of their own); every failure of the call is ProviderError over the operation error. The
    /// awaitable holds what it needs, so neither argument need outlive the call.
    boost::asio::awaitable<orv_credential_types::CredentialsResult> credentials(
        orv_credential_types::Credentials input, const orv_types::sdk_config::SdkConfig& sdk_config) const;

    /// The step's request on `client`: the role, the session name (the profile's, else
    /// "assume-role-from-profile-<ms>" at this moment) and the external id when there is one.
    orv_sdk_quelt::operation::assume_role::AssumeRoleFluentBuilder request(
        const orv_sdk_quelt::Client& client) const;

    const std::string& role_arn() const noexcept { return role_arn_; }
    const std::optional<std::string>& external_id() const noexcept { return external_id_; }
    const std::optional<std::string>& session_name() const noexcept { return session_name_; }

    /// AssumeRoleProvider { role_arn, external_id, session_name, time_source }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("AssumeRoleProvider")
            .field("role_arn", role_arn_)
            .field("external_id", external_id_)
            .field("session_name", session_name_)
            .field("time_source", time_source_)
            .finish();
    }

private:
    std::string role_arn_;
    std::optional<std::string> external_id_;
    std::optional<std::string> session_name_;
    orv_kestro_async::time::SharedTimeSource time_source_;
};

struct ProviderChain {
    SharedProvider base;
    std::vector<AssumeRoleProvider> chain;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("ProviderChain").field("base", base).field("chain", chain).finish();
    }
};

/// Builds the base provider and the role steps; reads nothing, contacts nothing.
std::expected<ProviderChain, ProfileFileError> build_provider_chain(
    const provider_config::ProviderConfig& config, const repr::ProfileChain& profile_chain,
    const NamedProviderFactory& factory);

}  // namespace orv_config::profile::credentials::exec
