#include "orv_lc_rs/lib.hpp"

#include <mutex>
#include <string.h>

#include "orv_lc/rand.h"

namespace orv_lc_rs {

namespace {

std::once_flag library_init_once;

// Marks the crypto library as initialised. ORV-LC sets itself up on first use, so there is nothing
// more to do; the step stays so that the order of the query is the same as for a library that needs it.
void init_library() {}

// ORV-LC has no validated (FIPS) build; its query always answers 0.
int validated_mode_query() { return 0; }

}  // namespace

std::expected<void, std::string_view> validated_mode_status() {
    std::call_once(library_init_once, init_library);
    if (validated_mode_query() == 1) return {};
    return std::unexpected(kFipsModeNotEnabled);
}

std::expected<void, Unspecified> fill_random(std::span<uint8_t> out) {
    if (orv_lc::rand_fill_bytes(out.data(), out.size()) != 1) return std::unexpected(Unspecified{});
    return {};
}

void wipe_bytes(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace orv_lc_rs
