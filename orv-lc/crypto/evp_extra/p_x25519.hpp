// The X25519 key-operation method (its table is listed by evp_static_keyop_list).
#pragma once

#include "orv_lc/evp.h"

namespace orv_lc {

extern const EVP_KEY_OP_METHOD kX25519KeyOpMethod;

}  // namespace orv_lc
