# RSA keys: the record and its checks, paddings, public and private operations, key generation.
set(ORV_LC_RSA_DIR ${CMAKE_CURRENT_LIST_DIR})
list(APPEND ORV_LC_SOURCES
  ${ORV_LC_RSA_DIR}/rsa.cpp
  ${ORV_LC_RSA_DIR}/padding.cpp
  ${ORV_LC_RSA_DIR}/rsa_ops.cpp
  ${ORV_LC_RSA_DIR}/keygen.cpp)

if(ORV_BUILD_TESTS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()
# The RSA tests run once per capability path (the exponentiation kernels differ); large keys and
# key generation run in a second binary outside the matrix.
orv_lc_test(NAME orv_lc_rsa_test
  SOURCES ${ORV_LC_RSA_DIR}/tests/rsa_test_util.cpp
          ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp
          ${ORV_LC_RSA_DIR}/tests/rsa_wycheproof_test.cpp
          ${ORV_LC_RSA_DIR}/tests/rsa_nist_test.cpp
          ${ORV_LC_RSA_DIR}/tests/rsa_ops_test.cpp
          ${ORV_LC_RSA_DIR}/tests/rsa_method_test.cpp
  CAPS ":~0x10000" ":~0x90000" ":~0x90020" "${ORV_LC_CAPS_PORTABLE}"
  ARITHMETIC)
# Outside the capability matrix and the emulated processor (too slow there).
if(ORV_BUILD_TESTS)
  orv_test(NAME orv_lc_rsa_large_test
    SOURCES ${ORV_LC_RSA_DIR}/tests/rsa_test_util.cpp
            ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp
            ${ORV_LC_RSA_DIR}/tests/rsa_wycheproof_large_test.cpp
            ${ORV_LC_RSA_DIR}/tests/rsa_nist_large_test.cpp
            ${ORV_LC_RSA_DIR}/tests/rsa_keygen_test.cpp
            ${ORV_LC_RSA_DIR}/tests/rsa_openssl_ref.cpp
    DEPS orv_lc_crypto orv_lc_test_vectors OpenSSL::Crypto
    LABELS orv-lc)
endif()
# OpenSSL's headers cannot share a unity batch with ours.
set_source_files_properties(${ORV_LC_RSA_DIR}/tests/rsa_openssl_ref.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# Constant-time check: run under valgrind memcheck with the private values marked undefined (not
# in sanitizer trees, which valgrind cannot run).
orv_lc_test(NAME orv_lc_rsa_ct_test
  SOURCES ${ORV_LC_RSA_DIR}/tests/rsa_test_util.cpp
          ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp
          ${ORV_LC_RSA_DIR}/tests/rsa_ct_valgrind_test.cpp
          CONSTANT_TIME)
find_program(ORV_VALGRIND valgrind)
if(ORV_VALGRIND AND ORV_BUILD_TESTS AND NOT ORV_SANITIZE)
  add_test(NAME orv_lc_rsa_ct_valgrind
           COMMAND ${ORV_VALGRIND} --error-exitcode=1 --quiet $<TARGET_FILE:orv_lc_rsa_ct_test>)
  set_tests_properties(orv_lc_rsa_ct_valgrind PROPERTIES LABELS "orv-lc;valgrind")
  # Valgrind hides ADX, so the run above takes the AVX2 exponentiation; this one the word kernels.
  add_test(NAME orv_lc_rsa_ct_valgrind.words
           COMMAND ${ORV_VALGRIND} --error-exitcode=1 --quiet $<TARGET_FILE:orv_lc_rsa_ct_test>)
  set_tests_properties(orv_lc_rsa_ct_valgrind.words PROPERTIES LABELS "orv-lc;valgrind"
                       ENVIRONMENT "OPENSSL_ia32cap=:~0x20")
endif()
