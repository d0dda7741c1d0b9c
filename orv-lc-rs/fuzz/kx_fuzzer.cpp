// Random peer shares into every key-exchange group of the provider. Input: one byte, then the
// share. The byte's low bits choose the group (their value modulo 4); bit 7 chooses the
// responder's one-step operation; bit 6 cuts or zero-pads the share to the length the group
// expects from the peer, so that the deeper checks are reached; bit 5, for a started hybrid
// exchange, completes its classical half alone. Checks that nothing crashes or leaks, that a
// refused share is the invalid-key-share error, and that an accepted share gives a secret of the
// group's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "orv_lc_rs/tls_provider/ecdhe.hpp"
#include "orv_lc_rs/tls_provider/kem.hpp"

namespace {

using namespace orv_lc_rs::tls_provider;

struct FuzzGroup {
    const KeyExchangeGroup* group;
    std::size_t secret_len;
    std::size_t client_share_len;  // what a responder expects
    std::size_t server_share_len;  // what a started exchange expects
};

const FuzzGroup kFuzzGroups[] = {
    {&X25519MLKEM768, 64, 1216, 1120},
    {&X25519, 32, 32, 32},
    {&SECP256R1, 32, 65, 65},
    {&SECP384R1, 48, 97, 97},
};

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
    const FuzzGroup& g = kFuzzGroups[(data[0] & 0x1f) % 4];
    bool responder = (data[0] & 0x80) != 0;
    bool fit = (data[0] & 0x40) != 0;
    bool classical_half = (data[0] & 0x20) != 0;
    std::vector<uint8_t> share(data + 1, data + size);
    if (fit) share.resize(responder ? g.client_share_len : g.server_share_len, 0);
    if (responder) {
        auto completed = g.group->start_and_complete(share);
        if (completed) {
            if (completed->group != g.group->name()) std::abort();
            if (completed->pub_key.size() != g.server_share_len) std::abort();
            check_result(std::move(completed->secret), g.secret_len);
        } else {
            check_result(std::unexpected(completed.error()), g.secret_len);
        }
        return 0;
    }
    auto exchange = g.group->start();
    if (!exchange) std::abort();
    if ((*exchange)->pub_key().size() != g.client_share_len) std::abort();
    if (classical_half && (*exchange)->hybrid_component()) {
        if (fit) share.resize(32, 0);
        check_result((*exchange)->complete_hybrid_component(share), 32);
        return 0;
    }
    check_result((*exchange)->complete(share), g.secret_len);
    return 0;
}
