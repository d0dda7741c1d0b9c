list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/poly.cpp ${CMAKE_CURRENT_LIST_DIR}/mldsa.cpp)

# Wycheproof vectors for the three sets, the arithmetic against FIPS 204's definitions, the
# encodings, sampling, key generation, signing and verification edges, and the PQDSA key objects.
orv_lc_test(NAME orv_lc_mldsa_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mldsa_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mldsa_poly_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mldsa_evp_test.cpp ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp)

# Constant-time check: the same binary again under valgrind memcheck with the private key and rnd
# undefined (not in sanitizer trees, which valgrind cannot run).
orv_lc_test(NAME orv_lc_mldsa_ct_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mldsa_ct_valgrind_test.cpp
  CONSTANT_TIME)
find_program(ORV_VALGRIND valgrind)
if(ORV_VALGRIND AND ORV_BUILD_TESTS AND NOT ORV_SANITIZE)
  add_test(NAME orv_lc_mldsa_ct_valgrind
           COMMAND ${ORV_VALGRIND} --error-exitcode=1 --quiet $<TARGET_FILE:orv_lc_mldsa_ct_test>)
  set_tests_properties(orv_lc_mldsa_ct_valgrind PROPERTIES LABELS "orv-lc;valgrind")
endif()
