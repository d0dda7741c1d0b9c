# DSA: keys, signatures, DER, parameter and key generation.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsa.cpp)

# The DSA and DH tests compare with OpenSSL's libcrypto through openssl_ref.cpp, a unit of its own
# (OpenSSL's macros would rewrite the library's internal names) built on OpenSSL's legacy DSA and DH
# calls.
if(ORV_BUILD_TESTS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/openssl_ref.cpp PROPERTIES
    SKIP_UNITY_BUILD_INCLUSION ON COMPILE_OPTIONS "-Wno-deprecated-declarations")
endif()
set(ORV_LC_DSA_DH_TEST_SUPPORT
  ${CMAKE_CURRENT_LIST_DIR}/openssl_ref.cpp ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp)

# Vectors, edge cases and the key-object layer, once per kernel path.
orv_lc_test(NAME orv_lc_dsa_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsa_test.cpp ${CMAKE_CURRENT_LIST_DIR}/dsa_evp_test.cpp
          ${ORV_LC_DSA_DH_TEST_SUPPORT}
  DEPS OpenSSL::Crypto
  CAPS "${ORV_LC_CAPS_NO_ADX_BMI2}" "${ORV_LC_CAPS_PORTABLE}"
  ARITHMETIC)

# Parameter generation: outside the path matrix (and the emulated processor); the larger sizes run
# as entries of their own so that each stays within a few seconds.
if(ORV_BUILD_TESTS)
  add_executable(orv_lc_dsa_dh_gen_test ${CMAKE_CURRENT_LIST_DIR}/dsa_dh_gen_test.cpp
                                        ${ORV_LC_DSA_DH_TEST_SUPPORT})
  # A test program like orv_test's, registered below as three entries.
  set_target_properties(orv_lc_dsa_dh_gen_test PROPERTIES ORV_DRIVER ON ORV_TEST ON)
  target_link_libraries(orv_lc_dsa_dh_gen_test PRIVATE orv_build_flags orv_lc_crypto
                        orv_lc_test_vectors OpenSSL::Crypto GTest::gmock GTest::gtest_main)
  foreach(part IN ITEMS "small:-Sizes/DsaParameterGeneration.*/L2048*:Sizes/*/L3072*"
                        "L2048:Sizes/DsaParameterGeneration.*/L2048*"
                        "L3072:Sizes/DsaParameterGeneration.*/L3072*")
    string(REPLACE ":" ";" fields "${part}")
    list(GET fields 0 tag)
    string(REPLACE "${tag}:" "" filter "${part}")
    add_test(NAME orv_lc_dsa_dh_gen_test.${tag}
             COMMAND orv_lc_dsa_dh_gen_test --gtest_filter=${filter})
    set_tests_properties(orv_lc_dsa_dh_gen_test.${tag} PROPERTIES LABELS orv-lc)
  endforeach()
endif()

# Constant-time check: the binary runs again under valgrind memcheck with the secrets marked
# undefined (not in sanitizer trees, which valgrind cannot run).
orv_lc_test(NAME orv_lc_dsa_dh_ct_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dsa_dh_ct_test.cpp ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp
  CONSTANT_TIME)
find_program(ORV_VALGRIND valgrind)
if(ORV_VALGRIND AND ORV_BUILD_TESTS AND NOT ORV_SANITIZE)
  add_test(NAME orv_lc_dsa_dh_ct_valgrind
           COMMAND ${ORV_VALGRIND} --error-exitcode=1 --quiet $<TARGET_FILE:orv_lc_dsa_dh_ct_test>)
  set_tests_properties(orv_lc_dsa_dh_ct_valgrind PROPERTIES LABELS "orv-lc;valgrind")
endif()
