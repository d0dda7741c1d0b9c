// The two error values of the crypto interface: `Unspecified` for every failure a caller need not
// tell apart, and `KeyError` for keys that cannot be parsed or built.
#pragma once

#include <string_view>

#include "orv_kestro_types/debug.hpp"

namespace orv_lc_rs {

/// An error that carries nothing.
struct Unspecified {
    bool operator==(const Unspecified&) const = default;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("Unspecified"); }
};

/// Why a key was refused: exactly one static reason text, which is also its display form.
class KeyError {
public:
    static constexpr KeyError invalid_encoding() { return KeyError("InvalidEncoding"); }
    static constexpr KeyError wrong_algorithm() { return KeyError("WrongAlgorithm"); }
    static constexpr KeyError inconsistent_components() { return KeyError("InconsistentComponents"); }
    static constexpr KeyError unexpected_error() { return KeyError("UnexpectedError"); }
    static constexpr KeyError unspecified() { return KeyError("Unspecified"); }
    static constexpr KeyError too_small() { return KeyError("TooSmall"); }
    static constexpr KeyError too_large() { return KeyError("TooLarge"); }

    constexpr std::string_view reason() const { return reason_; }
    std::string display() const { return std::string(reason_); }
    bool operator==(const KeyError& other) const { return reason_ == other.reason_; }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_tuple("KeyError").field(reason_).finish();
    }

private:
    constexpr explicit KeyError(std::string_view reason) : reason_(reason) {}
    std::string_view reason_;
};

}  // namespace orv_lc_rs
