// Built into a copy of the tool for the end-to-end tests: every allocation larger than the bytes
// that ORV_TEST_LARGEST_ALLOCATION names fails, as it fails in a process that has run out of
// address space (unset: no bound), except the first ORV_TEST_LARGER_GRANTED of them (unset: none),
// so that a value can be held once but not copied again. The rest of the program is the tool's own.
#include <cstdint>
#include <cstdlib>

#define ORV_ALLOCATION_LIMIT_IMPLEMENTATION
#include "orv_kestro_test_util/allocation_limit.hpp"

namespace {

std::size_t from_environment(const char* name, std::size_t otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : otherwise;
}

const orv_kestro_test_util::LargestAllocation bound(from_environment("ORV_TEST_LARGEST_ALLOCATION", SIZE_MAX),
                                                    from_environment("ORV_TEST_LARGER_GRANTED", 0));

}  // namespace
