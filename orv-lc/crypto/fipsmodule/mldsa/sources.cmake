list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/poly.cpp ${CMAKE_CURRENT_LIST_DIR}/mldsa.cpp)

# Wycheproof vectors for the three sets, the arithmetic against FIPS 204's definitions, the
# encodings, sampling, key generation, signing and verification edges, and the PQDSA key objects.
orv_lc_test(NAME orv_lc_mldsa_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mldsa_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mldsa_poly_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/mldsa_evp_test.cpp ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp)
