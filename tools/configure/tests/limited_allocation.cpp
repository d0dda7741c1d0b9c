// Built into a copy of the tool for the end-to-end tests: every allocation larger than the bytes
// that ORV_TEST_LARGEST_ALLOCATION names fails, as it fails in a process that has run out of
// address space (unset: no bound). The rest of the program is the tool's own.
#include <cstdint>
#include <cstdlib>

#define ORV_ALLOCATION_LIMIT_IMPLEMENTATION
#include "orv_kestro_test_util/allocation_limit.hpp"

namespace {

std::size_t largest_from_environment() {
    const char* text = std::getenv("ORV_TEST_LARGEST_ALLOCATION");
    return text != nullptr ? std::strtoull(text, nullptr, 10) : SIZE_MAX;
}

const orv_kestro_test_util::LargestAllocation bound(largest_from_environment());

}  // namespace
