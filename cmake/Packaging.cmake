# Installation of the library and the command, included at the end of the
# top-level CMakeLists.txt (every target exists by then).
#
#   cmake --install BUILD [--prefix DIR]   the library, headers, pkg-config and CMake files, the
#                                          command and its manual page

include(${CMAKE_CURRENT_LIST_DIR}/Hardening.cmake)

# The library version: SONAME libzelt.so.1 goes with the version node ZELT_1 of libzelt.map.
set(ZELT_VERSION 1.0.0)
set(ZELT_SOVERSION 1)
set_target_properties(zelt PROPERTIES VERSION ${ZELT_VERSION} SOVERSION ${ZELT_SOVERSION})

# Libraries go to the multiarch directory (lib/x86_64-linux-gnu) whatever the prefix, as
# Debian's own CMake builds put them; -DCMAKE_INSTALL_LIBDIR=lib chooses otherwise.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH
      "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ---- the installed files ---------------------------------------------------------------------
install(TARGETS zelt LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT runtime NAMELINK_COMPONENT dev)
install(TARGETS zelt_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

# A stripped installation (cmake --install --strip) strips as dh_strip does: CMake's own
# strip leaves the .comment and .note sections and does not touch libzelt.a.
function(zelt_strip_like_debian component file)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" ${ARGN}
                  --remove-section=.comment --remove-section=.note
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${component})
endfunction()
zelt_strip_like_debian(runtime ${CMAKE_INSTALL_LIBDIR}/libzelt.so.${ZELT_VERSION})
zelt_strip_like_debian(dev ${CMAKE_INSTALL_LIBDIR}/libzelt.a
                       --strip-debug --enable-deterministic-archives)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/zelt DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev FILES_MATCHING PATTERN "*.h")

set(ZELT_PC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/zelt.pc.in)
set(ZELT_PC_STAGED ${CMAKE_BINARY_DIR}/packaging/zelt.pc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/InstallPkgConfig.cmake.in
               ${CMAKE_BINARY_DIR}/packaging/InstallPkgConfig.cmake @ONLY)
install(SCRIPT ${CMAKE_BINARY_DIR}/packaging/InstallPkgConfig.cmake COMPONENT dev)

# The CMake package. Its targets are written out by hand rather than exported from the build:
# the build's usage requirements (zelt_interface, hs_runtime_dep) name source-tree directories
# and build-only targets, while the installed library needs its include directory only.
set(ZELT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelt)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zeltConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/zeltConfig.cmake INSTALL_DESTINATION ${ZELT_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/zeltConfigVersion.cmake
  VERSION ${ZELT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zeltConfig.cmake
              ${CMAKE_BINARY_DIR}/packaging/zeltConfigVersion.cmake
        DESTINATION ${ZELT_CMAKE_DIR} COMPONENT dev)

# The manual page is installed compressed, without a time stamp (gzip -n) so
# that two builds give the same bytes.
function(zelt_gzip_file source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" zelt_gzip ${source} ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
zelt_gzip_file(${CMAKE_SOURCE_DIR}/man/zelt_flow_check.1
               ${CMAKE_BINARY_DIR}/packaging/zelt_flow_check.1.gz)
add_custom_target(zelt_packaging_files ALL DEPENDS
  ${CMAKE_BINARY_DIR}/packaging/zelt_flow_check.1.gz)

if(TARGET zelt_flow_check)
  install(TARGETS zelt_flow_check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  zelt_strip_like_debian(tools ${CMAKE_INSTALL_BINDIR}/zelt_flow_check)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/zelt_flow_check.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

# ---- test of the installation ----------------------------------------------------------------
# It uses the build as shipped; the sanitizer build is not, and a program built outside it
# cannot load its instrumented library.
if(NOT ZELT_SANITIZE)
  set(ZELT_PACKAGING_TEST_TMP ${CMAKE_BINARY_DIR}/test-tmp)
  if(TARGET zelt_flow_check)
    add_test(NAME Packaging.InstalledCopy
             COMMAND ${CMAKE_SOURCE_DIR}/testing/packaging/installed_copy_test.sh
                     ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_INSTALL_LIBDIR}
                     $<TARGET_FILE:zelt_db_writer> ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
                     ${CMAKE_COMMAND} ${ZELT_PACKAGING_TEST_TMP})
    set_tests_properties(Packaging.InstalledCopy PROPERTIES TIMEOUT 300)
  endif()
endif()
