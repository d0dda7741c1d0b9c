# DHParameter DER and Diffie-Hellman parameter generation.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/dh_asn1.cpp)
