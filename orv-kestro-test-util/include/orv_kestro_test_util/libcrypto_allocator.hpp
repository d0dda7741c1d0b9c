// libcrypto's allocator routed through a test's own rule, for tests of code that must survive
// libcrypto running out of memory: a request the rule refuses fails as libcrypto's own malloc fails
// (null), every other one, and every block, stays the C library's (malloc, realloc, free). The
// routing must come before libcrypto's first allocation: from an initialiser of the program's
// first priority (`[[gnu::init_priority(101)]]`), before any other initialiser runs.
#ifndef ORV_KESTRO_TEST_UTIL_LIBCRYPTO_ALLOCATOR_HPP
#define ORV_KESTRO_TEST_UTIL_LIBCRYPTO_ALLOCATOR_HPP

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>

namespace orv_kestro_test_util {

/// Routes libcrypto's requests through `Refuses(size)`, which says whether the request of `size`
/// bytes fails: whether libcrypto took the routing.
template <bool (*Refuses)(std::size_t)>
bool route_libcrypto_allocator() {
    struct Routed {
        static void* allocate(std::size_t size, const char*, int) {
            return Refuses(size) ? nullptr : std::malloc(size);
        }
        static void* reallocate(void* ptr, std::size_t size, const char*, int) {
            if (size == 0) {
                std::free(ptr);
                return nullptr;
            }
            return Refuses(size) ? nullptr : std::realloc(ptr, size);
        }
        static void release(void* ptr, const char*, int) { std::free(ptr); }
    };
    return CRYPTO_set_mem_functions(Routed::allocate, Routed::reallocate, Routed::release) == 1;
}

}  // namespace orv_kestro_test_util

#endif
