list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/err.cpp)
orv_lc_test(NAME orv_lc_err_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/err_test.cpp)
