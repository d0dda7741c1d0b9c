list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/poly.cpp ${CMAKE_CURRENT_LIST_DIR}/mlkem.cpp)

# Wycheproof vectors for the three sets, the arithmetic against FIPS 203's definitions, the sampling
# and hashing edges, implicit rejection and the size-checked entry points.
orv_lc_test(NAME orv_lc_mlkem_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mlkem_test.cpp
  CAPS "${ORV_LC_CAPS_PORTABLE}")
