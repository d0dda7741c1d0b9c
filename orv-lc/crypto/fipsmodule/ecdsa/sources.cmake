# ECDSA signing and verification.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ecdsa.cpp)
