list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/obj.cpp)
orv_lc_test(NAME orv_lc_obj_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/obj_test.cpp)
