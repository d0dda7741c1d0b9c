list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/digest.cpp ${CMAKE_CURRENT_LIST_DIR}/digests.cpp)

# The digest suite (known answers, contexts, HMAC, HKDF, the TLS PRF, kernels against the portable
# code). It runs once as it stands and once per row of the path matrix below.
orv_lc_test(NAME orv_lc_digest_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/digest_kat_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/digest_ctx_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/digest_kernel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/hmac_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/kdf_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/digest_test_util.cpp)

# Path matrix: each row forces one set of SHA kernels through OPENSSL_ia32cap (clearing bits only,
# plus the vendor bit, which the override may always set) and names, in ORV_DIGEST_EXPECT, the
# kernel each family must report having run. A kernel the processor cannot run is skipped with a
# message instead.
#   name @ OPENSSL_ia32cap @ expected kernels
set(ORV_DIGEST_PATH_MATRIX
  "shani@@sha1=shani,sha256=shani,keccak_x4=avx2"
  "avx2@~0x40000000:~0x20000000@sha1=avx2,sha256=ssse3,sha512=nohw,keccak_x4=avx2"
  "avx@|0x40000000:~0x20000020@sha1=avx,sha256=avx,sha512=avx,keccak_x4=scalar"
  "ssse3@~0x1000000040000000:~0x20000020@sha1=ssse3,sha256=ssse3,sha512=nohw,keccak_x4=scalar"
  "shani_no_ssse3@~0x20000000000@sha1=nohw,sha256=shani"
  "portable@~0xffffffffbfffffff:~0xffffffffffffffff@sha1=nohw,sha256=nohw,sha512=nohw,keccak_x4=scalar")
if(TARGET orv_lc_digest_test)
  foreach(row IN LISTS ORV_DIGEST_PATH_MATRIX)
    string(REPLACE "@" ";" fields "${row}")
    list(GET fields 0 path)
    list(GET fields 1 caps)
    list(GET fields 2 expect)
    add_test(NAME orv_lc_digest_test.path.${path} COMMAND orv_lc_digest_test)
    set_tests_properties(orv_lc_digest_test.path.${path} PROPERTIES
      ENVIRONMENT "OPENSSL_ia32cap=${caps};ORV_DIGEST_EXPECT=${expect}"
      LABELS "orv-lc;caps")
  endforeach()
endif()

# Differential test against OpenSSL's libcrypto on random inputs (test-only link).
if(ORV_BUILD_TESTS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  orv_lc_test(NAME orv_lc_digest_openssl_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/digest_openssl_test.cpp ${CMAKE_CURRENT_LIST_DIR}/digest_test_util.cpp
    DEPS OpenSSL::Crypto)
endif()
