// The number reader of the DSA and DH text controls.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace orv_lc {

// Reads `text` as the C library's base-10 string-to-long conversion does (leading white space and a
// sign accepted, trailing characters ignored). 1 with the value when at least one digit was read
// and the value lies in [0, INT_MAX]; 0 otherwise.
inline int evp_ctrl_text_to_int(const char* text, int* out) {
  if (text == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < 0 || value > INT_MAX) return 0;
  *out = static_cast<int>(value);
  return 1;
}

}  // namespace orv_lc
