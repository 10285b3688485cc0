# Helpers that keep every library and test target built the same way.

set(KV_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# g++ 12 reports -Wrestrict on plain std::string assignments once inlined at
# -O2 and above (a known false positive of that release); it would fail every
# optimised build under -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KV_WARNINGS -Wno-restrict)
endif()

# kv_library(<folder-name> SOURCES ... [DEPS ...])
# Makes the static library kv_<name> from the given sources; include paths are
# relative to src/.
function(kv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target kv_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${KV_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# kv_test(<folder-name> SOURCES ... [DEPS ...])
# Makes the one test binary kv_<name>_test of a library and registers its cases
# with CTest.
function(kv_test name)
  if(NOT KV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target kv_${name}_test)
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${KV_WARNINGS})
  target_link_libraries(${target} PRIVATE kv_${name} ${ARG_DEPS} kv_test_support GTest::gmock
                                          GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "KV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
