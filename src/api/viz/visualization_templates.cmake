# The visualization pages' files, embedded into marnivole_api at build time.
# Included from the api component after its library is declared.
set(_viz_dir ${CMAKE_CURRENT_SOURCE_DIR}/viz)
set(_viz_templates
  kCytoscapePageTemplate=${_viz_dir}/templates/cytoscape.html
  kD3PageTemplate=${_viz_dir}/templates/d3.html
  kGoPage=${_viz_dir}/templates/go.html)
set(_viz_files)
foreach(entry ${_viz_templates})
  string(REGEX REPLACE "^[^=]*=" "" file "${entry}")
  list(APPEND _viz_files ${file})
endforeach()
set(_viz_generated ${CMAKE_CURRENT_BINARY_DIR}/viz/visualization_templates.cpp)
string(REPLACE ";" "|" _viz_entries "${_viz_templates}")
add_custom_command(
  OUTPUT ${_viz_generated}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${_viz_generated} -DHEADER=api/viz/visualization_templates.h
          -DNAMESPACE=marnivole "-DENTRIES=${_viz_entries}" -P ${_viz_dir}/embed_templates.cmake
  DEPENDS ${_viz_files} ${_viz_dir}/embed_templates.cmake
  COMMENT "Embedding the visualization page templates"
  VERBATIM)
target_sources(marnivole_api PRIVATE ${_viz_generated})

# A test-only entry point that answers one request with the page effect, for
# the browser tests.
if(MARNIVOLE_BUILD_TESTS)
  add_executable(marnivole_viz_page ${_viz_dir}/tools/visualization_page_main.cpp)
  target_link_libraries(marnivole_viz_page PRIVATE marnivole_api)
endif()
if(TARGET marnivole_api_tests)
  # The tests compare the embedded texts with the files.
  target_compile_definitions(marnivole_api_tests PRIVATE MARNIVOLE_VIZ_TEMPLATE_DIR="${_viz_dir}/templates")
endif()
