# Helpers that keep every library and test target built the same way.

# The worker side (gRPC, the schema runtime, the daemon's HTTP server and the
# code over them) is a module beside the executable, loaded only for the
# `worker` and `executor` commands (src/cmd/worker_side.h). Whatever places
# the executable elsewhere places the module beside it.
set(KV_WORKER_MODULE_NAME ruvazadozod-worker)
set(KV_WORKER_MODULE_FILE ${KV_WORKER_MODULE_NAME}${CMAKE_SHARED_MODULE_SUFFIX})

set(KV_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# g++ 12 reports -Wrestrict on plain std::string assignments once inlined at
# -O2 and above (a known false positive of that release); it would fail every
# optimised build under -Werror.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KV_WARNINGS -Wno-restrict)
  # The same release takes the std::optional and std::string members of
  # aggregates for read before they are set once a unity batch inlines them
  # (hpc/jobopts.cpp and worker/services.cpp at -O2 and -Os, far more at
  # -O3): in every optimising build type it stays a warning rather than
  # failing the build. Debug does not inline, and keeps it an error.
  list(APPEND KV_WARNINGS
       $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-error=maybe-uninitialized>)
endif()
# In a unity batch every source is an included file, so g++ takes a class of
# a source that uses that source's anonymous namespace for one of a header.
if(KV_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KV_WARNINGS -Wno-subobject-linkage)
endif()

# kv_library(<folder-name> [SOURCES ...] [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [DEPS ...])
# Makes the static library kv_<name> from the given sources (a header-only
# interface library when there are none); include paths are relative to src/.
# PUBLIC_DEPS are the libraries the public headers include, PRIVATE_DEPS the
# ones only the sources use. DEPS is the older spelling of PUBLIC_DEPS.
# Every include of a library must be one of its declared deps: the
# check_deps test compares them (scripts/check-deps).
function(kv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(target kv_${name})
  set(public ${ARG_DEPS} ${ARG_PUBLIC_DEPS})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${target} PRIVATE ${KV_WARNINGS})
    target_link_libraries(${target} PUBLIC ${public} PRIVATE ${ARG_PRIVATE_DEPS})
    # Every library may go into the worker module (a shared object) as well as
    # into the executable. The module binds its own symbols to itself, so no
    # call needs to stay open to interposition.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(${target} PRIVATE -fno-semantic-interposition)
  else()
    if(ARG_PRIVATE_DEPS)
      message(FATAL_ERROR "${target}: a library without sources has no private deps")
    endif()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${public})
  endif()
  kv_record_deps(library ${target} ${public} ${ARG_PRIVATE_DEPS})
endfunction()

