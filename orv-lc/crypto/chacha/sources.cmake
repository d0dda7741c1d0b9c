# ChaCha20: the scalar, SSSE3 and AVX2 block functions and the exported entry point. Its tests are
# part of the AEAD suite (fipsmodule/cipher/sources.cmake).
set(ORV_LC_CHACHA_DIR ${CMAKE_CURRENT_LIST_DIR})
list(APPEND ORV_LC_SOURCES ${ORV_LC_CHACHA_DIR}/chacha.cpp ${ORV_LC_CHACHA_DIR}/chacha_x86.cpp)
