// Random peer shares into every classical key-exchange group. Input: one byte choosing the group
// (its value modulo 3) and whether the responder's one-step operation is used (bit 7), then the
// share. Checks
// that nothing crashes or leaks, that a refused share is the invalid-key-share error, and that an
// accepted share gives a secret of the group's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "orv_lc_rs/tls_provider/ecdhe.hpp"

namespace {

using namespace orv_lc_rs::tls_provider;

struct FuzzGroup {
    const EcdheGroup* group;
    std::size_t secret_len;
};

const FuzzGroup kFuzzGroups[] = {{&X25519, 32}, {&SECP256R1, 32}, {&SECP384R1, 48}};

void check_result(const std::expected<SharedSecret, TlsError>& result, std::size_t secret_len) {
    if (result) {
        if (result->secret_bytes().size() != secret_len) std::abort();
    } else if (result.error() != TlsError::peer_misbehaved(TlsError::Misbehaviour::InvalidKeyShare)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const FuzzGroup& g = kFuzzGroups[(data[0] & 0x7f) % 3];
    bool responder = (data[0] & 0x80) != 0;
    std::span<const uint8_t> share(data + 1, size - 1);
    if (responder) {
        auto completed = g.group->start_and_complete(share);
        if (completed) {
            if (completed->group != g.group->name()) std::abort();
            check_result(std::move(completed->secret), g.secret_len);
        } else {
            check_result(std::unexpected(completed.error()), g.secret_len);
        }
        return 0;
    }
    auto exchange = g.group->start();
    if (!exchange) std::abort();
    check_result((*exchange)->complete(share), g.secret_len);
    return 0;
}
