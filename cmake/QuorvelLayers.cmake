# quorvel_layer_root(<dir> BASE <folder> ENTRIES <entry>...)
# Makes <dir> an include root that holds only the given files and folders of <folder>, as
# symbolic links. A layer compiled against it cannot include what was left out: the Vantle link,
# built on a root without cloud/ and link/, fails to compile an include of either.
function(quorvel_layer_root dir)
  cmake_parse_arguments(ARG "" "BASE" "ENTRIES" ${ARGN})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(entry ${ARG_ENTRIES})
    file(CREATE_LINK ${ARG_BASE}/${entry} ${dir}/${entry} SYMBOLIC)
  endforeach()
endfunction()

# quorvel_include_refused(<name> INCLUDE <header> [ROOT <dir>] LIBS <lib>...)
# A CTest test that a file including <header>, built with the include roots that <lib>s (and
# <dir>) give, fails to compile because the header is not found: the layering stays enforced.
function(quorvel_include_refused name)
  cmake_parse_arguments(ARG "" "INCLUDE;ROOT" "LIBS" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/include_refused/${name}.cpp)
  file(WRITE ${source} "#include \"${ARG_INCLUDE}\"\n")
  add_library(include_refused_${name} OBJECT EXCLUDE_FROM_ALL ${source})
  if(ARG_ROOT)
    target_include_directories(include_refused_${name} PRIVATE ${ARG_ROOT})
  endif()
  target_link_libraries(include_refused_${name} PRIVATE ${ARG_LIBS})
  add_test(NAME Layers.${name}
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target include_refused_${name})
  set_tests_properties(Layers.${name} PROPERTIES
    LABELS unit TIMEOUT 120 RESOURCE_LOCK build_tree
    PASS_REGULAR_EXPRESSION "${ARG_INCLUDE}: No such file or directory")
endfunction()
