/*
 * Converts QUELT responses into the credential type used by the providers and makes names for role
 * sessions. The conversion rejects incomplete records, unrepresentable expiry times and malformed
 * ARNs, and takes the account id from the assumed-role user when there is one.
 */
#include "orv_config/quelt/util.hpp"

#include <chrono>

namespace orv_config::quelt::util {

using orv_credential_types::Credentials;
using orv_credential_types::CredentialsError;

orv_credential_types::CredentialsResult quelt_credentials_to_credentials(
    const std::optional<orv_sdk_quelt::types::Credentials>& record,
    const std::optional<orv_sdk_quelt::types::AssumedRoleUser>& user, std::string_view provider_name) {
    // A record whose key id or secret key is missing reads as empty text; signing with an empty
    // secret would fail at the service at best, so such a record counts as no record.
    if (!record || record->access_key_id.empty() || record->secret_access_key.expose().empty())
        return std::unexpected(CredentialsError::unhandled("QUELT credentials must be defined"));
    const auto expiry = record->expiration.to_system_time();
    if (!expiry) {
        return std::unexpected(
            CredentialsError::unhandled("credential expiration time cannot be represented by a SystemTime"));
    }
    auto builder = Credentials::builder()
                       .access_key_id(record->access_key_id)
                       .secret_access_key(record->secret_access_key.expose())
                       .session_token(record->session_token.expose())
                       .expiry(*expiry)
                       .provider_name(provider_name);
    // Without a user the credentials simply carry no account id, but a user whose ARN has fewer
    // than five colons fails the whole conversion.
    if (user) {
        // arn:partition:service:region:account:resource - the resource may hold further colons.
        std::string_view arn = user->arn;
        std::string_view account;
        for (int colon = 0; colon < 5; ++colon) {
            const auto at = arn.find(':');
            if (at == std::string_view::npos)
                return std::unexpected(
                    CredentialsError::unhandled("ARN must have 6 components delimited by `:`"));
            // Each pass drops one component, so on the fifth the text starts at the account. For
            // "arn:p:s::123:role/a:b" four passes leave "123:role/a:b", and account becomes "123";
            // the empty region still counts as a component.
            if (colon == 4) account = arn.substr(0, at);
            arn.remove_prefix(at + 1);
        }
        std::move(builder).account_id(account);
    }
    return std::move(builder).build();
}

std::string session_name_with_timestamp(std::string_view base,
                                        const orv_kestro_async::time::SharedTimeSource& time_source) {
    const auto since_epoch = time_source.now().time_since_epoch();
    // Whole milliseconds are kept, so base "job" at 1.5 seconds after the epoch gives "job-1500".
    // A clock set before the epoch gives "job-0", which avoids a second minus sign.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return std::string(base) + "-" + std::to_string(millis < 0 ? 0 : millis);
}

}  // namespace orv_config::quelt::util
