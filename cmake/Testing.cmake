# Helpers for unit tests.
#
#   marnivole_add_gtest(<name> SOURCES <files...> LIBS <libs...>)
#
# builds one GoogleTest executable and registers its tests with CTest. Does
# nothing unless MARNIVOLE_BUILD_TESTS is on.
if(MARNIVOLE_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(marnivole_add_gtest name)
  if(NOT MARNIVOLE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# Declares one component library from the sources in its directory.
#
#   marnivole_component(<target> [DEPS <targets...>] [TEST_LIBS <libs...>])
#
# The library is every *.cpp below the calling directory except *_test.cpp and
# *_fuzz.cpp; the unit-test executable <target>_tests is every *_test.cpp.
# The directory is the include root (#include "contracts/json_value.h" works
# from everywhere through the parent `src` directory).
function(marnivole_component target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_LIBS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(library_sources)
  set(test_sources)
  foreach(source ${all_sources})
    if(source MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${source})
    elseif(NOT source MATCHES "_fuzz\\.cpp$")
      list(APPEND library_sources ${source})
    endif()
  endforeach()
  if(NOT library_sources)
    return()  # the component has no code yet
  endif()
  add_library(${target} STATIC ${library_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(ARG_DEPS)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  endif()
  if(test_sources)
    marnivole_add_gtest(${target}_tests SOURCES ${test_sources} LIBS ${target} ${ARG_TEST_LIBS})
  endif()
endfunction()
