# The library's folders and the one-way dependencies between them.
#
# zelt_folder(NAME [DEPENDS folder...]) makes the object library zelt_<name> of NAME/*.cc (tests
# excepted) and records the folders NAME may use. A folder may only be declared after the
# folders it depends on, so the order of the declarations is the dependency order and a cycle
# cannot be written down; zelt_check_folder_graph() also verifies the recorded graph.
#
# The include rule, checked on every build by CheckLayering.cmake: a file of folder F includes
# internal headers ("folder/name.h") only of F itself or of a folder F depends on, directly or
# not. Tests, fixtures and tools may in addition include testing/.

set(ZELT_FOLDERS "")

function(zelt_folder name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  foreach(dep IN LISTS ARG_DEPENDS)
    if(NOT dep IN_LIST ZELT_FOLDERS)
      message(FATAL_ERROR "folder ${name} depends on ${dep}, which is not declared before it "
                          "(a dependency cycle, or a folder declared out of order)")
    endif()
  endforeach()
  # Transitive dependencies: those of every direct dependency.
  set(closure ${ARG_DEPENDS})
  foreach(dep IN LISTS ARG_DEPENDS)
    list(APPEND closure ${ZELT_FOLDER_CLOSURE_${dep}})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  if(name IN_LIST closure)
    message(FATAL_ERROR "folder ${name} depends on itself through ${closure}")
  endif()
  set(ZELT_FOLDER_CLOSURE_${name} ${closure} PARENT_SCOPE)
  set(ZELT_FOLDER_DEPS_${name} ${ARG_DEPENDS} PARENT_SCOPE)
  set(ZELT_FOLDERS ${ZELT_FOLDERS} ${name} PARENT_SCOPE)

  string(REPLACE "-" "_" target_name "zelt_${name}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cc)
  list(FILTER sources EXCLUDE REGEX "_test\\.cc$")
  add_library(${target_name} OBJECT ${sources})
  target_include_directories(${target_name} PUBLIC ${CMAKE_SOURCE_DIR}/include
                             PRIVATE ${CMAKE_SOURCE_DIR} ${HS_INCLUDE_DIR})
  target_compile_options(${target_name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  target_link_libraries(${target_name} PUBLIC PkgConfig::PCRE OpenSSL::Crypto)
  foreach(dep IN LISTS ARG_DEPENDS)
    string(REPLACE "-" "_" dep_target "zelt_${dep}")
    add_dependencies(${target_name} ${dep_target})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZELT_OBJECT_LIBRARIES ${target_name})
endfunction()

# Writes the graph for the build-time include check and prints the folder order once.
function(zelt_check_folder_graph out_file)
  set(text "set(ZELT_FOLDERS \"${ZELT_FOLDERS}\")\n")
  foreach(folder IN LISTS ZELT_FOLDERS)
    string(APPEND text "set(ZELT_FOLDER_CLOSURE_${folder} \"${ZELT_FOLDER_CLOSURE_${folder}}\")\n")
  endforeach()
  file(WRITE ${out_file} "${text}")
  string(REPLACE ";" " -> " order "${ZELT_FOLDERS}")
  message(STATUS "zelt folders, bottom first: ${order}")
endfunction()
