list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/poly.cpp ${CMAKE_CURRENT_LIST_DIR}/mlkem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avx2/mlkem_avx2.cpp ${CMAKE_CURRENT_LIST_DIR}/avx2/tables.cpp)

# Wycheproof vectors for the three sets, the arithmetic against FIPS 203's definitions, the sampling
# and hashing edges, implicit rejection, the size-checked entry points and the KEM key objects.
orv_lc_test(NAME orv_lc_mlkem_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mlkem_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mlkem_evp_test.cpp
          ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp
  CAPS "${ORV_LC_CAPS_PORTABLE}")

# Constant-time check: the same binary again under valgrind memcheck with d, z, m and dk_pke marked
# undefined (not in sanitizer trees, which valgrind cannot run).
orv_lc_test(NAME orv_lc_mlkem_ct_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mlkem_ct_valgrind_test.cpp)
find_program(ORV_VALGRIND valgrind)
if(ORV_VALGRIND AND ORV_BUILD_TESTS AND NOT ORV_SANITIZE)
  add_test(NAME orv_lc_mlkem_ct_valgrind
           COMMAND ${ORV_VALGRIND} --error-exitcode=1 --quiet $<TARGET_FILE:orv_lc_mlkem_ct_test>)
  set_tests_properties(orv_lc_mlkem_ct_valgrind PROPERTIES LABELS "orv-lc;valgrind")
endif()
