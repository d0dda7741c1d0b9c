# RSA keys: the record and its checks, paddings, public and private operations, key generation.
set(ORV_LC_RSA_DIR ${CMAKE_CURRENT_LIST_DIR})
list(APPEND ORV_LC_SOURCES
  ${ORV_LC_RSA_DIR}/rsa.cpp
  ${ORV_LC_RSA_DIR}/padding.cpp
  ${ORV_LC_RSA_DIR}/rsa_ops.cpp
  ${ORV_LC_RSA_DIR}/keygen.cpp)

# The RSA tests run once per capability path (the exponentiation kernels differ); large keys and
# key generation run in a second binary outside the matrix.
orv_lc_test(NAME orv_lc_rsa_test
  SOURCES ${ORV_LC_RSA_DIR}/tests/rsa_test_util.cpp
          ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp
          ${ORV_LC_RSA_DIR}/tests/rsa_wycheproof_test.cpp
          ${ORV_LC_RSA_DIR}/tests/rsa_nist_test.cpp
          ${ORV_LC_RSA_DIR}/tests/rsa_ops_test.cpp
  CAPS ":~0x80100" "${ORV_LC_CAPS_PORTABLE}")
orv_lc_test(NAME orv_lc_rsa_large_test
  SOURCES ${ORV_LC_RSA_DIR}/tests/rsa_test_util.cpp
          ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp
          ${ORV_LC_RSA_DIR}/tests/rsa_wycheproof_large_test.cpp)
