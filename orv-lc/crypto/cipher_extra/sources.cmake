# Poly1305 and the ChaCha20-Poly1305 AEAD. Their tests are part of the AEAD suite
# (fipsmodule/cipher/sources.cmake).
set(ORV_LC_CIPHER_EXTRA_DIR ${CMAKE_CURRENT_LIST_DIR})
list(APPEND ORV_LC_SOURCES
  ${ORV_LC_CIPHER_EXTRA_DIR}/poly1305.cpp ${ORV_LC_CIPHER_EXTRA_DIR}/e_chacha20poly1305.cpp
  ${ORV_LC_CIPHER_EXTRA_DIR}/chacha20_poly1305_x86.cpp)
