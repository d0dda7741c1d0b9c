// Built into a copy of the tool for the end-to-end tests: every allocation larger than the bytes
// that ORV_TEST_LARGEST_ALLOCATION names fails, as it fails in a process that has run out of
// address space (unset: no bound), except the first ORV_TEST_LARGER_GRANTED of them (unset: none),
// so that a value can be held once but not copied again. ORV_TEST_LARGEST_CRYPTO_ALLOCATION bounds
// the requests of the crypto libraries (libcrypto's, libssl's among them, and ORV-LC's) the same
// way, with the first ORV_TEST_LARGER_GRANTED of their larger requests granted.
// ORV_TEST_REFUSED_ALLOCATION names one request of the main thread, to operator new or to
// aligned_alloc (where Asio takes its handlers and coroutine frames when none it keeps fits),
// whatever its size, counted from 0 as the entry starts: "N" refuses the N-th alone, "N+" that one
// and every later one (memory that stays short). The rest of the program is the tool's own.
#include <dlfcn.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define ORV_ALLOCATION_LIMIT_IMPLEMENTATION
#include "orv_kestro_test_util/allocation_limit.hpp"
#include "orv_kestro_test_util/libcrypto_allocator.hpp"

namespace {

std::size_t from_environment(const char* name, std::size_t otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::strtoull(text, nullptr, 10) : otherwise;
}

const orv_kestro_test_util::LargestAllocation bound(from_environment("ORV_TEST_LARGEST_ALLOCATION", SIZE_MAX),
                                                    from_environment("ORV_TEST_LARGER_GRANTED", 0));

// The crypto libraries' bound, read before their first request.
struct CryptoBound {
    std::size_t largest = from_environment("ORV_TEST_LARGEST_CRYPTO_ALLOCATION", SIZE_MAX);
    std::atomic<std::size_t> larger_granted{from_environment("ORV_TEST_LARGER_GRANTED", 0)};
};
CryptoBound& crypto_bound() {
    static CryptoBound bound;
    return bound;
}

bool crypto_refuses(std::size_t size) {
    CryptoBound& b = crypto_bound();
    if (size <= b.largest) return false;
    for (std::size_t left = b.larger_granted.load(); left > 0;)
        if (b.larger_granted.compare_exchange_weak(left, left - 1)) return false;
    return true;
}

// Before any other initialiser of the program, so before libcrypto's first allocation. Routed only
// when the bound is set: the other runs keep libcrypto's own allocator.
struct LibcryptoRouted {
    LibcryptoRouted() {
        if (crypto_bound().largest != SIZE_MAX)
            (void)orv_kestro_test_util::route_libcrypto_allocator<crypto_refuses>();
    }
};
[[gnu::init_priority(101)]] const LibcryptoRouted libcrypto_routed;

// ORV-LC's blocks, each after a header that holds its size, wiped when released as ORV-LC's own
// allocator wipes them.
constexpr std::size_t kHeader = alignof(std::max_align_t);
std::size_t block_size(void* ptr) {
    std::size_t size = 0;
    std::memcpy(&size, static_cast<unsigned char*>(ptr) - kHeader, sizeof size);
    return size;
}

}  // namespace

namespace configure {

// Called first by the entry (src/main.cpp), on the main thread.
void refused_allocation_from_environment() {
    const char* text = std::getenv("ORV_TEST_REFUSED_ALLOCATION");
    if (text == nullptr) return;
    char* end = nullptr;
    const std::size_t n = std::strtoull(text, &end, 10);
    if (end == text) return;
    using orv_kestro_test_util::Refused;
    static const orv_kestro_test_util::RefusedAllocation refusal(
        n, orv_kestro_test_util::Counted::All, *end == '+' ? Refused::FromThenOn : Refused::One);
}

}  // namespace configure

extern "C" {
// Asio's blocks, bounded and refused as operator new's requests are.
void* aligned_alloc(std::size_t align, std::size_t size) {
    static const auto next =
        orv_kestro_test_util::next_definition<void* (*)(std::size_t, std::size_t)>("aligned_alloc");
    return orv_kestro_test_util::refuses_allocation(size) ? nullptr : next(align, size);
}
// ORV-LC's allocator hooks.
void* OPENSSL_memory_alloc(std::size_t size) {
    if (crypto_refuses(size)) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + kHeader;
}
void OPENSSL_memory_free(void* ptr) {
    if (ptr == nullptr) return;
    auto* block = static_cast<unsigned char*>(ptr) - kHeader;
    ::explicit_bzero(block, block_size(ptr) + kHeader);
    std::free(block);
}
std::size_t OPENSSL_memory_get_size(void* ptr) { return block_size(ptr); }
}
