// Allocations refused, for tests of code that must survive running out of memory. While a
// `LargestAllocation` lives, every request to operator new larger than its bound fails as a
// request fails in a process that has run out of address space; while a `RefusedAllocation` lives,
// one request of its thread, the n-th, fails (or that one and every one after it). The throwing
// forms throw std::bad_alloc, the nothrow forms return null. A test may route a C library's
// allocator through `refuses_allocation` to have the library's requests refused the same way.
// Other requests, and every request while neither is set, go to the allocation function that the
// program would use otherwise (the sanitizer's own, in an instrumented build, which keeps checking
// how each block is released).
//
// The program's allocation functions are replaced in the one source file of the program that
// defines ORV_ALLOCATION_LIMIT_IMPLEMENTATION before it includes this header (also when another
// file of the same unit included it before).
#ifndef ORV_KESTRO_TEST_UTIL_ALLOCATION_LIMIT_HPP
#define ORV_KESTRO_TEST_UTIL_ALLOCATION_LIMIT_HPP

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace orv_kestro_test_util {

/// The definition of `symbol` that the program's own definition of it hides (the next one the
/// dynamic linker finds), for a replacement that passes requests on; the process stops when there
/// is none.
template <class Fn>
Fn next_definition(const char* symbol) noexcept {
    void* found = ::dlsym(RTLD_NEXT, symbol);
    if (found == nullptr) std::abort();
    return reinterpret_cast<Fn>(found);
}

namespace allocation_limit_detail {
inline std::atomic<std::size_t> largest{SIZE_MAX};
inline std::atomic<std::size_t> larger_granted{0};
// The requests of this thread still granted before the refused one, while one is to be refused.
inline thread_local bool refusing = false;
inline thread_local bool refusing_onward = false;
inline thread_local std::size_t granted_before_refusal = 0;
inline thread_local bool refusal_made = false;
// Whether only the requests within a CountedScope count, and how many such scopes are open.
inline thread_local bool marked_only = false;
inline thread_local int marked_depth = 0;
}  // namespace allocation_limit_detail

/// Sets the largest allocation granted while it lives (one at a time, on any thread). The first
/// `larger_granted` larger requests are still granted: a file that fits in memory once, but not
/// a second time beside its first copy.
class LargestAllocation {
public:
    explicit LargestAllocation(std::size_t bytes, std::size_t larger_granted = 0) {
        allocation_limit_detail::larger_granted.store(larger_granted);
        allocation_limit_detail::largest.store(bytes);
    }
    ~LargestAllocation() {
        allocation_limit_detail::largest.store(SIZE_MAX);
        allocation_limit_detail::larger_granted.store(0);
    }
    LargestAllocation(const LargestAllocation&) = delete;
    LargestAllocation& operator=(const LargestAllocation&) = delete;
};

/// Which requests a RefusedAllocation counts: all of its thread's, or only those made while a
/// CountedScope of its thread lives (the allocations of one part of the work).
enum class Counted { All, InScope };

/// Whether a RefusedAllocation refuses one request, or that one and every counted request after it
/// (memory that stays short).
enum class Refused { One, FromThenOn };

/// Refuses the `n`-th counted request (from 0) to operator new that this thread makes while it
/// lives, whatever its size (with Refused::FromThenOn, every counted request after it too);
/// requests of other threads are not counted. A test runs the same work once for each `n` from 0
/// until `made()` stays false, so that each of the work's allocations fails in one run. One at a
/// time per thread.
class RefusedAllocation {
public:
    explicit RefusedAllocation(std::size_t n, Counted counted = Counted::All,
                               Refused refused = Refused::One) {
        allocation_limit_detail::granted_before_refusal = n;
        allocation_limit_detail::refusal_made = false;
        allocation_limit_detail::marked_only = counted == Counted::InScope;
        allocation_limit_detail::refusing_onward = refused == Refused::FromThenOn;
        allocation_limit_detail::refusing = true;
    }
    ~RefusedAllocation() { allocation_limit_detail::refusing = false; }
    /// Whether the refusal came.
    bool made() const noexcept { return allocation_limit_detail::refusal_made; }
    RefusedAllocation(const RefusedAllocation&) = delete;
    RefusedAllocation& operator=(const RefusedAllocation&) = delete;
};

/// While it lives, this thread's requests count for a RefusedAllocation(n, Counted::InScope).
class CountedScope {
public:
    CountedScope() noexcept { ++allocation_limit_detail::marked_depth; }
    ~CountedScope() { --allocation_limit_detail::marked_depth; }
    CountedScope(const CountedScope&) = delete;
    CountedScope& operator=(const CountedScope&) = delete;
};

}  // namespace orv_kestro_test_util

