# Fails when a file includes an internal header of a folder its own folder may not use.
cmake_minimum_required(VERSION 3.25)
#   cmake -DSOURCE_DIR=... -DGRAPH=.../zelt_folder_graph.cmake -DSTAMP=... -P CheckLayering.cmake
include(${GRAPH})

set(errors "")
# Folders outside the library: which folders their files may include. The command uses the
# public headers only; the rules tool uses every library folder (it writes their formats); its
# tests, the benchmarks, the fixtures and the fuzz targets may use everything.
set(outside_cli "")
set(outside_rules "${ZELT_FOLDERS}")
set(outside_bench "${ZELT_FOLDERS};rules;testing")
set(outside_testing "${ZELT_FOLDERS};rules;testing")
set(outside_fuzz "${ZELT_FOLDERS};rules;testing")

foreach(folder IN LISTS ZELT_FOLDERS ITEMS cli rules bench testing fuzz)
  file(GLOB files ${SOURCE_DIR}/${folder}/*.cc ${SOURCE_DIR}/${folder}/*.h)
  foreach(file IN LISTS files)
    get_filename_component(base ${file} NAME)
    if(folder IN_LIST ZELT_FOLDERS)
      set(allowed ${folder} ${ZELT_FOLDER_CLOSURE_${folder}})
      if(base MATCHES "_test\\.cc$")
        list(APPEND allowed rules testing)
      endif()
    else()
      set(allowed ${folder} ${outside_${folder}})
      if(base MATCHES "_test\\.cc$")
        list(APPEND allowed ${ZELT_FOLDERS} rules testing)
      endif()
    endif()
    file(STRINGS ${file} includes REGEX "^#include \"[a-z-]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z-]+)/.*" "\\1" used "${line}")
      if(used STREQUAL "zelt")
        continue()  # the public headers
      endif()
      if(NOT used IN_LIST allowed)
        file(RELATIVE_PATH rel ${SOURCE_DIR} ${file})
        string(APPEND errors "  ${rel}: ${line} (${folder} may use: ${allowed})\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "internal headers included against the folder order:\n${errors}")
endif()
file(WRITE ${STAMP} "ok\n")
