list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/poly.cpp ${CMAKE_CURRENT_LIST_DIR}/mlkem.cpp)

# Wycheproof vectors for the three sets, the arithmetic against FIPS 203's definitions, the sampling
# and hashing edges, implicit rejection, the size-checked entry points and the KEM key objects.
orv_lc_test(NAME orv_lc_mlkem_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mlkem_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mlkem_evp_test.cpp
          ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp
  CAPS "${ORV_LC_CAPS_PORTABLE}")
