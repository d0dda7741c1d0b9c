# DER forms of EC keys and curve parameters.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ec_asn1.cpp)
orv_lc_fuzzer(NAME orv_lc_ec_der_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/ec_der_fuzzer.cpp SECONDS 10)
