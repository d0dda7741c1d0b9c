#include "orv_credential_types/credentials.hpp"

#include <string.h>

#include <cstdio>

namespace orv_credential_types {

Credentials::Inner::~Inner() {
    // The two keys wipe themselves; the session token's optional record is cleared too, so no
    // pointer to the freed buffer stays behind in the record.
    if (session_token) {
        session_token->wipe();
        session_token.reset();
        explicit_bzero(static_cast<void*>(&session_token), sizeof session_token);
    }
}

Credentials::Credentials(std::string_view access_key_id, std::string_view secret_access_key,
                         std::optional<std::string_view> session_token, std::optional<SystemTime> expires_after,
                         std::string_view provider_name) {
    auto inner = std::make_shared<Inner>();
    inner->access_key_id = SecretText(access_key_id);
    inner->secret_access_key = SecretText(secret_access_key);
    if (session_token) inner->session_token.emplace(*session_token);
    inner->expires_after = expires_after;
    inner->provider_name = provider_name;
    inner_ = std::move(inner);
}

Credentials::Credentials(const Credentials& other) : inner_(other.inner_) {
    properties_.reserve(other.properties_.size());
    for (const auto& [key, value] : other.properties_) properties_.emplace(key, value.clone());
}

Credentials& Credentials::operator=(const Credentials& other) {
    if (this != &other) {
        Credentials copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::optional<std::string_view> Credentials::session_token() const noexcept {
    if (!inner_->session_token) return std::nullopt;
    return inner_->session_token->view();
}

std::optional<std::string_view> Credentials::account_id() const noexcept {
    if (!inner_->account_id) return std::nullopt;
    return std::string_view(*inner_->account_id);
}

std::vector<CredentialFeature>& Credentials::credential_features_mut() {
    using List = std::vector<CredentialFeature>;
    auto it = properties_.find(orv_kestro_types::type_id_of<List>());
    if (it == properties_.end()) {
        it = properties_.emplace(orv_kestro_types::type_id_of<List>(), detail::PropertyBox::make(List{})).first;
    }
    List* list = it->second.downcast_mut<List>();
    if (list == nullptr) orv_kestro_types::fatal("typechecked");
    return *list;
}

std::string Credentials::debug() const {
    std::string out = "Credentials { provider_name: " + debug_quoted(provider_name());
    out += ", access_key_id: " + debug_quoted(access_key_id());
    out += ", secret_access_key: \"** redacted **\"";
    out += ", expires_after: ";
    out += inner_->expires_after ? debug_expiry(*inner_->expires_after) : std::string("\"never\"");
    if (inner_->account_id) out += ", account_id: " + debug_quoted(*inner_->account_id);
    std::size_t position = 0;
    for (const auto& [key, value] : properties_) {
        out += ", property_" + std::to_string(position++) + ": " + value.debug();
    }
    return out + " }";
}

void CredentialsBuilder::set_session_token(std::optional<std::string_view> value) {
    if (session_token_) session_token_->wipe();
    if (value) {
        session_token_.emplace(*value);
    } else {
        session_token_.reset();
    }
}

Credentials CredentialsBuilder::build() && {
    if (!access_key_id_) orv_kestro_types::fatal("required field `access_key_id` missing");
    if (!secret_access_key_) orv_kestro_types::fatal("required field `secret_access_key` missing");
    if (!provider_name_) orv_kestro_types::fatal("required field `provider_name` missing");
    auto inner = std::make_shared<Credentials::Inner>();
    inner->access_key_id = std::move(*access_key_id_);
    inner->secret_access_key = std::move(*secret_access_key_);
    if (session_token_) inner->session_token.emplace(std::move(*session_token_));
    inner->account_id = std::move(account_id_);
    inner->expires_after = expires_after_;
    inner->provider_name = *provider_name_;
    return Credentials(std::move(inner));
}

std::string debug_system_time(SystemTime time) {
    using namespace std::chrono;
    const auto since = time.time_since_epoch();
    auto secs = floor<seconds>(since);
    const auto nanos = duration_cast<nanoseconds>(since - secs).count();
    return "SystemTime { tv_sec: " + std::to_string(secs.count()) + ", tv_nsec: " + std::to_string(nanos) + " }";
}

std::string debug_expiry(SystemTime time) {
    using namespace std::chrono;
    if (time < SystemTime{}) return debug_system_time(time);
    const auto secs = floor<seconds>(time);
    const auto day = floor<days>(secs);
    const year_month_day date(day);
    const hh_mm_ss clock(secs - day);
    if (static_cast<int>(date.year()) > 9999) return debug_system_time(time);
    char text[32];
    std::snprintf(text, sizeof text, "\"%04d-%02u-%02uT%02d:%02d:%02dZ\"", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    char escaped[12];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace orv_credential_types
