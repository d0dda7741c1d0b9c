# Build helpers shared by every package.
#
#   orv_library(NAME <target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
#       A static library whose public headers live in <pkg>/include.
#   orv_test(NAME <target> SOURCES ... [DEPS ...] [ENV VAR=VALUE ...] [LABELS ...])
#       A GoogleTest binary registered as one CTest entry.
#   orv_fuzzer(NAME <target> SOURCES ... [DEPS ...] [SECONDS n])
#       A libFuzzer target; built only with ORV_BUILD_FUZZERS (clang) and run for a bounded time.

set(ORV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

add_library(orv_build_flags INTERFACE)
target_compile_options(orv_build_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:${ORV_WARNINGS}>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Clang 14 implements what libstdc++ 12's <expected> needs but does not announce it.
  target_compile_options(orv_build_flags INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L>)
endif()
if(ORV_SANITIZE)
  target_compile_options(orv_build_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(orv_build_flags INTERFACE -fsanitize=address,undefined)
endif()
if(ORV_BUILD_FUZZERS)
  target_compile_options(orv_build_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(orv_build_flags INTERFACE -fsanitize=address,undefined)
endif()

if(ORV_BUILD_FUZZERS)
  # The fuzz tree builds only what the fuzz targets need.
  add_custom_target(orv_fuzzers)
endif()

if(ORV_BUILD_TESTS AND NOT ORV_BUILD_FUZZERS)
  find_package(GTest REQUIRED)
endif()

function(orv_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${A_NAME} STATIC ${A_SOURCES})
    target_include_directories(${A_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE orv_build_flags ${A_PRIVATE_DEPS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(orv_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  if(NOT ORV_BUILD_TESTS OR ORV_BUILD_FUZZERS)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE orv_build_flags ${A_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  set_tests_properties(${A_NAME} PROPERTIES
    ENVIRONMENT "ORV_SOURCE_DIR=${PROJECT_SOURCE_DIR};${A_ENV}"
    LABELS "${A_LABELS}")
endfunction()

function(orv_fuzzer)
  cmake_parse_arguments(A "" "NAME;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ORV_BUILD_FUZZERS)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE orv_build_flags ${A_DEPS})
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(orv_fuzzers ${A_NAME})
  add_test(NAME ${A_NAME}
           COMMAND ${A_NAME} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -print_final_stats=1)
endfunction()
