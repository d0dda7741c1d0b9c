// UTF-8 checking for text that must be text (header values, names): where the first bad byte is,
// and a lenient decoding that shows each bad sequence as U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv_kestro_types {

struct Utf8Error {
    /// Number of leading bytes that are valid UTF-8: the offset of the first bad byte.
    std::size_t valid_up_to = 0;
    /// Length of the bad sequence; absent when the input ends inside a sequence that could
    /// still have become valid.
    std::optional<std::uint8_t> error_len;

    std::string debug() const;
    friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

/// Nothing when `bytes` is valid UTF-8, otherwise where and how it is not.
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;
inline bool is_utf8(std::string_view bytes) noexcept { return !check_utf8(bytes).has_value(); }

/// The bytes as text, every invalid sequence (maximal subpart) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orv_kestro_types
