# Helpers for components and their unit tests.
#
#   marnivole_add_gtest(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>])
#
# builds one GoogleTest executable and registers its tests with CTest. Does
# nothing unless MARNIVOLE_BUILD_TESTS is on.
#
# MARNIVOLE_TEST_PCH precompiles the GoogleTest header once per test
# executable instead of parsing it in every test source (scripts/test.sh
# turns it on for its one-off builds; off by default, as ccache does not
# cache sources compiled with a precompiled header unless told to).
option(MARNIVOLE_TEST_PCH "Precompile the GoogleTest header of the test executables" OFF)
# Compile options of the test executables alone, after the build type's: the
# one-off sanitizer build of scripts/test.sh optimises the libraries under
# test but compiles the tests themselves, which only call and compare, at -O0.
set(MARNIVOLE_TEST_CXX_FLAGS "" CACHE STRING "Extra compile options of the test executables")
# MARNIVOLE_UNITY compiles each component library as jumbo translation units
# of MARNIVOLE_UNITY_BATCH sources each: the heavy headers (Boost.Beast and
# Asio, the standard library) are then parsed once per batch instead of once
# per source, which is most of the cost of a clean build (the module build,
# the sanitizer and ThreadSanitizer builds of scripts/test.sh). Sources of one
# component must therefore not define the same name at namespace scope, even
# in an anonymous namespace: a helper used by several files lives in a header
# of its component. Off, every source is its own translation unit: better for
# incremental, ccache-backed development builds, where one edited file
# recompiles alone. The test executables are jumbo-built the same way: most
# of a test source's cost is emitting the templates it instantiates (the
# expected values, containers and matchers every test file uses), which a
# jumbo unit emits once. Each test file keeps its cases, fixtures and helpers
# in a namespace named for the file (`namespace sqlite_runs_test {`) rather
# than an anonymous one, so they can share a unit.
option(MARNIVOLE_UNITY "Compile the component libraries as jumbo translation units" ON)
set(MARNIVOLE_UNITY_BATCH 12 CACHE STRING "Sources per jumbo translation unit of a component library")
if(MARNIVOLE_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  include(GoogleTest)
  # Every test executable of concurrent code (see marnivole_component); the
  # ThreadSanitizer run of scripts/test.sh builds only this target.
  add_custom_target(marnivole_concurrency_tests)
  # Every source that starts threads is known to cmake/threaded_tests.py, so
  # that the tests that make it start them are found.
  add_test(NAME threaded_tests COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/threaded_tests.py check
                                       ${PROJECT_SOURCE_DIR}/src)
endif()

# The test sources among `sources` that start threads (cmake/threaded_tests.py
# says which), in `out`. CMake runs again when a test source or a header
# changes, as that may change the answer.
function(_marnivole_threaded_tests sources out)
  file(GLOB_RECURSE helpers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources} ${helpers})
  execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/threaded_tests.py list
                          ${PROJECT_SOURCE_DIR}/src ${sources}
                  OUTPUT_VARIABLE threaded RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake/threaded_tests.py failed (${status})")
  endif()
  set(${out} "${threaded}" PARENT_SCOPE)
endfunction()

function(marnivole_add_gtest name)
  if(NOT MARNIVOLE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(MARNIVOLE_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MARNIVOLE_UNITY_BATCH})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  if(MARNIVOLE_TEST_CXX_FLAGS)
    separate_arguments(test_flags UNIX_COMMAND "${MARNIVOLE_TEST_CXX_FLAGS}")
    target_compile_options(${name} PRIVATE ${test_flags})
  endif()
  if(MARNIVOLE_TEST_PCH)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h>)
  endif()
  # Parameterised cases are named by their index, not by their value (values
  # are whole JSON documents).
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
  endif()
endfunction()

