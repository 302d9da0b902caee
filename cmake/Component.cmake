# A component is a static library made of every .cpp in its folder, so that
# adding a source file needs no edit here. Headers are included as
# "qel-core/foo.hpp" from src/.
function(qel_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # Program entries and backends for other systems are not part of the library.
  list(FILTER sources EXCLUDE REGEX ".*/main[^/]*\\.cpp$")
  list(FILTER sources EXCLUDE REGEX ".*/windows/.*")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
