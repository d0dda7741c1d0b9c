// Functions that C code calls. An exception must not unwind through a C library's frames: it
// skips the library's cleanup and leaves its state half changed (a lock held, a list half linked),
// and it is undefined behaviour. `c_callback<Fn>` is `Fn` with the same signature, as a function
// that catches whatever `Fn` throws (memory that runs out, most of all) and returns the C
// library's failure value for it instead.
#pragma once

#include <type_traits>

namespace orv_kestro_types {

/// The failure value of a C callback that reports failure with zero or a null pointer (libcrypto's
/// provider functions, libssl's callbacks): the return type's value-initialised value.
struct ZeroFailure {};

namespace c_callback_detail {

template <auto Fn, auto Failure, class Sig>
struct Guard;

template <auto Fn, auto Failure, class R, class... A>
struct Guard<Fn, Failure, R (*)(A...)> {
    static R call(A... args) noexcept {
        try {
            return Fn(static_cast<A>(args)...);
        } catch (...) {
            if constexpr (std::is_void_v<R>) {
                return;
            } else if constexpr (std::is_same_v<std::remove_cv_t<decltype(Failure)>, ZeroFailure>) {
                return R{};
            } else {
                return static_cast<R>(Failure);
            }
        }
    }
};

template <auto Fn, auto Failure, class R, class... A>
struct Guard<Fn, Failure, R (*)(A...) noexcept> : Guard<Fn, Failure, R (*)(A...)> {};

}  // namespace c_callback_detail

/// `Fn` (a function, or a captureless lambda converted to one) for C code to call: an exception
/// `Fn` throws ends here and the call returns `Failure` (by default zero or null; a void function
/// just returns).
template <auto Fn, auto Failure = ZeroFailure{}>
inline constexpr auto c_callback = &c_callback_detail::Guard<Fn, Failure, decltype(+Fn)>::call;

}  // namespace orv_kestro_types
