// Every algorithm fetch made on a watched library context, with whether it succeeded. The test
// binary defines libcrypto's fetch functions itself (forwarding to the real ones), so fetches made
// inside libssl and libcrypto are seen too.
#pragma once

#include <openssl/crypto.h>

#include <string>
#include <vector>

namespace orv_lc_rs::testing {

struct Fetch {
    std::string operation;  // "CIPHER", "DIGEST", ...
    std::string name;
    bool found;
};

void watch_fetches(OSSL_LIB_CTX* ctx);
std::vector<Fetch> take_fetches();

}  // namespace orv_lc_rs::testing
