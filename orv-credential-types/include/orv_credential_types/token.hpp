// The access token an access-token provider yields: cheap to copy, sharing one immutable record
// whose token text is wiped when the last copy goes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/secret_text.hpp"

namespace orv_credential_types {

class Token {
public:
    Token(std::string_view token, std::optional<SystemTime> expiry)
        : inner_(std::make_shared<const Inner>(Inner{SecretText(token), expiry})) {}

    std::string_view token() const noexcept { return inner_->token.view(); }
    std::optional<SystemTime> expiration() const noexcept { return inner_->expiry; }

    /// Never shows the token text.
    std::string debug() const {
        return "Token { token: \"** redacted **\", expiration: " +
               (inner_->expiry ? debug_expiry(*inner_->expiry) : std::string("\"never\"")) + " }";
    }

private:
    struct Inner {
        SecretText token;
        std::optional<SystemTime> expiry;
    };
    std::shared_ptr<const Inner> inner_;
};

}  // namespace orv_credential_types