# Declares one component library from the sources in its directory.
#
#   marnivole_component(<target> [DEPS <targets...>] [TEST_LIBS <libs...>])
#
# The library is every *.cpp below the calling directory except tests,
# *_fuzz.cpp and those in tools/ directories (programs with their own main);
# a component without sources is an error. DEPS are linked
# PUBLIC and are the only components the library may include from (checked
# by the `layering` test, see marnivole_check_layering). The unit-test
# executable <target>_tests is every *_test.cpp except *_concurrency_test.cpp;
# those (tests of code shared between threads) form <target>_concurrency_tests,
# labelled `concurrency` and part of the marnivole_concurrency_tests target.
# Under ThreadSanitizer (MARNIVOLE_TSAN) every other test source that starts
# threads (cmake/threaded_tests.py) moves from <target>_tests to
# <target>_concurrency_tests as well, so that the ThreadSanitizer run covers
# each threaded test while building only the test sources that have one.
# Every component's include root is `src` (#include "json/json_value.h").
function(marnivole_component target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(library_sources)
  set(test_sources)
  set(concurrency_sources)
  foreach(source ${all_sources})
    if(source MATCHES "_concurrency_test\\.cpp$")
      list(APPEND concurrency_sources ${source})
    elseif(source MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${source})
    elseif(NOT source MATCHES "_fuzz\\.cpp$" AND NOT source MATCHES "/tools/[^/]*$")
      list(APPEND library_sources ${source})
    endif()
  endforeach()
  file(RELATIVE_PATH directory ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT library_sources)
    message(FATAL_ERROR "component ${target} (src/${directory}) has no sources")
  endif()
  if(MARNIVOLE_TSAN AND MARNIVOLE_BUILD_TESTS AND test_sources)
    _marnivole_threaded_tests("${test_sources}" threaded_sources)
    if(threaded_sources)
      list(REMOVE_ITEM test_sources ${threaded_sources})
      list(APPEND concurrency_sources ${threaded_sources})
    endif()
  endif()
  add_library(${target} STATIC ${library_sources})
  if(MARNIVOLE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MARNIVOLE_UNITY_BATCH})
  endif()
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES MARNIVOLE_DIRECTORY "${directory}" MARNIVOLE_DEPS "${ARG_DEPS}")
  set_property(GLOBAL APPEND PROPERTY MARNIVOLE_COMPONENT_TARGETS ${target})
  if(test_sources)
    marnivole_add_gtest(${target}_tests SOURCES ${test_sources} LIBS ${target} ${ARG_TEST_LIBS})
  endif()
  if(concurrency_sources AND MARNIVOLE_BUILD_TESTS)
    marnivole_add_gtest(${target}_concurrency_tests SOURCES ${concurrency_sources} LIBS ${target} ${ARG_TEST_LIBS}
                        LABELS concurrency)
    add_dependencies(marnivole_concurrency_tests ${target}_concurrency_tests)
  endif()
endfunction()

# The component directories under src that <target> may include from: its
# own and those of every component it links, directly or not.
function(_marnivole_reachable target out)
  get_target_property(directory ${target} MARNIVOLE_DIRECTORY)
  set(result ${directory})
  get_target_property(deps ${target} MARNIVOLE_DEPS)
  foreach(dep ${deps})
    if(TARGET ${dep})
      get_target_property(dep_directory ${dep} MARNIVOLE_DIRECTORY)
      if(dep_directory)
        _marnivole_reachable(${dep} dep_reachable)
        list(APPEND result ${dep_reachable})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Checks the component graph against the layer order (`components`, lowest
# first: a component links only components before it) and registers the
# `layering` test, which fails on an #include that runs upward. Call once,
# after every component is declared.
function(marnivole_check_layering)
  cmake_parse_arguments(ARG "" "" "COMPONENTS" ${ARGN})
  get_property(targets GLOBAL PROPERTY MARNIVOLE_COMPONENT_TARGETS)
  set(layers "")
  foreach(target ${targets})
    get_target_property(directory ${target} MARNIVOLE_DIRECTORY)
    list(FIND ARG_COMPONENTS ${directory} rank)
    get_target_property(deps ${target} MARNIVOLE_DEPS)
    foreach(dep ${deps})
      if(TARGET ${dep})
        get_target_property(dep_directory ${dep} MARNIVOLE_DIRECTORY)
        if(dep_directory)
          list(FIND ARG_COMPONENTS ${dep_directory} dep_rank)
          if(NOT dep_rank LESS rank)
            message(FATAL_ERROR "component src/${directory} links src/${dep_directory}, which is not below it")
          endif()
        endif()
      endif()
    endforeach()
    _marnivole_reachable(${target} reachable)
    list(JOIN reachable " " reachable_text)
    string(APPEND layers "${directory} ${reachable_text}\n")
  endforeach()
  # The module (src/python) sits on top of every component.
  list(JOIN ARG_COMPONENTS " " all_text)
  string(APPEND layers "python python ${all_text}\n")
  file(WRITE ${PROJECT_BINARY_DIR}/layering.txt "${layers}")
  if(MARNIVOLE_BUILD_TESTS)
    add_test(NAME layering COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_layering.py
                                   ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/layering.txt)
  endif()
endfunction()

# libFuzzer targets (clang, MARNIVOLE_FUZZ on): one executable per *_fuzz.cpp
# of the calling directory and its subdirectories, linked with <library>.
#
#   marnivole_fuzz_targets(<library>)
function(marnivole_fuzz_targets library)
  if(NOT MARNIVOLE_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE fuzz_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(source ${fuzz_sources})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${library})
  endforeach()
endfunction()
