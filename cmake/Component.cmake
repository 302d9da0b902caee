# Every component's headers are reachable only through an include root of its
# own (build/include/<folder>/<folder> links to src/<folder>), which a target
# gets by linking the component. So a header of a component a target does not
# link is "file not found": the window cannot include the service's headers.
function(qel_include_root out folder)
  set(root ${CMAKE_BINARY_DIR}/include/${folder})
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# A component is a static library made of every .cpp in its folder, so that
# adding a source file needs no edit here. Headers are included as
# "qel-core/foo.hpp". PCH names the precompiled header set (default: base).
function(qel_component name)
  cmake_parse_arguments(ARG "" "PCH" "DEPS" ${ARGN})
  if(NOT ARG_PCH)
    set(ARG_PCH base)
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  qel_include_root(root ${folder})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Program entries and backends for other systems are not part of the library.
  list(FILTER sources EXCLUDE REGEX ".*/main[^/]*\\.cpp$")
  list(FILTER sources EXCLUDE REGEX ".*/windows/.*")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    qel_precompile(${name} ${ARG_PCH})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
