# DER forms of RSA keys and RSASSA-PSS parameters, and the RSA key-encoding slots.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/rsa_asn1.cpp)
