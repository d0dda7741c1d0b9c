# Build helpers shared by every package.
#
#   orv_library(NAME <target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
#       A static library whose public headers live in <pkg>/include.
#   orv_test(NAME <target> SOURCES ... [DEPS ...] [ENV VAR=VALUE ...] [LABELS ...])
#       A GoogleTest binary registered as one CTest entry. Its sources are compiled as one unit.
#   orv_threads_test(NAME <target> INTO <test target> SOURCES ... [DEPS ...])
#       Tests of a package's shared parts on several threads. With ORV_THREAD_TEST_PROGRAMS (the
#       thread-sanitizer tree) they are a program of their own, so that the tree builds only what
#       they need; elsewhere their sources join the package's test program <INTO>, whose unit has
#       already parsed the headers they share (a program of their own costs 8–12 CPU seconds more).
#   orv_driver(<target>)
#       Marks a test or benchmark program: code that drives the libraries. In sanitizer trees its
#       own sources go without edge coverage and debug information (see below).
#   orv_fuzzer(NAME <target> SOURCES ... [DEPS ...] [SECONDS n] [CORPUS dir])
#       A libFuzzer target; built only with ORV_BUILD_FUZZERS and run for a bounded time, starting
#       from the seed inputs in CORPUS when given (new inputs are added there); ORV_FUZZ_MAX_SECONDS,
#       when set, bounds every run (CI's short smoke runs). DEPS are the libraries it exercises:
#       they are compiled with coverage (ORV_FUZZED).
#
# With ORV_BUILD_FUZZERS the tree is a GCC build like the others in which every file carries ASan,
# UBSan and GCC's edge and comparison coverage: the fuzz targets link libFuzzer's runtime (from
# Debian's libclang-rt-14-dev) with cmake/fuzz/coverage_counters.cpp, which turns GCC's edge
# callbacks into the counters libFuzzer reads; the tests and other programs link
# cmake/fuzz/coverage_off.cpp, whose callbacks do nothing.

# lld links the instrumented test programs (a hundred megabytes each) three to four times faster
# than BFD ld.
find_program(ORV_LLD ld.lld)
if(ORV_LLD)
  add_link_options(-fuse-ld=lld)
endif()

