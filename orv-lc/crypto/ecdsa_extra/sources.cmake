# The DER form of ECDSA signatures.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ecdsa_asn1.cpp)
