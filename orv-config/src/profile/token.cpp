/*
 * Supplies access tokens for the sso-session that the selected profile resolves to. Building a
 * provider only records configuration; the profile files are read when a token is first requested,
 * and build_inner then turns the resolved chain into an SsoTokenProvider held in a once-cell.
 * Requests share that cell through one state object, which each pending request also keeps alive,
 * so a future does not depend on the provider object that issued it. Load, chain and
 * missing-session failures therefore surface from the awaited future, not from build.
 */
#include "orv_config/profile/token.hpp"

#include "orv_config/profile/credentials/repr.hpp"
#include "orv_config/sso/token.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "profile/error_taking_once_cell.hpp"

namespace orv_config::profile::token {

namespace tracing = orv_kestro_types::tracing;
using orv_credential_types::TokenError;
using sso::token::SsoTokenProvider;

namespace detail {

using Cell = ErrorTakingOnceCell<SsoTokenProvider, TokenError>;

struct TokenProviderState {
    orv_types::sdk_config::SdkConfig sdk_config;
    provider_config::ProviderConfig provider_config;
    std::shared_ptr<Cell> inner_provider;
};

}  // namespace detail

namespace {

constexpr std::string_view kProfileTokenTarget = "orv_config::profile::token";
constexpr std::string_view kTokenTaken = "profile file token provider initialization error already taken";
constexpr std::string_view kNoSsoSession = "no sso-session configured in profile file";

boost::asio::awaitable<std::expected<SsoTokenProvider, TokenError>> build_inner(
    provider_config::ProviderConfig config) {
    auto sections = co_await config.try_profile();
    if (!sections) {
        co_return std::unexpected(TokenError::invalid_configuration(
            std::make_unique<orv_runtime::env_config::source::ProfileFileLoadError>(sections.error())));
    }
    auto chain = credentials::repr::resolve_profile_chain(**sections);
    if (!chain) {
        co_return std::unexpected(TokenError::invalid_configuration(
            std::make_unique<credentials::ProfileFileError>(std::move(chain.error()))));
    }
    // This points into chain, so chain must stay in place until the builder below has read the
    // session name, start URL and region.
    const auto* sso = chain->base.as<credentials::repr::base::Sso>();
    // The older profile form (start URL and region in the profile itself, no session) has no
    // session whose token could be refreshed: nothing to offer here.
    if (sso == nullptr || !sso->sso_session_name)
        co_return std::unexpected(TokenError::not_loaded(std::string(kNoSsoSession)));
    // Derived now that the files are parsed, so a token-service endpoint set in the profile files
    // is seen as well as one in the environment.
    co_return SsoTokenProvider::builder()
        .configure(config.client_config())
        .session_name(*sso->sso_session_name)
        .start_url(sso->sso_start_url)
        .region(orv_types::region::Region(std::string(sso->sso_region)))
        .build(config.env(), config.fs());
}

// The state is taken by value because the coroutine body starts only when awaited, by which time
// provide_token has returned.
boost::asio::awaitable<orv_credential_types::TokenResult> request(
    std::shared_ptr<detail::TokenProviderState> state) {
    // The configuration is copied for the initialiser, which may outlive this request.
    auto get = detail::Cell::get_or_init(
        state->inner_provider,
        [config = state->provider_config.clone()] { return build_inner(config.clone()); },
        TokenError::unhandled(std::string(kTokenTaken)));
    // The kTokenTaken error passed above is for a caller that finds the initialisation error
    // already handed to someone else.
    auto inner = co_await std::move(get);
    if (!inner) co_return std::unexpected(std::move(inner.error()));
    // The inner provider stays in this frame until its answer arrives, so the answer may refer to
    // it while it is pending.
    auto answer = inner->provide_token();
    co_return co_await std::move(answer).get();
}

}  // namespace

ProfileFileTokenProvider ProfileFileTokenProvider::Builder::build() && {
    auto span = ORV_SPAN(tracing::Level::Debug, kProfileTokenTarget, "build_profile_token_provider");
    provider_config::ProviderConfig config =
        (config_ ? std::move(*config_) : provider_config::ProviderConfig())
            .with_profile_config(std::move(profile_files_), std::move(profile_name_));
    // This must run before config is moved into the state. It reads no files: unless the supplied
    // configuration keeps an already loaded profile, the snapshot has empty profile sections,
    // which is why build_inner derives another one after loading.
    auto sdk_config = config.client_config();
    return ProfileFileTokenProvider(std::make_shared<detail::TokenProviderState>(detail::TokenProviderState{
        std::move(sdk_config), std::move(config), std::make_shared<detail::Cell>()}));
}

orv_credential_types::ProvideTokenFuture ProfileFileTokenProvider::provide_token() const {
    return orv_credential_types::ProvideTokenFuture::later(request(state_));
}

void ProfileFileTokenProvider::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ProfileFileTokenProvider")
        .field("sdk_config", state_->sdk_config)
        .field("provider_config", state_->provider_config)
        .field("inner_provider", *state_->inner_provider)
        .finish();
}

}  // namespace orv_config::profile::token
