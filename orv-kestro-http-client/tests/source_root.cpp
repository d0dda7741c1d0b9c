// The checkout's root as the build saw it. It lives in this file alone, so that no other test source
// changes with the checkout's path.
#include <string>

namespace orv_kestro_http_client::test {

std::string source_root() { return ORV_TEST_SOURCE_ROOT; }

}  // namespace orv_kestro_http_client::test
