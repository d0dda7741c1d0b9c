list(APPEND ORV_LC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack.cpp)
orv_lc_test(NAME orv_lc_thread_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/thread_test.cpp)
orv_lc_test(NAME orv_lc_stack_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stack_test.cpp)
