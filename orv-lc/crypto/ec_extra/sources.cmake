# DER forms of EC keys and curve parameters.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ec_asn1.cpp)
