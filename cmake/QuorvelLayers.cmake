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
