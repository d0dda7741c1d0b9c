list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/ex_data.cpp)
orv_lc_test(NAME orv_lc_ex_data_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ex_data_test.cpp)