set(ORV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a batched unit every source but the batch file counts as a header to GCC, so a class whose
  # member uses an anonymous-namespace type draws a linkage warning that means nothing there.
  list(APPEND ORV_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

add_library(orv_build_flags INTERFACE)
target_compile_options(orv_build_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX,C>:${ORV_WARNINGS}>)
# GCC collects its own heap's garbage from 128 MB on by default. The unity units of the SDK and the
# test programs grow to 1–2.5 GB, and collections from 128 MB on take 5–12% of their compile time;
# collecting from 1 GB on saves that, for about a fifth more peak memory per large unit. The object
# code is the same (the release tool links byte for byte alike).
target_compile_options(orv_build_flags INTERFACE
  "$<$<OR:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<COMPILE_LANG_AND_ID:C,GNU>>:--param=ggc-min-heapsize=1048576>")
if(ORV_SANITIZE OR ORV_BUILD_FUZZERS)
  target_compile_options(orv_build_flags INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(orv_build_flags INTERFACE -fsanitize=address,undefined)
  # Instrumented position-independent programs carry millions of relative relocations, which cost
  # a third of a second at every start; the end-to-end tests start the tool hundreds of times.
  target_link_options(orv_build_flags INTERFACE
    "$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
  # UBSan's pointer checks (null, alignment, vptr) are most of what it costs to compile: they
  # instrument every member access. The crypto library and the TLS provider keep them; elsewhere
  # ASan reports a null dereference itself and x86 tolerates misalignment. Test and benchmark
  # programs go without debug information too: GoogleTest names a failure's place.
  # Their own frames go without ASan's stack redzones (a quarter of a test program's compile time):
  # the libraries under test keep every check, heap and globals are checked everywhere, and a test
  # body's own locals are not what the suite is there to check. For the same reason their own
  # sources go without UBSan (an eighth of a test program's compile time): the libraries they drive
  # keep it. The SDK's benchmark programs are compiled and linked here but never run
  # (ORV_NOT_RUN): their own sources go without instrumentation.
  target_compile_options(orv_build_flags INTERFACE
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:ORV_ALL_CHECKS>>>:-fno-sanitize=null,alignment,vptr>"
    "$<$<BOOL:$<TARGET_PROPERTY:ORV_DRIVER>>:-g0;--param=asan-stack=0;-fno-sanitize=undefined>"
    "$<$<BOOL:$<TARGET_PROPERTY:ORV_NOT_RUN>>:-fno-sanitize=all>")
endif()
if(NOT ORV_SANITIZE AND NOT ORV_BUILD_FUZZERS)
  # Optimised trees exist to test the libraries as the optimiser builds them; the test programs'
  # own sources (GoogleTest's macros, vector tables) compile at -Og, in half the time of -O2.
  target_compile_options(orv_build_flags INTERFACE
    "$<$<AND:$<NOT:$<CONFIG:Debug>>,$<BOOL:$<TARGET_PROPERTY:ORV_TEST>>>:-Og>")
endif()
if(ORV_BUILD_FUZZERS)
  # Coverage guides the fuzzers through the code under test: the fuzz targets' own sources and the
  # libraries they exercise (their DEPS, marked ORV_FUZZED by orv_fuzzer). The rest of the SDK,
  # test and benchmark programs are never fuzzed, so they go without it (a sixteenth of a large
  # library unit's compile time).
  target_compile_options(orv_build_flags INTERFACE
    "$<$<OR:$<BOOL:$<TARGET_PROPERTY:ORV_FUZZED>>,$<BOOL:$<TARGET_PROPERTY:ORV_FUZZ_TARGET>>>:-fsanitize-coverage=trace-pc,trace-cmp>")

  file(GLOB ORV_FUZZER_RUNTIME /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)
  list(SORT ORV_FUZZER_RUNTIME)
  list(GET ORV_FUZZER_RUNTIME -1 ORV_FUZZER_RUNTIME)
  if(NOT EXISTS "${ORV_FUZZER_RUNTIME}")
    message(FATAL_ERROR "libFuzzer's runtime is missing: install libclang-rt-14-dev")
  endif()
  find_package(Threads REQUIRED)
  add_library(orv_fuzz_coverage OBJECT ${CMAKE_CURRENT_LIST_DIR}/fuzz/coverage_counters.cpp)
  # Every other program of the tree (tests, the tool, helpers) runs the instrumented code without
  # libFuzzer: its edge and comparison callbacks do nothing.
  add_library(orv_fuzz_coverage_off STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz/coverage_off.cpp)
  target_link_libraries(orv_build_flags INTERFACE
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:ORV_FUZZ_TARGET>>>:orv_fuzz_coverage_off>")

  # `orv_fuzzers` builds just the fuzz targets.
  add_custom_target(orv_fuzzers)
endif()

if(ORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

function(orv_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${A_NAME} STATIC ${A_SOURCES})
    # One unit per library: its files share the runtime's headers and their template instances
    # (coroutines, futures, JSON and XML readers), which batches of eight would compile again each time.
    set_target_properties(${A_NAME} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
    target_include_directories(${A_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} PRIVATE orv_build_flags ${A_PRIVATE_DEPS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(orv_driver target)
  set_target_properties(${target} PROPERTIES ORV_DRIVER ON)
endfunction()

function(orv_test)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  orv_driver(${A_NAME})
  set_target_properties(${A_NAME} PROPERTIES ORV_TEST ON)
  # One unit per test program: its files share the same headers and template instances, which
  # batches of eight would compile several times over.
  set_target_properties(${A_NAME} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
  target_link_libraries(${A_NAME} PRIVATE orv_build_flags ${A_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  set_tests_properties(${A_NAME} PROPERTIES
    ENVIRONMENT "${A_ENV}"
    LABELS "${A_LABELS}")
endfunction()

option(ORV_THREAD_TEST_PROGRAMS "The packages' threaded tests as programs of their own" OFF)

function(orv_threads_test)
  cmake_parse_arguments(A "" "NAME;INTO" "SOURCES;DEPS" ${ARGN})
  if(NOT ORV_BUILD_TESTS)
    return()
  endif()
  if(ORV_THREAD_TEST_PROGRAMS)
    orv_test(NAME ${A_NAME} SOURCES ${A_SOURCES} DEPS ${A_DEPS})
  else()
    target_sources(${A_INTO} PRIVATE ${A_SOURCES})
    target_link_libraries(${A_INTO} PRIVATE ${A_DEPS})
  endif()
endfunction()

function(orv_mark_fuzzed target)
  if(TARGET ${target})
    get_target_property(imported ${target} IMPORTED)
    if(NOT imported)
      set_property(TARGET ${target} PROPERTY ORV_FUZZED ON)
    endif()
  endif()
endfunction()

function(orv_fuzzer)
  cmake_parse_arguments(A "" "NAME;SECONDS;CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT ORV_BUILD_FUZZERS)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 20)
  endif()
  if(ORV_FUZZ_MAX_SECONDS AND A_SECONDS GREATER ORV_FUZZ_MAX_SECONDS)
    set(A_SECONDS ${ORV_FUZZ_MAX_SECONDS})
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  set_target_properties(${A_NAME} PROPERTIES ORV_FUZZ_TARGET ON)
  # The libraries it exercises carry the edge and comparison coverage that guides it (marked once
  # every package is defined, so that a library of a later package is marked too).
  foreach(dep IN LISTS A_DEPS)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL orv_mark_fuzzed [[${dep}]])")
  endforeach()
  target_link_libraries(${A_NAME} PRIVATE orv_build_flags ${A_DEPS}
    orv_fuzz_coverage ${ORV_FUZZER_RUNTIME} Threads::Threads ${CMAKE_DL_LIBS})
  # Our edge callback must win over the runtime's refusing one.
  target_link_options(${A_NAME} PRIVATE -Wl,--allow-multiple-definition)
  add_dependencies(orv_fuzzers ${A_NAME})
  add_test(NAME ${A_NAME}
           COMMAND ${A_NAME} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -print_final_stats=1
                   ${A_CORPUS})
endfunction()
