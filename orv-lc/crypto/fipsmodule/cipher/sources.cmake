# The AEAD interface, GHASH and GCM, and the AES-GCM descriptions. (e_aes.cpp, the AES key set-up
# for counter-mode users, is listed with AES in fipsmodule/aes/sources.cmake.)
set(ORV_LC_CIPHER_DIR ${CMAKE_CURRENT_LIST_DIR})
list(APPEND ORV_LC_SOURCES ${ORV_LC_CIPHER_DIR}/aead.cpp ${ORV_LC_CIPHER_DIR}/gcm.cpp
  ${ORV_LC_CIPHER_DIR}/ghash_x86.cpp ${ORV_LC_CIPHER_DIR}/e_aes_gcm.cpp)

# The AEAD suite: ChaCha20 and Poly1305 (chacha/), ChaCha20-Poly1305 (cipher_extra/), GHASH, GCM, the
# AEAD interface and the AES-GCM descriptions (here), in one binary, with the misuse table over the
# AEADs, AES key expansion and RSA context copies. It runs once as it stands, once
# per row of the path matrix below, and (where valgrind exists) its constant-time cases under
# memcheck.
if(ORV_BUILD_TESTS)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  orv_lc_test(NAME orv_lc_aead_test
    SOURCES ${ORV_LC_DIR}/chacha/chacha_test.cpp
            ${ORV_LC_DIR}/cipher_extra/chacha20_poly1305_test.cpp
            ${ORV_LC_DIR}/cipher_extra/poly1305_gpr_test.cpp
            ${ORV_LC_CIPHER_DIR}/tests/gcm_test.cpp
            ${ORV_LC_CIPHER_DIR}/tests/gcm_bulk_forms_test.cpp
            ${ORV_LC_CIPHER_DIR}/tests/aead_test.cpp
            ${ORV_LC_CIPHER_DIR}/tests/gcm_counter_wrap_test.cpp
            ${ORV_LC_CIPHER_DIR}/tests/misuse_test.cpp
    DEPS OpenSSL::Crypto)
  set_property(TEST orv_lc_aead_test APPEND PROPERTY ENVIRONMENT "ORV_AEAD_CAVP_FULL=1")
  # The misuse table reaches the RSA internals, whose headers do not mix with OpenSSL's in one unit.
  set_source_files_properties(${ORV_LC_CIPHER_DIR}/tests/misuse_test.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

  # Path matrix: each row forces one set of implementations through OPENSSL_ia32cap (clearing
  # AVX-512F too, word 2 bit 16, so that a row keeps its meaning once AVX-512 paths exist) and
  # names, in ORV_AEAD_EXPECT, what the queries must report.
  #   name @ OPENSSL_ia32cap @ expected paths
  # The first four rows leave AVX-512F alone: "avx512" takes the AVX-512 GHASH and bulk routines,
  # the next two (VPCLMULQDQ, VAES cleared) fall back to the AVX GHASH and the stitched routine, and
  # the last keeps the AVX-512 GHASH under the generic message code. Where the processor lacks the
  # AVX-512 GCM features, the query test skips the rows that expect them.
  set(ORV_AEAD_PATH_MATRIX
    "avx512@@aes=hw,ghash=avx512,bulk=avx512"
    "no_vpclmulqdq@:~0x40000000000@aes=hw,ghash=avx,bulk=stitched"
    "no_vaes@:~0x20000000000@aes=hw,ghash=avx,bulk=stitched"
    "avx512_no_aesni@${ORV_LC_CAPS_NO_AESNI}@aes=vperm,ghash=avx512,bulk=none"
    "default@:~0x10000@aes=hw,ghash=avx,bulk=stitched,chacha=avx2,chacha_mid=avx2,c20p=avx2,c20p_short=avx2"
    "ssse3_quad@:~0x10020@ghash=avx,bulk=stitched,chacha=ssse3_quad,chacha_mid=ssse3_quad,c20p=sse,c20p_short=sse_short"
    "ssse3_single@~0x400000000000000:~0x10020@chacha=ssse3_quad,chacha_mid=ssse3_single,c20p=sse,c20p_short=sse_short"
    "c20p_portable@~0x8000000000000:~0x10000@chacha=avx2,c20p=portable,c20p_short=portable"
    "no_aesni@${ORV_LC_CAPS_NO_AESNI}:~0x10000@aes=vperm,ghash=avx,bulk=none"
    "clmul@~0x40000000000000:~0x10000@aes=hw,ghash=clmul,bulk=none"
    "ghash_ssse3@~0x200000000:~0x10000@aes=hw,ghash=ssse3,bulk=none"
    "ghash_portable@~0x20200000000:~0x10000@aes=hw,ghash=portable,bulk=none,chacha=avx2"
    "portable@${ORV_LC_CAPS_PORTABLE}@aes=nohw,ghash=portable,bulk=none,chacha=scalar,chacha_mid=scalar,c20p=portable,c20p_short=portable")
  foreach(row IN LISTS ORV_AEAD_PATH_MATRIX)
    string(REPLACE "@" ";" fields "${row}")
    list(GET fields 0 path)
    list(GET fields 1 caps)
    list(GET fields 2 expect)
    add_test(NAME orv_lc_aead_test.path.${path} COMMAND orv_lc_aead_test)
    set_tests_properties(orv_lc_aead_test.path.${path} PROPERTIES
      ENVIRONMENT "OPENSSL_ia32cap=${caps};ORV_AEAD_EXPECT=${expect}"
      LABELS "orv-lc;caps")
  endforeach()
endif()

# Constant-time check: secrets marked undefined, run under valgrind memcheck (not in sanitizer trees,
# which valgrind cannot run).
orv_lc_test(NAME orv_lc_aead_ct_test SOURCES ${ORV_LC_CIPHER_DIR}/tests/aead_ct_valgrind_test.cpp
  CONSTANT_TIME)
find_program(ORV_VALGRIND valgrind)
if(ORV_VALGRIND AND ORV_BUILD_TESTS AND NOT ORV_SANITIZE)
  add_test(NAME orv_lc_aead_ct_valgrind
           COMMAND ${ORV_VALGRIND} --error-exitcode=1 --quiet $<TARGET_FILE:orv_lc_aead_ct_test>)
  set_tests_properties(orv_lc_aead_ct_valgrind PROPERTIES LABELS "orv-lc;valgrind")
endif()

# The emulated processor with VAES and AVX2 but neither AVX-512F nor VPCLMULQDQ: the AVX-512 GCM
# gate stays shut although VAES is there.
if(ORV_QEMU_X86_64 AND ORV_BUILD_TESTS)
  add_test(NAME orv_lc_aead_test.qemu_max COMMAND ${ORV_QEMU_X86_64} -cpu max $<TARGET_FILE:orv_lc_aead_test>)
  set_tests_properties(orv_lc_aead_test.qemu_max PROPERTIES
    ENVIRONMENT "ORV_AEAD_EXPECT=aes=hw,ghash=avx,bulk=stitched"
    LABELS "orv-lc;qemu")
endif()
