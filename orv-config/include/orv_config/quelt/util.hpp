// What the providers that call the token service share: turning its credentials record into
// Credentials, and default role session names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orv_credential_types/credentials.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_sdk_quelt/types.hpp"

namespace orv_config::quelt::util {

/// Credentials from the service's record, with the account id taken from the assumed-role user's
/// ARN (its fifth `:`-separated component) when there is one. Unhandled when the record is absent
/// or lacks its key id or secret key ("QUELT credentials must be defined"), when the expiry cannot
/// be a system time, or when the ARN has fewer than six components.
/// `provider_name` must be a program constant.
orv_credential_types::CredentialsResult quelt_credentials_to_credentials(
    const std::optional<orv_sdk_quelt::types::Credentials>& credentials,
    const std::optional<orv_sdk_quelt::types::AssumedRoleUser>& assumed_role_user,
    std::string_view provider_name);

/// "<base>-<milliseconds since the epoch>" at the time source's current time. A time before the
/// epoch counts as the epoch itself ("<base>-0").
std::string session_name_with_timestamp(std::string_view base,
                                        const orv_kestro_async::time::SharedTimeSource& time_source);

}  // namespace orv_config::quelt::util