#endif

#if defined(ORV_ALLOCATION_LIMIT_IMPLEMENTATION) && !defined(ORV_ALLOCATION_LIMIT_IMPLEMENTED)
#define ORV_ALLOCATION_LIMIT_IMPLEMENTED
#include <dlfcn.h>

#include <cstdlib>
#include <new>

namespace orv_kestro_test_util::allocation_limit_detail {

inline bool refused(std::size_t size) noexcept {
    if (refusing && (!marked_only || marked_depth > 0)) {
        if (granted_before_refusal == 0) {
            refusing = refusing_onward;
            refusal_made = true;
            return true;
        }
        --granted_before_refusal;
    }
    if (size <= largest.load(std::memory_order_relaxed)) return false;
    for (std::size_t left = larger_granted.load(); left > 0;)
        if (larger_granted.compare_exchange_weak(left, left - 1)) return false;
    return true;
}

}  // namespace orv_kestro_test_util::allocation_limit_detail

namespace orv_kestro_test_util {
/// Whether a request of `size` bytes that a C library's allocator makes is refused, as operator
/// new would refuse it now (and counted as one of its requests); for a test that routes the
/// library's allocator here.
inline bool refuses_allocation(std::size_t size) noexcept { return allocation_limit_detail::refused(size); }
}  // namespace orv_kestro_test_util

namespace orv_allocation_limit = orv_kestro_test_util::allocation_limit_detail;

void* operator new(std::size_t size) {
    static const auto next = orv_kestro_test_util::next_definition<void* (*)(std::size_t)>("_Znwm");
    if (orv_allocation_limit::refused(size)) throw std::bad_alloc();
    return next(size);
}
void* operator new[](std::size_t size) {
    static const auto next = orv_kestro_test_util::next_definition<void* (*)(std::size_t)>("_Znam");
    if (orv_allocation_limit::refused(size)) throw std::bad_alloc();
    return next(size);
}
void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
    static const auto next =
        orv_kestro_test_util::next_definition<void* (*)(std::size_t, const std::nothrow_t&)>(
            "_ZnwmRKSt9nothrow_t");
    if (orv_allocation_limit::refused(size)) return nullptr;
    return next(size, tag);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    static const auto next =
        orv_kestro_test_util::next_definition<void* (*)(std::size_t, const std::nothrow_t&)>(
            "_ZnamRKSt9nothrow_t");
    if (orv_allocation_limit::refused(size)) return nullptr;
    return next(size, tag);
}
void* operator new(std::size_t size, std::align_val_t align) {
    static const auto next = orv_kestro_test_util::next_definition<void* (*)(std::size_t, std::align_val_t)>(
        "_ZnwmSt11align_val_t");
    if (orv_allocation_limit::refused(size)) throw std::bad_alloc();
    return next(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    static const auto next = orv_kestro_test_util::next_definition<void* (*)(std::size_t, std::align_val_t)>(
        "_ZnamSt11align_val_t");
    if (orv_allocation_limit::refused(size)) throw std::bad_alloc();
    return next(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
    static const auto next = orv_kestro_test_util::next_definition<void* (*)(std::size_t, std::align_val_t,
                                                                             const std::nothrow_t&)>(
        "_ZnwmSt11align_val_tRKSt9nothrow_t");
    if (orv_allocation_limit::refused(size)) return nullptr;
    return next(size, align, tag);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
    static const auto next = orv_kestro_test_util::next_definition<void* (*)(std::size_t, std::align_val_t,
                                                                             const std::nothrow_t&)>(
        "_ZnamSt11align_val_tRKSt9nothrow_t");
    if (orv_allocation_limit::refused(size)) return nullptr;
    return next(size, align, tag);
}
#endif
