# Diffie-Hellman: key record, checks, key pairs and shared secrets.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/dh.cpp)

# The core, DHParameter, the key-encoding row and the key-operation method, with the X25519 method
# (the other key-agreement method of evp_extra), once per kernel path.
orv_lc_test(NAME orv_lc_dh_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dh_test.cpp ${ORV_LC_DIR}/evp_extra/x25519_method_test.cpp
          ${ORV_LC_DIR}/dsa/openssl_ref.cpp
          ${ORV_LC_DIR}/fipsmodule/evp/evp_test_util.cpp
  DEPS OpenSSL::Crypto
  CAPS "${ORV_LC_CAPS_NO_ADX_BMI2}" "${ORV_LC_CAPS_PORTABLE}"
  ARITHMETIC)
