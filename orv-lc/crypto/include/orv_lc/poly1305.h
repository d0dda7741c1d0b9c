// The Poly1305 one-time authenticator of RFC 8439.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv_lc/base.h"

namespace orv_lc {

// Caller-owned state of one Poly1305 computation; any alignment.
struct poly1305_state {
  uint8_t opaque[512];
};

// Starts a computation with the one-time key (r, then s).
void poly1305_start(poly1305_state* state, const uint8_t key[32]);
// Absorbs `length` bytes (0 does nothing).
void poly1305_absorb(poly1305_state* state, const uint8_t* data, size_t length);
// Writes the 16-byte tag.
void poly1305_finish(poly1305_state* state, uint8_t tag[16]);

}  // namespace orv_lc
