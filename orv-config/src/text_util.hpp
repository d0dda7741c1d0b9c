// Unicode white space in UTF-8 text: the White_Space property's code points.
#pragma once

#include <cstddef>
#include <string_view>

namespace orv_config::text_util {

bool is_unicode_space(char32_t c) noexcept;
/// The text without leading and trailing white space. The text must be UTF-8.
std::string_view trim_unicode_space(std::string_view text) noexcept;
/// The byte offset of the first white-space character, or npos.
std::size_t find_unicode_space(std::string_view text) noexcept;

}  // namespace orv_config::text_util
