# ECDH shared secrets.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ecdh.cpp)
