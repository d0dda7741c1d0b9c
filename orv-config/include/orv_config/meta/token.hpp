// A chain of named access-token providers, asked in order: the first token wins; a provider that
// has nothing to offer (TokenNotLoaded) passes to the next; any other failure ends the chain.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orv_credential_types/provider.hpp"
#include "orv_credential_types/shared_provider.hpp"

namespace orv_config::meta::token {

class TokenProviderChain final : public orv_credential_types::ProvideToken {
public:
    using Entry = std::pair<std::string, orv_credential_types::SharedTokenProvider>;

    /// A chain with this one entry (the shared configuration's chain has only one).
    static TokenProviderChain first_try(std::string name,
                                        orv_credential_types::SharedTokenProvider provider) {
        return TokenProviderChain({Entry{std::move(name), std::move(provider)}});
    }
    explicit TokenProviderChain(std::vector<Entry> providers)
        : providers_(std::make_shared<const std::vector<Entry>>(std::move(providers))) {}

    /// A token, the first failure other than TokenNotLoaded, or TokenNotLoaded "no providers in
    /// chain provided tokens" when every entry declined.
    orv_credential_types::ProvideTokenFuture provide_token() const override;
    /// TokenProviderChain { providers: [("Profile", ..)] }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;

private:
    std::shared_ptr<const std::vector<Entry>> providers_;
};

}  // namespace orv_config::meta::token
