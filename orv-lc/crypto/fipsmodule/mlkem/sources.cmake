list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/poly.cpp ${CMAKE_CURRENT_LIST_DIR}/mlkem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/avx2/mlkem_avx2.cpp ${CMAKE_CURRENT_LIST_DIR}/avx2/tables.cpp)

# Wycheproof vectors for the three sets, the arithmetic against FIPS 203's definitions, the sampling
# and hashing edges, implicit rejection, the size-checked entry points and the KEM key objects.
# The AVX2 kernels against the portable code, the path choice and the cross-path corpus with them.
orv_lc_test(NAME orv_lc_mlkem_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mlkem_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mlkem_evp_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mlkem_avx2_test.cpp
          ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp)
# Path matrix: the whole suite once per row, each naming in ORV_MLKEM_EXPECT the path the
# dispatcher must take (the plain run follows the processor). Clearing BMI2 keeps the AVX2 path:
# the AVX2 sampler forms its lane mask without a bit extract. A row the processor cannot run skips
# the path check with a message.
#   name @ OPENSSL_ia32cap @ expected path
set(ORV_MLKEM_PATH_MATRIX
  "no_avx2@${ORV_LC_CAPS_NO_AVX2}@portable"
  "no_bmi2@:~0x100@avx2"
  "portable@${ORV_LC_CAPS_PORTABLE}@portable")
if(TARGET orv_lc_mlkem_test)
  foreach(row IN LISTS ORV_MLKEM_PATH_MATRIX)
    string(REPLACE "@" ";" fields "${row}")
    list(GET fields 0 path)
    list(GET fields 1 caps)
    list(GET fields 2 expect)
    add_test(NAME orv_lc_mlkem_test.path.${path} COMMAND orv_lc_mlkem_test)
    set_tests_properties(orv_lc_mlkem_test.path.${path} PROPERTIES
      ENVIRONMENT "OPENSSL_ia32cap=${caps};ORV_MLKEM_EXPECT=${expect}"
      LABELS "orv-lc;caps")
  endforeach()
  if(TEST orv_lc_mlkem_test.nehalem)
    set_property(TEST orv_lc_mlkem_test.nehalem APPEND PROPERTY ENVIRONMENT ORV_MLKEM_EXPECT=portable)
  endif()
endif()

# Constant-time check: the same binary again under valgrind memcheck with d, z, m and dk_pke marked
# undefined (not in sanitizer trees, which valgrind cannot run).
orv_lc_test(NAME orv_lc_mlkem_ct_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mlkem_ct_valgrind_test.cpp
  CONSTANT_TIME)
find_program(ORV_VALGRIND valgrind)
if(ORV_VALGRIND AND ORV_BUILD_TESTS AND NOT ORV_SANITIZE)
  add_test(NAME orv_lc_mlkem_ct_valgrind
           COMMAND ${ORV_VALGRIND} --error-exitcode=1 --quiet $<TARGET_FILE:orv_lc_mlkem_ct_test>)
  set_tests_properties(orv_lc_mlkem_ct_valgrind PROPERTIES LABELS "orv-lc;valgrind")
endif()
