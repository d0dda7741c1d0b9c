# Curve25519: X25519 (ladder and base-point multiplication), Ed25519/Ed25519ph, and the field,
# point and scalar arithmetic beneath them, each product in a MULX/ADX and a plain form.
set(ORV_LC_C25519_DIR ${CMAKE_CURRENT_LIST_DIR})
list(APPEND ORV_LC_SOURCES
  ${ORV_LC_C25519_DIR}/field.cpp
  ${ORV_LC_C25519_DIR}/x25519.cpp
  ${ORV_LC_C25519_DIR}/scalar.cpp
  ${ORV_LC_C25519_DIR}/ed25519_point.cpp
  ${ORV_LC_C25519_DIR}/ed25519.cpp
  ${ORV_LC_C25519_DIR}/curve25519_tables.cpp
  # The key-object layer's X25519/Ed25519/Ed25519ph slots and the Ed25519 and Ed25519ph methods.
  ${ORV_LC_DIR}/fipsmodule/evp/p_curve25519_codec.cpp
  ${ORV_LC_DIR}/fipsmodule/evp/p_ed25519.cpp
  ${ORV_LC_DIR}/fipsmodule/evp/p_ed25519ph.cpp)

# One suite, run as it stands (MULX/ADX where the host has it) and with BMI2/ADX cleared and with
# every feature cleared; each row checks the form the entries report. Differential checks against
# OpenSSL's libcrypto and its big numbers are test-only links.
if(ORV_BUILD_TESTS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  orv_lc_test(NAME orv_lc_curve25519_test
    SOURCES ${ORV_LC_C25519_DIR}/tests/c25519_test_util.cpp
            ${ORV_LC_C25519_DIR}/tests/x25519_test.cpp
            ${ORV_LC_C25519_DIR}/tests/ed25519_test.cpp
            ${ORV_LC_C25519_DIR}/tests/arith_test.cpp
            ${ORV_LC_C25519_DIR}/tests/openssl_diff_test.cpp
            ${ORV_LC_C25519_DIR}/tests/path_test.cpp
            ${ORV_LC_C25519_DIR}/tests/keyops_test.cpp
    DEPS OpenSSL::Crypto
    CAPS "${ORV_LC_CAPS_NO_ADX_BMI2}" "${ORV_LC_CAPS_PORTABLE}")

  # The checked-in tables and constants are what the generator's rules give.
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    add_test(NAME orv_lc_curve25519_tables
      COMMAND ${Python3_EXECUTABLE} ${ORV_LC_C25519_DIR}/gen_tables.py --check ${ORV_LC_C25519_DIR})
    set_tests_properties(orv_lc_curve25519_tables PROPERTIES LABELS orv-lc)
  endif()
endif()

# Constant-time check: the binary under valgrind memcheck with private keys, seeds and nonces
# marked undefined (not in sanitizer trees, which valgrind cannot run).
orv_lc_test(NAME orv_lc_curve25519_ct_test SOURCES ${ORV_LC_C25519_DIR}/tests/ct_valgrind_test.cpp
  CONSTANT_TIME)
find_program(ORV_VALGRIND valgrind)
if(ORV_VALGRIND AND ORV_BUILD_TESTS AND NOT ORV_SANITIZE)
  add_test(NAME orv_lc_curve25519_ct_valgrind
           COMMAND ${ORV_VALGRIND} --error-exitcode=1 --quiet $<TARGET_FILE:orv_lc_curve25519_ct_test>)
  set_tests_properties(orv_lc_curve25519_ct_valgrind PROPERTIES LABELS "orv-lc;valgrind")
endif()
