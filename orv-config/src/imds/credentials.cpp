/*
 * Fetches credentials from IMDS and falls back on the last ones known when that fails. The
 * provider hands a copy of its state to a coroutine, which finds the role name, requests that
 * role's document, parses it and stores the result. Failures along the way pass through one helper
 * that prefers stored credentials to the error. The stored value is shared between the provider
 * and its retrievals under a reader-writer lock, which is not held across a suspension.
 */
#include "orv_config/imds/credentials.hpp"

#include <cstdio>
#include <mutex>

#include "imds/disabled.hpp"
#include "orv_config/json_credentials.hpp"
#include "orv_kestro_runtime/fast_rand.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_config::imds::credentials {

namespace asio = boost::asio;
using client::error::ImdsError;
using orv_credential_types::Credentials;
using orv_credential_types::CredentialsError;
using orv_credential_types::CredentialsResult;
using SystemTime = std::chrono::system_clock::time_point;

namespace {

constexpr std::string_view kImdsCredentialsTarget = "orv_config::imds::credentials";

/// What one retrieval needs; copied so the retrieval does not depend on the provider's lifetime.
struct Retrieval {
    client::Client client;
    orv_types::env::Env env;
    std::optional<std::string> profile;
    orv_kestro_async::time::SharedTimeSource time_source;
    // Shared rather than copied, so what one retrieval stores is visible to the provider and to
    // later retrievals.
    std::shared_ptr<ImdsCredentialsProvider::LastRetrieved> last;
};

// The uniform draw in 0..range-1 by multiply and reject (no modulo bias).
std::uint64_t bounded(orv_kestro_runtime::fast_rand::Rng& rng, std::uint64_t range) noexcept {
    // The upper 64 bits of the product scale the draw into the range: with range 301, a draw of
    // 2^63 gives 150.
    unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * range;
    auto low = static_cast<std::uint64_t>(m);
    if (low < range) {
        // This is 2^64 modulo the range, 170 for 301; low halves beneath it are redrawn to keep
        // results equally likely. It is smaller than the range, so the division is needed only
        // when the low half is too. A range of 0 skips this block and yields 0.
        const std::uint64_t threshold = (0 - range) % range;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(rng.next_u64()) * range;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

SystemTime extend_expiration_if_expired(SystemTime expiration,
                                        const orv_kestro_async::time::SharedTimeSource& ts) {
    const SystemTime now = ts.now();
    // An expiry equal to now already counts as expired.
    if (now < expiration) return expiration;
    // A clock before the epoch seeds with 0.
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::uint64_t seed = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
    // Seeded with whole seconds, so calls within the same second get the same extension.
    const std::chrono::seconds extension = expiration_extension(seed);
    char minutes[32];
    std::snprintf(minutes, sizeof minutes, "%.2f", static_cast<double>(extension.count()) / 60.0);
    ORV_WARN(
        kImdsCredentialsTarget,
        std::string("Attempting credential expiration extension due to a credential service availability "
                    "issue. A refresh of these credentials will be attempted again within the next ") +
            minutes + " minutes.");
    // Counts from now, not from the old expiry: credentials that ended at 12:00, seen at 12:05
    // with an extension of 660 s, last until 12:16 and the log says 11.00 minutes.
    return now + extension;
}

/// Step 8: any failure answers the last credentials retrieved, when there are some.
CredentialsResult or_last_retrieved(const Retrieval& r, CredentialsError error) {
    // Stored credentials are returned as they are, without a look at their expiry, and the error
    // is then dropped. It reaches the caller only when nothing is stored.
    std::shared_lock lock(r.last->lock);
    if (r.last->credentials) return *r.last->credentials;
    return std::unexpected(std::move(error));
}

// Takes its state by value so that the coroutine frame owns it for as long as it is suspended.
asio::awaitable<CredentialsResult> retrieve(Retrieval r) {
    if (disabled::imds_disabled(r.env)) {
        const std::string text =
            "IMDS disabled by " + std::string(disabled::kDisabledVariable) + " env var set to `true`";
        ORV_DEBUG(kImdsCredentialsTarget, text, orv_kestro_types::tracing::field("err", text));
        co_return or_last_retrieved(r, CredentialsError::not_loaded(text));
    }
    ORV_DEBUG(kImdsCredentialsTarget, "loading credentials from IMDS");

    std::string role;
    // A configured profile is used as the role name and saves the first of the two requests.
    if (r.profile) {
        role = *r.profile;
    } else {
        auto request = r.client.get(std::string(kProfilePath));
        auto got = co_await std::move(request);
        if (!got) {
            ImdsError& err = got.error();
            // The kind is tested first because response() is null for other kinds; the
            // token_failure() test below depends on the same order.
            if (err.kind() == ImdsError::Kind::ErrorResponse && err.response()->status().as_u16() == 404) {
                ORV_WARN(
                    kImdsCredentialsTarget,
                    "received 404 from IMDS when loading profile information. Hint: This instance may not "
                    "have an IAM role associated.");
                co_return or_last_retrieved(r, CredentialsError::not_loaded("received 404 from IMDS"));
            }
            // A token request that could not be dispatched is reported as not loaded instead of as
            // a provider error. Its cause is moved out of err, which is not used afterwards.
            if (err.kind() == ImdsError::Kind::FailedToLoadToken &&
                err.token_failure()->kind() == client::error::TokenFailure::Kind::DispatchFailure) {
                co_return or_last_retrieved(
                    r, CredentialsError::not_loaded(
                           std::make_unique<ImdsCommunicationError>(std::move(err).into_source())));
            }
            co_return or_last_retrieved(
                r, CredentialsError::provider_error(std::make_unique<ImdsError>(std::move(err))));
        }
        role = std::move(*got).into_string();
    }
    ORV_DEBUG(kImdsCredentialsTarget, "loaded profile", orv_kestro_types::tracing::field("profile", role));

    // Plain concatenation: the role is neither escaped nor given a separator here.
    auto request = r.client.get(std::string(kProfilePath) + role);
    auto document_text = co_await std::move(request);
    if (!document_text) {
        co_return or_last_retrieved(r, CredentialsError::provider_error(
                                           std::make_unique<ImdsError>(std::move(document_text.error()))));
    }
    const std::string& text = document_text->as_str();
    auto document = json_credentials::parse_json_credentials(text);
    if (!document) {
        co_return or_last_retrieved(
            r, CredentialsError::unhandled(
                   std::make_unique<json_credentials::JsonCredentialsError>(std::move(document.error()))));
    }
    // A request can succeed and still deliver a document that describes a failure, so this is
    // checked apart from the transport and parse errors.
    if (const auto* failure = std::get_if<json_credentials::Failure>(&*document)) {
        const std::string code(failure->code.view());
        const std::string message(failure->message.view());
        // This code points to the role's setup, so it becomes a configuration error with a hint;
        // other codes become provider errors.
        if (code == "AssumeRoleUnauthorizedAccess") {
            co_return or_last_retrieved(r, CredentialsError::invalid_configuration(
                                               "Incorrect IMDS/IAM configuration: [" + code + "] " + message +
                                               ". Hint: Does this role have a trust relationship with "
                                               "BRENN?"));
        }
        co_return or_last_retrieved(
            r, CredentialsError::provider_error("Error retrieving credentials from IMDS: " + code + " " +
                                                message));
    }
    const auto& refreshed = std::get<json_credentials::Refreshed>(*document);
    // An expiry already past is extended before the credentials are stored, so a later fallback
    // returns the extended time and does not extend it again.
    Credentials credentials = Credentials::builder()
                                  .access_key_id(refreshed.access_key_id.view())
                                  .secret_access_key(refreshed.secret_access_key.view())
                                  .session_token(refreshed.session_token.view())
                                  .expiry(extend_expiration_if_expired(refreshed.expiration, r.time_source))
                                  .provider_name(kProviderName)
                                  .build();
    {
        // The block limits the exclusive lock to the copy.
        std::unique_lock lock(r.last->lock);
        r.last->credentials = credentials;
    }
    // Added after the copy was stored, so the mark goes on this answer and not on the stored
    // credentials.
    credentials.credential_features_mut().push_back(orv_credential_types::CredentialFeature::CredentialsImds);
    co_return credentials;
}

}  // namespace

// Gives 600 to 900 seconds, since the draw covers 0 to 300 inclusive. The same seed gives the same
// result.
std::chrono::seconds expiration_extension(std::uint64_t seed) noexcept {
    orv_kestro_runtime::fast_rand::Rng rng(seed);
    return std::chrono::seconds(600 + static_cast<std::int64_t>(bounded(rng, 301)));
}

std::string ImdsCommunicationError::debug() const {
    return "ImdsCommunicationError { source: " + (source_ ? source_->debug() : std::string("None")) + " }";
}

// Consumes the builder. An explicit client wins over one made from the configuration, which still
// supplies the environment and time source. Credentials given to the builder become the first
// fallback, usable before any retrieval has succeeded.
ImdsCredentialsProvider ImdsCredentialsProvider::Builder::build() && {
    provider_config::ProviderConfig config =
        config_ ? std::move(*config_) : provider_config::ProviderConfig();
    client::Client c = client_ ? std::move(*client_) : client::Client::builder().configure(config).build();
    auto last = std::make_shared<LastRetrieved>();
    last->credentials = std::move(last_);
    return ImdsCredentialsProvider(std::move(c), config.env(), std::move(profile_), config.time_source(),
                                   std::move(last));
}

// Copies the provider's members into the retrieval, so the returned future may outlive the
// provider.
orv_credential_types::ProvideCredentialsFuture ImdsCredentialsProvider::provide_credentials() const {
    return orv_credential_types::ProvideCredentialsFuture::later(
        retrieve(Retrieval{client_, env_, profile_, time_source_, last_retrieved_credentials_}));
}

// Returns a copy made under the lock; empty when nothing has been stored or supplied.
std::optional<Credentials> ImdsCredentialsProvider::fallback_credentials() const {
    std::shared_lock lock(last_retrieved_credentials_->lock);
    return last_retrieved_credentials_->credentials;
}

void ImdsCredentialsProvider::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    // Held until printing ends, because the stored credentials are read in place; a retrieval
    // wanting to store waits meanwhile.
    std::shared_lock lock(last_retrieved_credentials_->lock);
    f.debug_struct("ImdsCredentialsProvider")
        .field("client", client_)
        .field("env", env_)
        .field("profile", profile_)
        .field("time_source", time_source_)
        .field("last_retrieved_credentials", last_retrieved_credentials_->credentials)
        .finish();
}

}  // namespace orv_config::imds::credentials
