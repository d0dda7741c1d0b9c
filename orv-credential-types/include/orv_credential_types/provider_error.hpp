// The errors credential providers (CredentialsError) and access-token providers (TokenError) report.
// Both have the same five kinds; only the texts and the first kind's name differ. The display text
// is the kind's fixed text; the detail is in the cause, reached through source().
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_credential_types {

namespace detail {

struct CredentialsErrorTexts {
    static constexpr std::string_view not_loaded_kind = "CredentialsNotLoaded";
    static constexpr std::string_view texts[5] = {
        "the credential provider was not enabled",
        "credentials provider timed out after {} seconds",
        "the credentials provider was not properly configured",
        "an error occurred while loading credentials",
        "unexpected credentials error",
    };
};

struct TokenErrorTexts {
    static constexpr std::string_view not_loaded_kind = "TokenNotLoaded";
    static constexpr std::string_view texts[5] = {
        "the access token provider was not enabled",
        "access token provider timed out after {} seconds",
        "the access token provider was not properly configured",
        "an error occurred while loading an access token",
        "unexpected access token providererror",
    };
};

/// Fills the one "{}" of a text.
std::string fill(std::string_view text, std::string_view value);

}  // namespace detail

/// Kinds in tag order (0 to 4).
enum class ProviderErrorKind : std::uint8_t {
    NotLoaded = 0,  // CredentialsNotLoaded / TokenNotLoaded: nothing to offer here; chains move on
    ProviderTimedOut = 1,
    InvalidConfiguration = 2,
    ProviderError = 3,
    Unhandled = 4,
};

template <class Derived, class Texts>
class BasicProviderError : public orv_kestro_types::ErrorBase<Derived> {
public:
    using Kind = ProviderErrorKind;
    using BoxError = orv_kestro_types::BoxError;

    /// The provider has nothing to offer in this environment (its source is not configured).
    static Derived not_loaded(BoxError cause) { return Derived(Kind::NotLoaded, std::move(cause)); }
    static Derived not_loaded(std::string cause) {
        return not_loaded(orv_kestro_types::box_message(std::move(cause)));
    }
    /// Loading took longer than the provider allows; only whole seconds are shown.
    static Derived provider_timed_out(std::chrono::nanoseconds timeout) {
        Derived e(Kind::ProviderTimedOut, nullptr);
        e.timeout_ = timeout;
        return e;
    }
    /// The provider's configuration is present but unusable.
    static Derived invalid_configuration(BoxError cause) {
        return Derived(Kind::InvalidConfiguration, std::move(cause));
    }
    static Derived invalid_configuration(std::string cause) {
        return invalid_configuration(orv_kestro_types::box_message(std::move(cause)));
    }
    /// The source was reached and failed.
    static Derived provider_error(BoxError cause) { return Derived(Kind::ProviderError, std::move(cause)); }
    static Derived provider_error(std::string cause) {
        return provider_error(orv_kestro_types::box_message(std::move(cause)));
    }
    static Derived unhandled(BoxError cause) { return Derived(Kind::Unhandled, std::move(cause)); }
    static Derived unhandled(std::string cause) {
        return unhandled(orv_kestro_types::box_message(std::move(cause)));
    }

    Kind kind() const noexcept { return kind_; }
    /// The time-out of a ProviderTimedOut error (zero for the other kinds).
    std::chrono::nanoseconds timeout_duration() const noexcept { return timeout_; }

    std::string display() const override {
        const std::string_view text = Texts::texts[static_cast<int>(kind_)];
        if (kind_ == Kind::ProviderTimedOut) {
            return detail::fill(
                text, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()));
        }
        return std::string(text);
    }

    /// "ProviderTimedOut(ProviderTimedOut { timeout_duration: 5s })",
    /// "ProviderError(ProviderError { source: ... })".
    std::string debug() const override {
        const std::string name(kind_name());
        std::string out = name + "(" + name + " { ";
        if (kind_ == Kind::ProviderTimedOut) {
            out += "timeout_duration: " + orv_kestro_types::debug::duration_text(timeout_);
        } else {
            out += "source: " + (source_ ? source_->debug() : std::string("None"));
        }
        return out + " })";
    }

    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }

    std::string_view kind_name() const noexcept {
        switch (kind_) {
            case Kind::NotLoaded:
                return Texts::not_loaded_kind;
            case Kind::ProviderTimedOut:
                return "ProviderTimedOut";
            case Kind::InvalidConfiguration:
                return "InvalidConfiguration";
            case Kind::ProviderError:
                return "ProviderError";
            case Kind::Unhandled:
                return "Unhandled";
        }
        return "Unhandled";
    }

protected:
    BasicProviderError(Kind kind, BoxError source) : kind_(kind), source_(std::move(source)) {}

private:
    Kind kind_;
    std::chrono::nanoseconds timeout_{0};
    BoxError source_;
};

/// The error of a credentials provider.
class CredentialsError final : public BasicProviderError<CredentialsError, detail::CredentialsErrorTexts> {
    friend class BasicProviderError<CredentialsError, detail::CredentialsErrorTexts>;
    using BasicProviderError::BasicProviderError;
};

/// The error of an access-token provider.
class TokenError final : public BasicProviderError<TokenError, detail::TokenErrorTexts> {
    friend class BasicProviderError<TokenError, detail::TokenErrorTexts>;
    using BasicProviderError::BasicProviderError;
};

}  // namespace orv_credential_types
