# Big numbers: value, conversions, arithmetic, pool, division, Montgomery, exponentiation,
# gcd/inverse, primality building blocks and the Montgomery kernels.
set(ORV_LC_BN_DIR ${CMAKE_CURRENT_LIST_DIR})
list(APPEND ORV_LC_SOURCES
  ${ORV_LC_BN_DIR}/bn.cpp
  ${ORV_LC_BN_DIR}/bytes.cpp
  ${ORV_LC_BN_DIR}/add.cpp
  ${ORV_LC_BN_DIR}/mul.cpp
  ${ORV_LC_BN_DIR}/ctx.cpp
  ${ORV_LC_BN_DIR}/shift.cpp
  ${ORV_LC_BN_DIR}/div.cpp
  ${ORV_LC_BN_DIR}/montgomery.cpp
  ${ORV_LC_BN_DIR}/mont_kernels.cpp
  ${ORV_LC_BN_DIR}/mont_adx_x86_64.S
  ${ORV_LC_BN_DIR}/exponentiation.cpp
  ${ORV_LC_BN_DIR}/rsaz_exp.cpp
  ${ORV_LC_BN_DIR}/rsaz_exp_x2.cpp
  ${ORV_LC_BN_DIR}/gcd.cpp
  ${ORV_LC_BN_DIR}/prime.cpp
  ${ORV_LC_BN_DIR}/random.cpp
  ${ORV_LC_BN_DIR}/primality.cpp
  ${ORV_LC_BN_DIR}/sqrt.cpp)

if(ORV_BUILD_TESTS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()
# The big-number tests run once per kernel path: MULX/ADX everywhere, no BMI1 (the window-5
# kernels drop to their plain cores while the product keeps MULX), no BMI2/ADX, and portable. The
# two middle rows also take the 1024-bit AVX2 exponentiation.
orv_lc_test(NAME orv_lc_bn_test
  SOURCES ${ORV_LC_BN_DIR}/tests/bn_arith_test.cpp
          ${ORV_LC_BN_DIR}/tests/bn_mont_test.cpp
          ${ORV_LC_BN_DIR}/tests/bn_rsaz_test.cpp
          ${ORV_LC_BN_DIR}/tests/bn_numth_test.cpp
          ${ORV_LC_BN_DIR}/tests/bn_kernel_stack_test.cpp
          ${ORV_LC_BN_DIR}/tests/bn_prime_test.cpp
          ${ORV_LC_BN_DIR}/tests/bn_openssl_prime_check.cpp
  DEPS OpenSSL::Crypto
  CAPS ":~0x8" "${ORV_LC_CAPS_NO_ADX_BMI2}" "${ORV_LC_CAPS_PORTABLE}"
  ARITHMETIC
  # Four fifths of the emulated run; the exponentiation cases take every width and kernel.
  NEHALEM_SKIP "BnPrime.WycheproofPrimalityVectors:BnPrimality.WycheproofVectorsWithTheRealGenerator")

# Constant-time check: the same binary again under valgrind memcheck with secrets marked
# undefined (not in sanitizer trees, which valgrind cannot run).
orv_lc_test(NAME orv_lc_bn_ct_test SOURCES ${ORV_LC_BN_DIR}/tests/bn_ct_valgrind_test.cpp
                                         ${ORV_LC_BN_DIR}/tests/bn_rand_ct_test.cpp
                                         CONSTANT_TIME)
find_program(ORV_VALGRIND valgrind)
if(ORV_VALGRIND AND ORV_BUILD_TESTS AND NOT ORV_SANITIZE)
  add_test(NAME orv_lc_bn_ct_valgrind
           COMMAND ${ORV_VALGRIND} --error-exitcode=1 --quiet $<TARGET_FILE:orv_lc_bn_ct_test>)
  set_tests_properties(orv_lc_bn_ct_valgrind PROPERTIES LABELS "orv-lc;valgrind")
endif()
