/*
 * Assembles an Identity from its builder and prints it through the debug function stored beside
 * the type-erased data.
 */
#include "orv_kestro_runtime_api/client/identity.hpp"

namespace orv_kestro_runtime_api::client::identity {

std::expected<Identity, IdentityBuildError> IdentityBuilder::build() && {
    // Both checks come before the moves, so an error for missing data leaves the builder's members
    // as they were.
    if (!data_) return std::unexpected(IdentityBuildError("data"));
    if (data_debug_ == nullptr) orv_kestro_types::fatal("should always be set when `data` is set");
    Identity identity;
    identity.properties_ = std::move(properties_);
    identity.data_ = std::move(data_);
    identity.data_debug_ = data_debug_;
    identity.expiration_ = expiration_;
    return identity;
}

void Identity::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    auto record = f.debug_struct("Identity");
    record.field_with("data", [&](orv_kestro_types::debug::Formatter& inner) { data_debug_(*data_, inner); });
    record.field("expiration", expiration_);
    std::size_t position = 0;
    for (const auto& [key, value] : properties_) {
        // Properties are numbered in iteration order (property_0, property_1), and their keys are
        // not shown.
        record.field("property_" + std::to_string(position++), *value);
    }
    record.finish();
}

}  // namespace orv_kestro_runtime_api::client::identity
