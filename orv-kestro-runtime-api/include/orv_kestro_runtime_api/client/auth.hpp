// Auth scheme identifiers (by which auth schemes, identity resolvers and the user's preference meet)
// and the user's ordered auth scheme preference.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <expected>

#include "orv_kestro_types/error.hpp"

namespace orv_kestro_runtime_api::client::auth {

class AuthSchemeId {
public:
    /// An identifier naming a program constant: copies share the constant. `text` must outlive
    /// the program (a literal). "no_auth" is normalised to "noAuth".
    static AuthSchemeId from_static(std::string_view text) noexcept {
        return AuthSchemeId(Static{normalise(text)});
    }
    /// An identifier owning its text (for identifiers that come from outside, such as the user's
    /// preference list). "no_auth" becomes the constant "noAuth".
    explicit AuthSchemeId(std::string text) {
        if (text == kLegacyNoAuth) {
            text_ = Static{kNoAuth};
        } else {
            text_ = std::move(text);
        }
    }

    std::string_view text() const noexcept {
        if (const auto* s = std::get_if<Static>(&text_)) return s->text;
        return std::get<std::string>(text_);
    }
    bool is_static() const noexcept { return std::holds_alternative<Static>(text_); }

    friend bool operator==(const AuthSchemeId& a, const AuthSchemeId& b) noexcept {
        return a.text() == b.text();
    }
    friend std::strong_ordering operator<=>(const AuthSchemeId& a, const AuthSchemeId& b) noexcept {
        return a.text().compare(b.text()) <=> 0;
    }

    /// AuthSchemeId { scheme_id: "sigv4" }
    template <class Formatter>
    void debug_fmt(Formatter& f) const {
        f.debug_struct("AuthSchemeId").field("scheme_id", text()).finish();
    }

private:
    static constexpr std::string_view kLegacyNoAuth = "no_auth";
    static constexpr std::string_view kNoAuth = "noAuth";
    struct Static {
        std::string_view text;
    };
    static constexpr std::string_view normalise(std::string_view text) noexcept {
        return text == kLegacyNoAuth ? kNoAuth : text;
    }
    explicit AuthSchemeId(Static s) noexcept : text_(s) {}

    std::variant<Static, std::string> text_;
};

/// The auth schemes the user prefers, most preferred first.
class AuthSchemePreference {
public:
    AuthSchemePreference() = default;
    explicit AuthSchemePreference(std::vector<AuthSchemeId> preference_list)
        : preference_list_(std::move(preference_list)) {}

    /// Parses a comma-separated list ("sigv4, ns#noAuth"): each piece is trimmed, loses every inner
    /// space and tab, keeps only the part after its last "#", and "no_auth" becomes "noAuth".
    /// An empty piece fails with "Empty name found in `{}`." naming the whole text.
    static std::expected<AuthSchemePreference, orv_kestro_types::MessageError> parse(std::string_view text);

    const std::vector<AuthSchemeId>& preference_list() const noexcept { return preference_list_; }
    friend bool operator==(const AuthSchemePreference&, const AuthSchemePreference&) = default;

    /// AuthSchemePreference { preference_list: [AuthSchemeId { scheme_id: "sigv4" }] }
    template <class Formatter>
    void debug_fmt(Formatter& f) const {
        f.debug_struct("AuthSchemePreference").field("preference_list", preference_list_).finish();
    }

private:
    std::vector<AuthSchemeId> preference_list_;
};

}  // namespace orv_kestro_runtime_api::client::auth

template <>
struct std::hash<orv_kestro_runtime_api::client::auth::AuthSchemeId> {
    std::size_t operator()(const orv_kestro_runtime_api::client::auth::AuthSchemeId& id) const noexcept {
        return std::hash<std::string_view>{}(id.text());
    }
};
