# The random generator: kernel entropy, RDRAND, the CTR-DRBG, the entropy-source tables and the
# per-thread generator (with ube/ and jitter/).
set(ORV_LC_RAND_DIR ${CMAKE_CURRENT_LIST_DIR})
list(APPEND ORV_LC_SOURCES
  ${ORV_LC_RAND_DIR}/urandom.cpp
  ${ORV_LC_RAND_DIR}/rdrand.cpp
  ${ORV_LC_RAND_DIR}/ctrdrbg.cpp
  ${ORV_LC_RAND_DIR}/rand.cpp)

# The generator suite (with UBE detection, the jitter collector and kernel entropy), once as it
# stands and once with RDRAND cleared (word 1 bit 30).
if(ORV_BUILD_TESTS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  orv_lc_test(NAME orv_lc_rand_test SOURCES ${ORV_LC_RAND_DIR}/rand_test.cpp DEPS OpenSSL::Crypto
    CAPS "~0x4000000000000000")
endif()
