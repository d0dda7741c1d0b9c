# The DER form of ECDSA signatures.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ecdsa_asn1.cpp)
orv_lc_fuzzer(NAME orv_lc_ecdsa_sig_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/ecdsa_sig_fuzzer.cpp
              SECONDS 10)
