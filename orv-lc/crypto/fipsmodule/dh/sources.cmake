# Diffie-Hellman: key record, checks, key pairs and shared secrets.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/dh.cpp)
