list(APPEND ORV_LC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cbb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cbs.cpp)
orv_lc_test(NAME orv_lc_bytestring_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bytestring_test.cpp)
orv_lc_fuzzer(NAME orv_lc_cbs_fuzzer SOURCES ${CMAKE_CURRENT_LIST_DIR}/cbs_fuzzer.cpp SECONDS 15)
