// The access token an access-token provider yields: cheap to copy, sharing one immutable record
// whose token text is wiped when the last copy goes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orv_credential_types/credentials.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/wiping_text.hpp"

namespace orv_credential_types {

class Token {
public:
    Token(std::string_view token, std::optional<SystemTime> expiry)
        : inner_(std::make_shared<const Inner>(Inner{orv_kestro_types::WipingText(token), expiry})) {}

    std::string_view token() const noexcept { return inner_->token.expose(); }
    std::optional<SystemTime> expiration() const noexcept { return inner_->expiry; }

    /// Never shows the token text.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("Token")
            .field("token", "** redacted **")
            .field_with("expiration",
                        [&](orv_kestro_types::debug::Formatter& inner) {
                            if (inner_->expiry) {
                                debug_expiry(inner, *inner_->expiry);
                            } else {
                                inner.write_str("\"never\"");
                            }
                        })
            .finish();
    }

private:
    struct Inner {
        orv_kestro_types::WipingText token;
        std::optional<SystemTime> expiry;
    };
    std::shared_ptr<const Inner> inner_;
};

}  // namespace orv_credential_types
