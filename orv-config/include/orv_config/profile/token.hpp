// The profile token provider: the selected profile's single sign-on session, found through the
// profile's credential chain (source profiles followed), and a sign-on token provider built for it
// on first use. A failed construction is reported once; later requests get "already taken".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "orv_config/provider_config.hpp"
#include "orv_credential_types/provider.hpp"
#include "orv_types/sdk_config.hpp"

namespace orv_config::profile::token {

namespace detail {
struct TokenProviderState;
}

class ProfileFileTokenProvider final : public orv_credential_types::ProvideToken {
public:
    class Builder {
    public:
        Builder configure(const provider_config::ProviderConfig& config) && {
            config_ = config.clone();
            return std::move(*this);
        }
        Builder profile_name(std::string name) && {
            profile_name_ = std::move(name);
            return std::move(*this);
        }
        Builder profile_files(provider_config::ProfileSourceFiles files) && {
            profile_files_ = std::move(files);
            return std::move(*this);
        }
        /// Reads nothing.
        ProfileFileTokenProvider build() &&;

    private:
        std::optional<provider_config::ProviderConfig> config_;
        std::optional<std::string> profile_name_;
        std::optional<provider_config::ProfileSourceFiles> profile_files_;
    };

    /// The token of the profile's sign-on session; TokenNotLoaded "no sso-session configured in
    /// profile file" when the profile names none; InvalidConfiguration when the files or the chain
    /// cannot be read. The first failure of construction is handed out once.
    orv_credential_types::ProvideTokenFuture provide_token() const override;
    /// ProfileFileTokenProvider { sdk_config: .., provider_config: .., inner_provider: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;

private:
    explicit ProfileFileTokenProvider(std::shared_ptr<detail::TokenProviderState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::TokenProviderState> state_;
};

}  // namespace orv_config::profile::token
