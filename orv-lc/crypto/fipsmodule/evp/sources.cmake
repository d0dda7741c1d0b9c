list(APPEND ORV_LC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/evp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/evp_ctx.cpp
  ${CMAKE_CURRENT_LIST_DIR}/digestsign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/p_hkdf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/p_hmac.cpp
  ${CMAKE_CURRENT_LIST_DIR}/p_ec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/p_rsa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/p_kem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/p_pqdsa.cpp)

# Key objects, contexts, digest signing and the HKDF and HMAC methods, with the key-encoding parsers
# of evp_extra.
orv_lc_test(NAME orv_lc_evp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/evp_test_util.cpp
          ${CMAKE_CURRENT_LIST_DIR}/evp_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/evp_ctx_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/evp_dispatch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/evp_hmac_hkdf_test.cpp
          ${ORV_LC_DIR}/evp_extra/evp_asn1_test.cpp)

# digestsign.cpp defines the strong digest_ctx_hmac_mode_init over the digest layer's weak fallback;
# a unity batch holding both would see two definitions.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/digestsign.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
