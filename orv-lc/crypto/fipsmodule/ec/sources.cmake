# Elliptic curves: groups, the curve-method table, field elements, scalars, points, octets, EC
# keys, the generic Montgomery method, wNAF and the field-operation-table multiplications.
set(ORV_LC_EC_DIR ${CMAKE_CURRENT_LIST_DIR})
list(APPEND ORV_LC_SOURCES
  ${ORV_LC_EC_DIR}/ec.cpp
  ${ORV_LC_EC_DIR}/felem.cpp
  ${ORV_LC_EC_DIR}/scalar.cpp
  ${ORV_LC_EC_DIR}/simple.cpp
  ${ORV_LC_EC_DIR}/ec_montgomery.cpp
  ${ORV_LC_EC_DIR}/wnaf.cpp
  ${ORV_LC_EC_DIR}/ec_nistp.cpp
  ${ORV_LC_EC_DIR}/p224.cpp
  ${ORV_LC_EC_DIR}/p384.cpp
  ${ORV_LC_EC_DIR}/p521.cpp
  ${ORV_LC_EC_DIR}/oct.cpp
  ${ORV_LC_EC_DIR}/ec_key.cpp)

# The curve suite (ECDSA, ECDH, keys and encodings with it) on every Montgomery-kernel path.
if(ORV_BUILD_TESTS AND NOT ORV_BUILD_FUZZERS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  orv_lc_test(NAME orv_lc_ec_test
    SOURCES ${ORV_LC_EC_DIR}/ec_test.cpp ${ORV_LC_EC_DIR}/ec_vectors_test.cpp
            ${ORV_LC_EC_DIR}/ec_openssl_test.cpp ${ORV_LC_EC_DIR}/nistp_methods_test.cpp
    DEPS OpenSSL::Crypto
    CAPS "${ORV_LC_CAPS_NO_ADX_BMI2}" "${ORV_LC_CAPS_PORTABLE}")
  # OpenSSL's headers and the key record's extra-data types cannot share a unity batch.
  set_source_files_properties(${ORV_LC_EC_DIR}/ec_openssl_test.cpp
                              ${ORV_LC_EC_DIR}/nistp_methods_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()

# Constant-time check: the same binary again under valgrind memcheck with scalars and nonces marked
# undefined (not in sanitizer trees, which valgrind cannot run).
orv_lc_test(NAME orv_lc_ec_ct_test SOURCES ${ORV_LC_EC_DIR}/ec_ct_valgrind_test.cpp)
if(ORV_VALGRIND AND ORV_BUILD_TESTS AND NOT ORV_BUILD_FUZZERS AND NOT ORV_SANITIZE)
  add_test(NAME orv_lc_ec_ct_valgrind
           COMMAND ${ORV_VALGRIND} --error-exitcode=1 --quiet $<TARGET_FILE:orv_lc_ec_ct_test>)
  set_tests_properties(orv_lc_ec_ct_valgrind PROPERTIES LABELS "orv-lc;valgrind")
endif()

orv_lc_fuzzer(NAME orv_lc_ec_point_fuzzer SOURCES ${ORV_LC_EC_DIR}/ec_point_fuzzer.cpp SECONDS 10)
