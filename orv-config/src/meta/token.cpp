/*
 * Asks a list of token providers in order and returns the first token found. provide_token()
 * starts run_chain() on the shared list, and run_chain() awaits ask() for one provider at a time,
 * never two at once. An answer of "not loaded" moves on to the next provider, while any other
 * error ends the search and becomes the chain's result.
 */
#include "orv_config/meta/token.hpp"

#include "orv_credential_types/token.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config::meta::token {

namespace {

namespace tracing = orv_kestro_types::tracing;
using orv_credential_types::TokenError;
using orv_credential_types::TokenResult;

constexpr std::string_view kTokenChainTarget = "orv_config::meta::token";

// provide_token() is called before the span opens, so only the awaiting of its answer lies inside
// the span. The entry is held by reference and must stay alive until then; run_chain() sees to
// that.
boost::asio::awaitable<TokenResult> ask(const TokenProviderChain::Entry& entry) {
    auto answer = entry.second.provide_token();
    auto span = ORV_SPAN(tracing::Level::Debug, kTokenChainTarget, "token_provider_chain",
                         tracing::field("provider", entry.first));
    co_return co_await std::move(answer).get();
}

// The shared pointer is taken by value so that the entries survive in the coroutine frame even if
// the chain object is destroyed during a wait.
boost::asio::awaitable<TokenResult> run_chain(
    std::shared_ptr<const std::vector<TokenProviderChain::Entry>> providers) {
    for (const auto& entry : *providers) {
        TokenResult result = co_await ask(entry);
        if (result) {
            ORV_DEBUG(kTokenChainTarget, "loaded access token", tracing::field("provider", entry.first));
            co_return result;
        }
        const TokenError& error = result.error();
        // With three providers answering "not loaded", "failed" and "token", the second one's
        // error is returned and the third is never asked.
        if (error.kind() == orv_credential_types::ProviderErrorKind::NotLoaded) {
            ORV_DEBUG(
                kTokenChainTarget, "provider in chain did not provide an access token",
                tracing::field("provider", entry.first),
                tracing::field("context",
                               orv_kestro_runtime_api::client::result::ErrorChainDisplay(error).to_string()));
            continue;
        }
        ORV_WARN(kTokenChainTarget, "provider failed to provide an access token",
                 tracing::field("provider", entry.first),
                 tracing::field(
                     "error", orv_kestro_runtime_api::client::result::ErrorChainDisplay(error).to_string()));
        co_return result;
    }
    // Reached for an empty list too. The kind is again "not loaded", so a chain used as an entry
    // of another chain lets the outer one go on.
    co_return std::unexpected(TokenError::not_loaded("no providers in chain provided tokens"));
}

}  // namespace

orv_credential_types::ProvideTokenFuture TokenProviderChain::provide_token() const {
    return orv_credential_types::ProvideTokenFuture::later(run_chain(providers_));
}

void TokenProviderChain::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("TokenProviderChain")
        .field_with("providers",
                    [&](orv_kestro_types::debug::Formatter& g) {
                        auto list = g.debug_list();
                        for (const auto& [name, provider] : *providers_) {
                            list.entry_with([&](orv_kestro_types::debug::Formatter& h) {
                                h.debug_tuple("").field(name).field(provider).finish();
                            });
                        }
                        list.finish();
                    })
        .finish();
}

}  // namespace orv_config::meta::token
