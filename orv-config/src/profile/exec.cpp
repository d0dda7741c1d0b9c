/*
 * Turns the flat plan of a profile into working providers and makes the role calls.
 * `build_provider_chain` creates one provider for the base, looking named sources up in the
 * NamedProviderFactory, and appends one AssumeRoleProvider for each role in the order given.
 * Later, `AssumeRoleProvider::credentials` builds a client around the credentials it is handed,
 * prepares the request and returns an awaitable that sends it. Session names that the profile
 * leaves out are generated, for a role step at each call and for a web identity base once, when
 * the chain is built.
 */
#include "orv_config/profile/credentials/exec.hpp"

#include "orv_config/credential_process.hpp"
#include "orv_config/quelt/util.hpp"
#include "orv_config/sso/credentials.hpp"
#include "orv_config/web_identity_token.hpp"
#include "orv_credential_types/shared_provider.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_sdk_quelt/client.hpp"

namespace orv_config::profile::credentials::exec {

namespace asio = boost::asio;
using orv_credential_types::Credentials;
using orv_credential_types::CredentialsError;
using orv_credential_types::CredentialsResult;

namespace {

constexpr std::string_view kExecTarget = "orv_config::profile::credentials::exec";

// Lowers ASCII letters only, independent of the locale, and leaves other bytes alone. Both `add`
// and `provider` go through it, which makes names case-insensitive: "Environment" and
// "ENVIRONMENT" share the key "environment".
std::string factory_key(std::string_view name) {
    std::string key(name);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// A free coroutine that takes the request by value: its frame owns what it sends, and it needs
// neither the provider nor the client to stay alive.
asio::awaitable<CredentialsResult> assume_role(
    orv_sdk_quelt::operation::assume_role::AssumeRoleFluentBuilder request) {
    auto sent = co_await std::move(request).send();
    // The error is boxed under its concrete type, so the cause stays reachable behind the
    // provider_error.
    if (!sent) {
        co_return std::unexpected(CredentialsError::provider_error(
            std::make_unique<std::remove_cvref_t<decltype(sent.error())>>(std::move(sent.error()))));
    }
    co_return quelt::util::quelt_credentials_to_credentials(sent->credentials, sent->assumed_role_user,
                                                            "AssumeRoleProvider");
}

}  // namespace

// A later entry replaces an earlier one with the same key, so the order of calls decides which
// provider a name gets. Names that differ only in case collide. Providers must not be null, since
// `debug_fmt` dereferences them.
void NamedProviderFactory::add(const NamedProviders& providers) {
    for (const auto& [name, provider] : providers) providers_.insert_or_assign(factory_key(name), provider);
}

// Returns null for an unknown name, which `build_provider_chain` turns into UnknownProvider.
SharedProvider NamedProviderFactory::provider(std::string_view name) const {
    const auto it = providers_.find(factory_key(name));
    return it == providers_.end() ? nullptr : it->second;
}

void NamedProviderFactory::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    // Sorted, so the form does not depend on hashing.
    const std::map<std::string_view, const SharedProvider*> sorted = [&] {
        // The views point into the keys of `providers_` and the pointers at its values; both stay
        // valid because the map is not changed during this const call.
        std::map<std::string_view, const SharedProvider*> out;
        for (const auto& [k, v] : providers_) out.emplace(k, &v);
        return out;
    }();
    f.debug_struct("NamedProviderFactory")
        .field_with("providers",
                    [&](orv_kestro_types::debug::Formatter& g) {
                        auto m = g.debug_map();
                        for (const auto& [k, v] : sorted) m.entry(k, **v);
                        m.finish();
                    })
        .finish();
}

// Works on a builder made from `sdk_config`, so the shared configuration is left as it was for the
// other steps.
asio::awaitable<CredentialsResult> AssumeRoleProvider::credentials(
    Credentials input, const orv_types::sdk_config::SdkConfig& sdk_config) const {
    // Not a coroutine itself: everything the call needs is in the request before this returns.
    auto builder = sdk_config.to_builder();
    // The credentials of the previous step become the client's credentials provider; this is what
    // links one step of the chain to the next.
    builder.set_credentials_provider(orv_credential_types::SharedCredentialsProvider(std::move(input)));
    const orv_sdk_quelt::Client client(std::move(builder).build());
    return assume_role(request(client));
}

// A session name from the profile is used as it stands. Otherwise one is made from the time source
// at each call, not once for the provider. The external id is optional and is handed on even when
// absent.
orv_sdk_quelt::operation::assume_role::AssumeRoleFluentBuilder AssumeRoleProvider::request(
    const orv_sdk_quelt::Client& client) const {
    std::string session_name =
        session_name_ ? *session_name_
                      : quelt::util::session_name_with_timestamp("assume-role-from-profile", time_source_);
    return client.assume_role()
        .role_arn(role_arn_)
        .role_session_name(std::move(session_name))
        .set_external_id(external_id_);
}

// Only the base can make this fail; role steps are just recorded, and problems with them show when
// credentials are requested. The visit has one branch for each kind of base, and the finished
// provider becomes the start of the chain.
std::expected<ProviderChain, ProfileFileError> build_provider_chain(
    const provider_config::ProviderConfig& config, const repr::ProfileChain& profile_chain,
    const NamedProviderFactory& factory) {
    namespace base = repr::base;
    using E = ProfileFileError;
    std::expected<SharedProvider, ProfileFileError> built = std::visit(
        [&](const auto& b) -> std::expected<SharedProvider, ProfileFileError> {
            using B = std::remove_cvref_t<decltype(b)>;
            if constexpr (std::is_same_v<B, base::NamedSource>) {
                if (auto provider = factory.provider(b.name)) return provider;
                return std::unexpected(E(E::UnknownProvider{b.name}));
            } else if constexpr (std::is_same_v<B, base::AccessKey>) {
                // Credentials serve as a provider themselves, so fixed keys need no wrapper. They
                // are copied because the profile chain is const.
                return std::make_shared<const Credentials>(b.credentials);
            } else if constexpr (std::is_same_v<B, base::WebIdentityTokenRole>) {
                // The fallback session name is fixed here, when the chain is built, so later loads
                // through this provider use the same one.
                web_identity_token::StaticConfiguration fixed{
                    b.web_identity_token_file, b.role_arn,
                    b.session_name ? *b.session_name
                                   : quelt::util::session_name_with_timestamp("web-identity-token-profile",
                                                                              config.time_source())};
                return std::make_shared<const web_identity_token::WebIdentityTokenCredentialsProvider>(
                    web_identity_token::WebIdentityTokenCredentialsProvider::Builder()
                        .static_configuration(std::move(fixed))
                        .configure(config)
                        .build());
            } else if constexpr (std::is_same_v<B, base::Sso>) {
                // `sso_base` lets a profile through when both values are absent and rejects it
                // when only one is set. What is caught here is therefore the profile that can
                // yield an access token but no role credentials.
                if (!b.sso_account_id || !b.sso_role_name)
                    return std::unexpected(E(E::TokenProviderConfig{}));
                return std::make_shared<const sso::credentials::SsoCredentialsProvider>(
                    config, sso::credentials::SsoProviderConfig{
                                *b.sso_account_id, *b.sso_role_name, b.sso_start_url,
                                orv_types::region::Region(b.sso_region), b.sso_session_name});
            } else if constexpr (std::is_same_v<B, base::CredentialProcess>) {
                // The account id is the optional one set in the profile, handed over along with
                // the command.
                return std::make_shared<const credential_process::CredentialProcessProvider>(
                    credential_process::CredentialProcessProvider::Builder()
                        .command(b.command_with_sensitive_args)
                        .account_id(b.account_id)
                        .build());
            } else {
                // Makes a new kind of base fail to compile here until it gets a branch, instead of
                // being reported as a login session. Login sessions are recognised in the profile
                // but answered with FeatureNotEnabled.
                static_assert(std::is_same_v<B, base::LoginSession>);
                return std::unexpected(
                    E(E::FeatureNotEnabled{"credentials-login",
                                           "In order to use an active login session, the `credentials-login` "
                                           "feature must be enabled."}));
            }
        },
        profile_chain.base.value());
    if (!built) return std::unexpected(std::move(built.error()));

    // The base's debug text copies its fields (a long key id too): made only for an event emitted.
    if (orv_kestro_types::tracing::enabled(orv_kestro_types::tracing::Level::Debug)) {
        const std::string base_text = orv_kestro_types::debug::to_string(profile_chain.base);
        ORV_DEBUG(kExecTarget, "first credentials will be loaded from " + base_text,
                  orv_kestro_types::tracing::Field{"base", base_text});
    }
    ProviderChain chain{std::move(*built), {}};
    // The list already runs from the role nearest the base to that of the selected profile, and
    // `resolve` walks it from the front, so this order must be kept. The time source goes along
    // for generated session names.
    for (const auto& role : profile_chain.chain) {
        ORV_DEBUG(kExecTarget, "which will be used to assume a role",
                  orv_kestro_types::tracing::field("role_arn", role));
        chain.chain.emplace_back(role.role_arn, role.external_id, role.session_name, config.time_source());
    }
    return chain;
}

}  // namespace orv_config::profile::credentials::exec
