# One static library per source folder. A folder's headers are reachable as "<folder>/x.hpp" only
# from the folder itself and from targets that link its library, so an include that points the
# wrong way between layers fails to compile instead of slipping in.
#
#   vantro_layer(<name> [DIR <dir>] [EXCLUDE <regex>] [SOURCES <extra>...] [DEPS <targets>...])
#
# <dir> defaults to src/<name>; DEPS are linked publicly (a layer may use what its layers below use).
function(vantro_layer name)
  cmake_parse_arguments(L "" "DIR;EXCLUDE" "SOURCES;DEPS" ${ARGN})
  if(NOT L_DIR)
    set(L_DIR src/${name})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${L_DIR}/*.cpp)
  if(L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  add_library(vantro_${name} STATIC ${sources} ${L_SOURCES})

  # The include root holds one entry, a link named <name> to the folder.
  set(include_root ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${include_root})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${L_DIR} ${include_root}/${name} SYMBOLIC)
  target_include_directories(vantro_${name} PUBLIC ${include_root})

  target_link_libraries(vantro_${name} PUBLIC ${L_DEPS})
  if(NOT name STREQUAL "base")
    target_precompile_headers(vantro_${name} REUSE_FROM vantro_base)
  endif()
endfunction()
