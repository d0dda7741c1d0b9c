# The CPU-jitter entropy collector behind the random generator's seed source, and a tool that prints
# the SP 800-90B most-common-value estimate of its raw samples.
list(APPEND ORV_LC_SOURCES ${CMAKE_CURRENT_LIST_DIR}/jitter.cpp)
if(NOT ORV_BUILD_FUZZERS)
  add_executable(orv_lc_jitter_estimate ${CMAKE_CURRENT_LIST_DIR}/jitter_estimate_main.cpp)
  target_link_libraries(orv_lc_jitter_estimate PRIVATE orv_lc_crypto orv_build_flags)
endif()