# Notes a target's folder and declared deps for the include check.
function(kv_record_deps kind target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  list(JOIN ARGN " " deps)
  set_property(GLOBAL APPEND PROPERTY KV_DEP_MANIFEST "${kind} ${target} ${folder} : ${deps}")
endfunction()

# Writes what kv_record_deps noted, one target a line, for scripts/check-deps.
function(kv_write_dep_manifest path)
  get_property(lines GLOBAL PROPERTY KV_DEP_MANIFEST)
  list(JOIN lines "\n" text)
  file(WRITE ${path} "${text}\n")
endfunction()

# kv_test(<folder-name> SOURCES ... [DEPS ...] [DATA_DIR <dir>])
# Makes the one test binary kv_<name>_test of a library and registers its cases
# with CTest. DATA_DIR (relative to the folder) reaches the test as the
# absolute path KV_TEST_DATA_DIR, so the binary finds its data wherever it is
# started from.
function(kv_test name)
  if(NOT KV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DATA_DIR" "SOURCES;DEPS" ${ARGN})
  set(target kv_${name}_test)
  add_executable(${target} ${ARG_SOURCES})
  if(ARG_DATA_DIR)
    cmake_path(ABSOLUTE_PATH ARG_DATA_DIR BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
               NORMALIZE OUTPUT_VARIABLE data_dir)
    target_compile_definitions(${target} PRIVATE KV_TEST_DATA_DIR="${data_dir}")
  endif()
  target_compile_options(${target} PRIVATE ${KV_WARNINGS} ${KV_TEST_CODE_FLAGS})
  target_link_libraries(${target} PRIVATE kv_${name} ${ARG_DEPS} kv_test_support GTest::gmock
                                          GTest::gtest_main)
  kv_record_deps(test ${target} kv_${name} ${ARG_DEPS} kv_test_support)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
endfunction()

# kv_fuzz(<name> SOURCES ... [DEPS ...] [DICT <file>] [SEEDS <dir>])
# Makes the libFuzzer target kv_<name>_fuzz when KV_FUZZ is on (a build
# directory of its own, configured with clang: see the top-level file) and
# records it for scripts/fuzz with its dictionary and seed corpus (relative to
# the folder). DEPS are the libraries it links, built in the same directory
# with the same instrumentation; nothing else of the project is built.
#
# In the tests' build (no libFuzzer there) the same sources make
# kv_<name>_fuzz_replay under fuzz/replay_main.cpp instead, and the test
# fuzz_replay_<name> runs it over the seed corpus and variations of it.
function(kv_fuzz name)
  cmake_parse_arguments(ARG "" "DICT;SEEDS" "SOURCES;DEPS" ${ARGN})
  if(NOT KV_FUZZ)
    if(KV_BUILD_TESTS)
      kv_fuzz_replay(${name} "${ARG_SOURCES}" "${ARG_DEPS}" "${ARG_DICT}" "${ARG_SEEDS}")
    endif()
    return()
  endif()
  set(target kv_${name}_fuzz)
  add_executable(${target} ${ARG_SOURCES})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${KV_WARNINGS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  set(dict "")
  if(ARG_DICT)
    cmake_path(ABSOLUTE_PATH ARG_DICT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE dict)
  endif()
  set(seeds "")
  if(ARG_SEEDS)
    cmake_path(ABSOLUTE_PATH ARG_SEEDS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
               OUTPUT_VARIABLE seeds)
  endif()
  set_property(GLOBAL APPEND PROPERTY KV_FUZZ_TARGETS
               "${name}\t$<TARGET_FILE:${target}>\t${dict}\t${seeds}")
endfunction()

# Writes the targets kv_fuzz made, one a line (name, executable, dictionary,
# seed corpus, separated by tabs), for scripts/fuzz.
function(kv_write_fuzz_manifest path)
  get_property(lines GLOBAL PROPERTY KV_FUZZ_TARGETS)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${path} CONTENT "${text}\n")
endfunction()

# Seconds each replay test spends on variations once the seeds have run.
set(KV_FUZZ_REPLAY_SECONDS 2)

function(kv_fuzz_replay name sources deps dict seeds)
  # The driver, built once; its main() is what each target links from it.
  if(NOT TARGET kv_fuzz_replay_main)
    add_library(kv_fuzz_replay_main STATIC ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_compile_options(kv_fuzz_replay_main PRIVATE ${KV_WARNINGS} ${KV_TEST_CODE_FLAGS})
  endif()
  set(target kv_${name}_fuzz_replay)
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # Some targets compile the library sources they drive themselves: they
  # keep the libraries' options and both sanitizers.
  target_compile_options(${target} PRIVATE ${KV_WARNINGS})
  target_link_libraries(${target} PRIVATE ${deps} kv_fuzz_replay_main)
  set(args -max_total_time=${KV_FUZZ_REPLAY_SECONDS})
  if(dict)
    cmake_path(ABSOLUTE_PATH dict BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE dict)
    list(APPEND args -dict=${dict})
  endif()
  if(seeds)
    cmake_path(ABSOLUTE_PATH seeds BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE seeds)
    list(APPEND args ${seeds})
  endif()
  add_test(NAME fuzz_replay_${name} COMMAND ${target} ${args}
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
