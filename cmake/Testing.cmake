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
