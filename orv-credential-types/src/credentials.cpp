/*
 * Builds, copies and prints credentials. The constructor and the builder each fill a fresh Inner
 * record and then hand it to a Credentials object. Copies share that record but clone their
 * property map, so typed extras such as the feature list can change on one copy without touching
 * another. Debug output goes through debug_fmt, which leaves expiry times to debug_expiry.
 */
#include "orv_credential_types/credentials.hpp"

#include "orv_kestro_types/date_time.hpp"

namespace orv_credential_types {

Credentials::Inner::~Inner() {
    // The two keys wipe themselves; the session token's optional record is cleared too, so no
    // pointer to the freed buffer stays behind in the record.
    if (session_token) {
        // The reset must come before the wipe: it runs the token's destructor, which would be
        // skipped if the optional's engaged flag were overwritten first.
        session_token.reset();
        orv_kestro_types::secure_wipe(static_cast<void*>(&session_token), sizeof session_token);
    }
}

Credentials::Credentials(std::string_view access_key_id, std::string_view secret_access_key,
                         std::optional<std::string_view> session_token,
                         std::optional<SystemTime> expires_after, std::string_view provider_name) {
    auto inner = std::make_shared<Inner>();
    inner->access_key_id = orv_kestro_types::WipingText(access_key_id);
    inner->secret_access_key = orv_kestro_types::WipingText(secret_access_key);
    // An empty but present token stays present, so session_token() then returns an empty view
    // rather than nullopt. The account id is left unset here; the builder can supply one.
    if (session_token) inner->session_token.emplace(*session_token);
    inner->expires_after = expires_after;
    inner->provider_name = provider_name;
    inner_ = std::move(inner);
}

Credentials::Credentials(const Credentials& other) : inner_(other.inner_) {
    properties_.reserve(other.properties_.size());
    for (const auto& [key, value] : other.properties_) {
        auto copy = value.try_clone();
        // Every property is stored through set_property, which keeps a clone function.
        if (!copy) orv_kestro_types::fatal("values are guaranteed to implement `Clone` via `set_property`");
        properties_.emplace(key, std::move(*copy));
    }
}

Credentials& Credentials::operator=(const Credentials& other) {
    if (this != &other) {
        // Cloning into a local first leaves this object unchanged if a clone throws. The
        // assignment after it has to pick the move overload, since coming back to this operator
        // would recurse without end.
        Credentials copy(other);
        *this = std::move(copy);
    }
    return *this;
}

std::optional<Credentials> ProvideCredentials::fallback_credentials() const { return std::nullopt; }

ProvideCredentialsFuture Credentials::provide_credentials() const {
    // The answer is a copy of this object, its properties included, and is ready without any
    // waiting.
    return ProvideCredentialsFuture::ready(*this);
}

std::optional<std::string_view> Credentials::session_token() const noexcept {
    if (!inner_->session_token) return std::nullopt;
    // The view borrows from the shared record, so it must not outlive the last copy that holds the
    // record.
    return inner_->session_token->expose();
}

std::optional<std::string_view> Credentials::account_id() const noexcept {
    if (!inner_->account_id) return std::nullopt;
    return std::string_view(*inner_->account_id);
}

std::vector<CredentialFeature>& Credentials::credential_features_mut() {
    using List = std::vector<CredentialFeature>;
    auto it = properties_.find(orv_kestro_types::type_id_of<List>());
    if (it == properties_.end()) {
        // The first call stores an empty list under the list's own type id, so later calls find
        // the same one. new_with_clone supplies the clone function that the copy constructor
        // insists on.
        it = properties_.emplace(orv_kestro_types::type_id_of<List>(), Box::new_with_clone(List{})).first;
    }
    List* list = it->second.downcast_mut<List>();
    if (list == nullptr) orv_kestro_types::fatal("typechecked");
    return *list;
}

void Credentials::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    namespace debug = orv_kestro_types::debug;
    auto record = f.debug_struct("Credentials");
    record.field("provider_name", provider_name());
    record.field("access_key_id", access_key_id());
    record.field("secret_access_key", "** redacted **");
    record.field_with("expires_after", [&](debug::Formatter& inner) {
        if (inner_->expires_after) {
            debug_expiry(inner, *inner_->expires_after);
        } else {
            inner.write_str("\"never\"");
        }
    });
    if (inner_->account_id) record.field("account_id", *inner_->account_id);
    std::size_t position = 0;
    // The numbers follow the map's iteration order and don't identify a property's type. The
    // session token is not printed at all.
    for (const auto& [key, value] : properties_) {
        record.field("property_" + std::to_string(position++), value);
    }
    record.finish();
}

void CredentialsBuilder::set_session_token(std::optional<std::string_view> value) {
    if (value) {
        session_token_.emplace(*value);
    } else {
        // Passing nullopt drops a token set earlier.
        session_token_.reset();
    }
}

Credentials CredentialsBuilder::build() && {
    // Only presence is checked, so an empty key passes; a field that was never set is fatal. The
    // session token, account id and expiry may be missing.
    if (!access_key_id_) orv_kestro_types::fatal("required field `access_key_id` missing");
    if (!secret_access_key_) orv_kestro_types::fatal("required field `secret_access_key` missing");
    if (!provider_name_) orv_kestro_types::fatal("required field `provider_name` missing");
    auto inner = std::make_shared<Credentials::Inner>();
    // Moving the secrets out avoids another copy of them, but leaves the builder spent, hence the
    // rvalue-only build().
    inner->access_key_id = std::move(*access_key_id_);
    inner->secret_access_key = std::move(*secret_access_key_);
    if (session_token_) inner->session_token.emplace(std::move(*session_token_));
    inner->account_id = std::move(account_id_);
    inner->expires_after = expires_after_;
    inner->provider_name = *provider_name_;
    return Credentials(std::move(inner));
}

void debug_expiry(orv_kestro_types::debug::Formatter& f, SystemTime time) {
    namespace dt = orv_kestro_types::date_time;
    if (time >= SystemTime{}) {
        // Fractions of a second are dropped: 1.5 s after the epoch prints as second 1. Times
        // before the epoch, or ones the formatter rejects, fall through to the plain form below.
        const auto whole = dt::DateTime::from_secs(dt::DateTime::from_system_time(time).secs());
        if (auto text = whole.fmt(dt::TimestampFormat::Rfc3339)) {
            orv_kestro_types::debug::write(f, *text);
            return;
        }
    }
    orv_kestro_types::debug::write(f, time);
}

}  // namespace orv_credential_types
