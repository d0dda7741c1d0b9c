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
  ${ORV_LC_EC_DIR}/nistp-x86_64.S
  ${ORV_LC_EC_DIR}/oct.cpp
  ${ORV_LC_EC_DIR}/ec_key.cpp
  ${ORV_LC_EC_DIR}/p256-nistz.cpp
  ${ORV_LC_EC_DIR}/p256_arith.cpp
  ${ORV_LC_EC_DIR}/p256_table.cpp)
# The P-256 arithmetic keeps short helper names in its anonymous namespaces and the table is one
# large constant: each compiles as its own unit.
set_source_files_properties(${ORV_LC_EC_DIR}/p256-nistz.cpp ${ORV_LC_EC_DIR}/p256_arith.cpp
  ${ORV_LC_EC_DIR}/p256_table.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

# The curve suite (ECDSA, ECDH, keys and encodings with it) on every Montgomery-kernel path.
if(ORV_BUILD_TESTS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  # Sanitizer trees run the whole suite on the default path only and the other paths through the
  # P-256 path rows below.
  set(ORV_EC_TEST_CAPS "${ORV_LC_CAPS_NO_ADX_BMI2}" "${ORV_LC_CAPS_PORTABLE}" "${ORV_LC_CAPS_NO_AVX2}"
      "~0x1000000000000000")
  orv_lc_test(NAME orv_lc_ec_test
    SOURCES ${ORV_LC_EC_DIR}/ec_test.cpp ${ORV_LC_EC_DIR}/ec_vectors_test.cpp
            ${ORV_LC_EC_DIR}/ec_openssl_test.cpp ${ORV_LC_EC_DIR}/p256_test.cpp
            ${ORV_LC_EC_DIR}/nistp_methods_test.cpp
    DEPS OpenSSL::Crypto
    CAPS ${ORV_EC_TEST_CAPS}
    ARITHMETIC
    # Three quarters of the emulated run; the CAVP cases sign, verify and agree on every curve.
    NEHALEM_SKIP "Files/WycheproofEcdsa.*:Files/WycheproofEcdhSpki.*:Files/WycheproofEcdhPoint.*")
  # OpenSSL's headers and the key record's extra-data types cannot share a unity batch.
  set_source_files_properties(${ORV_LC_EC_DIR}/ec_openssl_test.cpp ${ORV_LC_EC_DIR}/p256_test.cpp
    ${ORV_LC_EC_DIR}/nistp_methods_test.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # P-256 path rows: the P-256 tests once per capability row, each held to the forms it must take
  # (ORV_P256_EXPECT names the forms the row forces; the others follow the processor).
  #   name @ OPENSSL_ia32cap @ expected paths
  set(ORV_P256_PATH_MATRIX
    "plain@${ORV_LC_CAPS_NO_ADX_BMI2}@arith=plain"
    "sse2@${ORV_LC_CAPS_NO_AVX2}@select=sse2"
    "no_avx@~0x1000000000000000@inverse=generic"
    "portable@${ORV_LC_CAPS_PORTABLE}@arith=plain,select=sse2,inverse=generic")
  foreach(row IN LISTS ORV_P256_PATH_MATRIX)
    string(REPLACE "@" ";" fields "${row}")
    list(GET fields 0 path)
    list(GET fields 1 caps)
    list(GET fields 2 expect)
    add_test(NAME orv_lc_ec_test.p256_path.${path} COMMAND orv_lc_ec_test --gtest_filter=P256*)
    set_tests_properties(orv_lc_ec_test.p256_path.${path} PROPERTIES
      ENVIRONMENT "OPENSSL_ia32cap=${caps};ORV_P256_EXPECT=${expect}"
      LABELS "orv-lc;caps")
  endforeach()
endif()

# Constant-time check: the same binary again under valgrind memcheck with scalars and nonces marked
# undefined (not in sanitizer trees, which valgrind cannot run).
# Valgrind hides ADX from the program's CPUID, so the MULX/ADX forms, which the test then calls
# directly, are gated on the host's capability word 2, read outside valgrind (ORV_HOST_CPU_WORD2).
orv_lc_test(NAME orv_lc_ec_ct_test SOURCES ${ORV_LC_EC_DIR}/ec_ct_valgrind_test.cpp
                                         ${ORV_LC_EC_DIR}/p256_ct_valgrind_test.cpp
                                         CONSTANT_TIME)
if(ORV_VALGRIND AND ORV_BUILD_TESTS AND NOT ORV_SANITIZE)
  add_test(NAME orv_lc_ec_ct_valgrind
           COMMAND sh -c "ORV_HOST_CPU_WORD2=$(\"$1\" | sed -n 's/^word 2: //p') exec \"$2\" --error-exitcode=1 --quiet \"$3\""
                   sh $<TARGET_FILE:orv_lc_cpucap> ${ORV_VALGRIND} $<TARGET_FILE:orv_lc_ec_ct_test>)
  set_tests_properties(orv_lc_ec_ct_valgrind PROPERTIES LABELS "orv-lc;valgrind")
endif()

orv_lc_fuzzer(NAME orv_lc_ec_point_fuzzer SOURCES ${ORV_LC_EC_DIR}/ec_point_fuzzer.cpp SECONDS 10)
