# Big-number text and DER conversions.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/convert.cpp ${CMAKE_CURRENT_LIST_DIR}/bn_asn1.cpp)
