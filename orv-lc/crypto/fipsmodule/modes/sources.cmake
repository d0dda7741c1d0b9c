# AES-GCM with AVX-512, VAES and VPCLMULQDQ, behind the GCM layer of fipsmodule/cipher/.
set(ORV_LC_MODES_DIR ${CMAKE_CURRENT_LIST_DIR})
list(APPEND ORV_LC_SOURCES ${ORV_LC_MODES_DIR}/gcm_avx512.cpp ${ORV_LC_MODES_DIR}/gcm_avx512_dec.cpp)

# The AVX-512 routines against the generic GCM, OpenSSL and the known-answer files; it skips (and
# says why) where the capability words shut the path, as in the row without VPCLMULQDQ below and on
# the emulated processor without AVX.
if(ORV_BUILD_TESTS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  orv_lc_test(NAME orv_lc_gcm_avx512_test
    SOURCES ${ORV_LC_MODES_DIR}/tests/gcm_avx512_test.cpp
    DEPS OpenSSL::Crypto
    CAPS ":~0x40000000000")
endif()
