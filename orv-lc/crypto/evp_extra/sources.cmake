list(APPEND ORV_LC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/codecs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/evp_asn1.cpp
  ${CMAKE_CURRENT_LIST_DIR}/p_dh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/p_dsa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/p_x25519.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ec_codec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pqdsa_codec.cpp)

# Both key parsers, seeded with the DER keys of the vector package and of the Wycheproof files
# kept in the repository (make_evp_seeds.py, run when the fuzz target is built).
set(ORV_LC_EVP_SEEDS ${CMAKE_CURRENT_BINARY_DIR}/evp_parse_seeds)
orv_lc_fuzzer(NAME orv_lc_evp_parse_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/evp_parse_fuzzer.cpp
              SECONDS 20 CORPUS ${ORV_LC_EVP_SEEDS})
if(TARGET orv_lc_evp_parse_fuzzer)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  file(GLOB ORV_LC_WYCHEPROOF_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/third_party/wycheproof/*.json.gz)
  add_custom_command(OUTPUT ${ORV_LC_EVP_SEEDS}.stamp
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_evp_seeds.py ${ORV_LC_NIST_VECTOR_DIR}
            ${PROJECT_SOURCE_DIR}/third_party/wycheproof ${ORV_LC_EVP_SEEDS}
    COMMAND ${CMAKE_COMMAND} -E touch ${ORV_LC_EVP_SEEDS}.stamp
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_evp_seeds.py ${ORV_LC_WYCHEPROOF_FILES}
    COMMENT "Seeds of orv_lc_evp_parse_fuzzer")
  add_custom_target(orv_lc_evp_parse_seeds DEPENDS ${ORV_LC_EVP_SEEDS}.stamp)
  add_dependencies(orv_lc_evp_parse_fuzzer orv_lc_evp_parse_seeds)
endif()
