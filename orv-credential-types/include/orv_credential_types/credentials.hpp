// Credentials: the one value in which every credential source hands its result to the rest of the
// SDK. Copies are cheap: they share one immutable record (whose secrets are wiped when the last
// copy goes) and each carry their own small map of typed extras, among them the list of
// CredentialFeature values that says how the credentials were obtained.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orv_credential_types/credential_feature.hpp"
#include "orv_credential_types/provider.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/type_erasure.hpp"
#include "orv_kestro_types/wiping_text.hpp"

namespace orv_credential_types {

using SystemTime = std::chrono::system_clock::time_point;

class CredentialsBuilder;

/// Credentials are themselves a provider: they answer at once with a copy of themselves.
class Credentials final : public ProvideCredentials {
public:
    /// Account id absent, no properties. `provider_name` must be a program constant.
    Credentials(std::string_view access_key_id, std::string_view secret_access_key,
                std::optional<std::string_view> session_token, std::optional<SystemTime> expires_after,
                std::string_view provider_name);

    static CredentialsBuilder builder();

    /// Shares the record; copies the property map entry by entry.
    Credentials(const Credentials& other);
    Credentials& operator=(const Credentials& other);
    Credentials(Credentials&&) noexcept = default;
    Credentials& operator=(Credentials&&) noexcept = default;
    ~Credentials() override = default;

    std::string_view access_key_id() const noexcept { return inner_->access_key_id.expose(); }
    std::string_view secret_access_key() const noexcept { return inner_->secret_access_key.expose(); }
    std::optional<std::string_view> session_token() const noexcept;
    std::optional<std::string_view> account_id() const noexcept;
    std::optional<SystemTime> expiry() const noexcept { return inner_->expires_after; }
    std::string_view provider_name() const noexcept { return inner_->provider_name; }

    /// The property of type T, or null.
    template <class T>
    const T* get_property() const noexcept {
        auto it = properties_.find(orv_kestro_types::type_id_of<T>());
        return it == properties_.end() ? nullptr : it->second.template downcast_ref<T>();
    }
    /// Stores a property under its type, replacing one of the same type. T must be copyable.
    template <class T>
    void set_property(T value) {
        properties_.insert_or_assign(orv_kestro_types::type_id_of<T>(),
                                     Box::new_with_clone(std::move(value)));
    }
    std::size_t property_count() const noexcept { return properties_.size(); }

    /// The credential features, created empty on first use; providers append theirs.
    std::vector<CredentialFeature>& credential_features_mut();
    /// The credential features, or null when none were ever recorded.
    const std::vector<CredentialFeature>* credential_features() const noexcept {
        return get_property<std::vector<CredentialFeature>>();
    }

    /// Never shows the secret key ("** redacted **") or the session token.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::string debug() const { return orv_kestro_types::debug::to_string(*this); }

    /// A ready answer holding a copy of these credentials.
    ProvideCredentialsFuture provide_credentials() const override;

    /// Whether two values share the same record (copies of each other).
    bool shares_record_with(const Credentials& other) const noexcept { return inner_ == other.inner_; }

private:
    friend class CredentialsBuilder;
    using Box = orv_kestro_types::type_erasure::TypeErasedBox;
    struct Inner {
        orv_kestro_types::WipingText access_key_id;
        orv_kestro_types::WipingText secret_access_key;
        std::optional<orv_kestro_types::WipingText> session_token;
        std::optional<std::string> account_id;
        std::optional<SystemTime> expires_after;
        std::string_view provider_name;
        ~Inner();
    };
    explicit Credentials(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<const Inner> inner_;
    std::unordered_map<orv_kestro_types::TypeId, Box> properties_;
};

class CredentialsBuilder {
public:
    CredentialsBuilder() = default;

    // Value-style setters for chaining; any earlier secret is wiped when replaced.
    CredentialsBuilder&& access_key_id(std::string_view value) && {
        set_access_key_id(value);
        return std::move(*this);
    }
    CredentialsBuilder&& secret_access_key(std::string_view value) && {
        set_secret_access_key(value);
        return std::move(*this);
    }
    CredentialsBuilder&& session_token(std::string_view value) && {
        set_session_token(value);
        return std::move(*this);
    }
    CredentialsBuilder&& account_id(std::string_view value) && {
        set_account_id(std::string(value));
        return std::move(*this);
    }
    CredentialsBuilder&& expiry(SystemTime value) && {
        set_expiry(value);
        return std::move(*this);
    }
    CredentialsBuilder&& provider_name(std::string_view value) && {
        set_provider_name(value);
        return std::move(*this);
    }

    void set_access_key_id(std::string_view value) { access_key_id_.emplace(value); }
    void set_secret_access_key(std::string_view value) { secret_access_key_.emplace(value); }
    void set_session_token(std::optional<std::string_view> value);
    void set_account_id(std::optional<std::string> value) { account_id_ = std::move(value); }
    void set_expiry(std::optional<SystemTime> value) { expires_after_ = value; }
    /// `value` must be a program constant.
    void set_provider_name(std::string_view value) { provider_name_ = value; }

    /// Ends the process when the access key id, secret key or provider name is missing (a
    /// programming error: every producer sets them).
    Credentials build() &&;

private:
    // Replacing an engaged optional destroys (and so wipes) the old text first.
    std::optional<orv_kestro_types::WipingText> access_key_id_;
    std::optional<orv_kestro_types::WipingText> secret_access_key_;
    std::optional<orv_kestro_types::WipingText> session_token_;
    std::optional<std::string> account_id_;
    std::optional<SystemTime> expires_after_;
    std::optional<std::string_view> provider_name_;
};

inline CredentialsBuilder Credentials::builder() { return CredentialsBuilder(); }

/// Writes "2017-07-14T02:40:00Z" (quoted) for an expiry at or after the epoch, the fraction dropped;
/// the raw time's debug form ("SystemTime { tv_sec: -1, tv_nsec: 0 }") before it.
void debug_expiry(orv_kestro_types::debug::Formatter& f, SystemTime time);

}  // namespace orv_credential_types
