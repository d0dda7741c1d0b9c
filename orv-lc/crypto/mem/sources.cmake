list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/mem.cpp)
orv_lc_test(NAME orv_lc_mem_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mem_test.cpp)
orv_lc_test(NAME orv_lc_mem_hooks_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mem_hooks_test.cpp)
