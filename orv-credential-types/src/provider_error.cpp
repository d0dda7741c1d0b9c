/*
 * Builds message text by putting a value in place of the first {} in a template; text without a
 * placeholder comes back unchanged.
 */
#include "orv_credential_types/provider_error.hpp"

namespace orv_credential_types::detail {

std::string fill(std::string_view text, std::string_view value) {
    std::string out(text);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

}  // namespace orv_credential_types::detail
