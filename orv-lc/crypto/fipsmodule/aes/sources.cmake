# AES: the entry points, the three implementations (AES-NI, vector permutation, bit-sliced), the ECB
# wrapper and the counter-mode key set-up (fipsmodule/cipher/e_aes.cpp).
set(ORV_LC_AES_DIR ${CMAKE_CURRENT_LIST_DIR})
list(APPEND ORV_LC_SOURCES
  ${ORV_LC_AES_DIR}/aes.cpp
  ${ORV_LC_AES_DIR}/aes_hw.cpp
  ${ORV_LC_AES_DIR}/aes_vperm.cpp
  ${ORV_LC_AES_DIR}/aes_nohw.cpp
  ${ORV_LC_AES_DIR}/mode_wrappers.cpp
  ${ORV_LC_AES_DIR}/../cipher/e_aes.cpp)

# The AES suite runs as it stands and once per implementation path; ORV_AES_EXPECT names the
# implementation the entry points must report having used.
#   name @ OPENSSL_ia32cap @ expected implementation
if(ORV_BUILD_TESTS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  orv_lc_test(NAME orv_lc_aes_test SOURCES ${ORV_LC_AES_DIR}/aes_test.cpp DEPS OpenSSL::Crypto)
  set(ORV_AES_PATH_MATRIX
    "hw@@hw"
    "vperm@${ORV_LC_CAPS_NO_AESNI}@vperm"
    "nohw@~0x200020000000000@nohw"
    "portable@${ORV_LC_CAPS_PORTABLE}@nohw")
  foreach(row IN LISTS ORV_AES_PATH_MATRIX)
    string(REPLACE "@" ";" fields "${row}")
    list(GET fields 0 path)
    list(GET fields 1 caps)
    list(GET fields 2 expect)
    add_test(NAME orv_lc_aes_test.path.${path} COMMAND orv_lc_aes_test)
    set_tests_properties(orv_lc_aes_test.path.${path} PROPERTIES
      ENVIRONMENT "OPENSSL_ia32cap=${caps};ORV_AES_EXPECT=${expect}"
      LABELS "orv-lc;caps")
  endforeach()
endif()
