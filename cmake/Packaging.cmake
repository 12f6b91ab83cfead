# Installation and Debian packages of the library and the command, included at the end of the
# top-level CMakeLists.txt (every target exists by then).
#
#   cmake --install BUILD [--prefix DIR]   the library, headers, pkg-config and CMake files, the
#                                          command and its manual page
#   cpack --config BUILD/CPackConfig.cmake  three .deb packages, as Debian ships a library:
#     libzelt1     libzelt.so.${ZELT_VERSION} and its SONAME link libzelt.so.1
#     libzelt-dev  headers, libzelt.a, the link libzelt.so, zelt.pc, the CMake package
#     zelt-tools   zelt_flow_check and zelt_rules, with their manual pages zelt_flow_check(1)
#                  and zelt_rules(1); the installed base directory /usr/share/zelt-php-opts/;
#                  the guides of docs/ and the sample rule source under
#                  /usr/share/doc/zelt-tools/
#     php8.2-zelt  the PHP extension zelt.so (built by `make php`, scripts/build-php.sh) in PHP's
#                  extension directory and its ini file mods-available/zelt.ini, enabled for
#                  every SAPI on configure; made when php-config is found at configure time

include(${CMAKE_CURRENT_LIST_DIR}/Hardening.cmake)

# The library version: SONAME libzelt.so.1 goes with the version node ZELT_1 of libzelt.map. The
# top entry of packaging/changelog carries the same version and the Debian revision.
set(ZELT_VERSION 1.0.1)
set(ZELT_SOVERSION 1)
set(ZELT_DEBIAN_REVISION 1)
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog zelt_changelog_top LIMIT_COUNT 1)
if(NOT zelt_changelog_top MATCHES "^zelt \\(${ZELT_VERSION}-${ZELT_DEBIAN_REVISION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with version "
                      "${ZELT_VERSION}-${ZELT_DEBIAN_REVISION}: ${zelt_changelog_top}")
endif()
set_target_properties(zelt PROPERTIES VERSION ${ZELT_VERSION} SOVERSION ${ZELT_SOVERSION})
if(TARGET zelt_rules)
  target_compile_definitions(zelt_rules PRIVATE ZELT_VERSION_STRING="${ZELT_VERSION}")
endif()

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

# A stripped installation (cpack, cmake --install --strip) strips as dh_strip does: CMake's own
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

# Manual page and Debian changelog are installed compressed, without a time stamp (gzip -n) so
# that two builds give the same bytes.
function(zelt_gzip_file source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" zelt_gzip ${source} ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
zelt_gzip_file(${CMAKE_SOURCE_DIR}/man/zelt_flow_check.1
               ${CMAKE_BINARY_DIR}/packaging/zelt_flow_check.1.gz)
zelt_gzip_file(${CMAKE_SOURCE_DIR}/packaging/changelog
               ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_target(zelt_packaging_files ALL DEPENDS
  ${CMAKE_BINARY_DIR}/packaging/zelt_flow_check.1.gz
  ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)

if(TARGET zelt_flow_check)
  install(TARGETS zelt_flow_check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  zelt_strip_like_debian(tools ${CMAKE_INSTALL_BINDIR}/zelt_flow_check)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/zelt_flow_check.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()
# The rules tool, beside the command, with its manual page.
if(TARGET zelt_rules)
  install(TARGETS zelt_rules RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  zelt_strip_like_debian(tools ${CMAKE_INSTALL_BINDIR}/zelt_rules)
  zelt_gzip_file(${CMAKE_SOURCE_DIR}/man/zelt_rules.1 ${CMAKE_BINARY_DIR}/packaging/zelt_rules.1.gz)
  add_custom_target(zelt_rules_man_page ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/zelt_rules.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/zelt_rules.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

# ---- Debian packages -------------------------------------------------------------------------
# The installed base directory, the fixed location the library reads whatever the prefix: the
# packages own it (zelt-tools makes it; see packaging/zelt-tools.postrm for its removal), while
# a plain `cmake --install` under another prefix would make a directory nothing reads.
set(ZELT_INSTALLED_BASE ${CMAKE_INSTALL_DATAROOTDIR}/zelt-php-opts)
install(DIRECTORY DESTINATION ${ZELT_INSTALLED_BASE} COMPONENT tools EXCLUDE_FROM_ALL)

set(ZELT_DEB_RUNTIME libzelt${ZELT_SOVERSION})
set(ZELT_DEB_DEV libzelt-dev)
set(ZELT_DEB_TOOLS zelt-tools)
set(ZELT_DEB_VERSION ${ZELT_VERSION}-${ZELT_DEBIAN_REVISION})
set(ZELT_PACKAGE_MAINTAINER "zelt maintainers <zelt-maintainers@example.com>" CACHE STRING
    "Maintainer field of the Debian packages")

# Debian's per-package documents (copyright, changelog.Debian.gz and, where needed, lintian
# overrides) belong to the packages only: a plain `cmake --install` leaves them out.
# The guides and the sample rule source go with the rules tool, compressed as dh_compress would
# (documents above 4 KiB; examples are left as they are, so that they can be used directly).
set(ZELT_TOOLS_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelt-tools)
set(zelt_tools_docs "")
foreach(doc writing-rules.md rule-source.md)
  # The size decides at configure time: a changed guide configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/${doc})
  file(SIZE ${CMAKE_SOURCE_DIR}/docs/${doc} doc_size)
  if(doc_size GREATER 4096)
    zelt_gzip_file(${CMAKE_SOURCE_DIR}/docs/${doc} ${CMAKE_BINARY_DIR}/packaging/${doc}.gz)
    list(APPEND zelt_tools_docs ${CMAKE_BINARY_DIR}/packaging/${doc}.gz)
  else()
    list(APPEND zelt_tools_docs ${CMAKE_SOURCE_DIR}/docs/${doc})
  endif()
endforeach()
add_custom_target(zelt_tools_docs ALL DEPENDS ${zelt_tools_docs})
install(FILES ${zelt_tools_docs} DESTINATION ${ZELT_TOOLS_DOC_DIR}
        COMPONENT tools EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/demo/sample.json DESTINATION ${ZELT_TOOLS_DOC_DIR}/examples
        COMPONENT tools EXCLUDE_FROM_ALL)

foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  set(package ${ZELT_DEB_${upper}})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
                ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  set(overrides ${CMAKE_SOURCE_DIR}/packaging/${package}.lintian-overrides)
  if(EXISTS ${overrides})
    install(FILES ${overrides}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
            COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelt)
set(CPACK_PACKAGE_VERSION ${ZELT_VERSION})
set(CPACK_PACKAGE_VENDOR "The zelt authors")
set(CPACK_PACKAGE_CONTACT "${ZELT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# DESTDIR staging: the install scripts see the packages' own prefix (/usr) as
# CMAKE_INSTALL_PREFIX, which zelt.pc records.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZELT_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZELT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZELT_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The ldconfig trigger and the symbols file (every name of the version node ZELT_1 since 1.0.0),
# as Debian libraries have them. CPack also writes a postinst and a postrm that run ldconfig (see
# packaging/libzelt1.lintian-overrides) and the shlibs file.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "")
foreach(control triggers symbols)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${ZELT_DEB_RUNTIME}.${control}
                 ${CMAKE_BINARY_DIR}/packaging/${ZELT_DEB_RUNTIME}-control/${control} COPYONLY)
  list(APPEND CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
       ${CMAKE_BINARY_DIR}/packaging/${ZELT_DEB_RUNTIME}-control/${control})
endforeach()
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "rules library of a PHP protection engine
The rules library of a PHP protection engine: the rules databases (legacy
arena dumps and the combined database with its precompiled scanners), the
chain check and the other checks a PHP host asks for, and the request context
the host fills before it asks.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ZELT_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# libzelt.a needs the development files of what libzelt.so links.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${ZELT_DEB_RUNTIME} (= ${ZELT_DEB_VERSION}), libpcre3-dev, libssl-dev, libhyperscan-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION "rules library of a PHP protection engine - development files
The rules library of a PHP protection engine: the rules databases, the chain
check and the other checks a PHP host asks for.
.
This package holds the C headers, the static library, the pkg-config file
(zelt) and the CMake package (find_package(zelt): zelt::zelt and
zelt::zelt_static).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ZELT_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# The postrm removes the installed base on purge when nothing but the lock files is left in it.
configure_file(${CMAKE_SOURCE_DIR}/packaging/${ZELT_DEB_TOOLS}.postrm
               ${CMAKE_BINARY_DIR}/packaging/${ZELT_DEB_TOOLS}-control/postrm COPYONLY)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/${ZELT_DEB_TOOLS}-control/postrm)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "flow checker and rules tool of a PHP protection engine
zelt_flow_check runs the chain check of the installed rules database of a PHP
protection engine for one function call and a flow of call codes, and prints
the recognizer, the chain identifier and the result of the verdict.
.
zelt_rules compiles a readable rule source into the files of a rules
database, installs them in place of the installed set under
/usr/share/zelt-php-opts/, and prints what an installed file holds.
.
The manual pages are zelt_flow_check(1) and zelt_rules(1); the guide to
writing rules, the rule source reference and a sample rule source are in
/usr/share/doc/zelt-tools/.")

# ---- the PHP extension package ---------------------------------------------------------------
# zelt.so is built with phpize outside CMake (scripts/build-php.sh, `make php`); the package
# takes the module found in BUILD/php/modules and refuses to go on without it, or with one
# older than the library it links, rather than ship a stale module. The extension links
# libzelt.a statically: the package depends on PHP's module API, on what dpkg-shlibdeps finds
# for zelt.so, on php-common and on zelt-tools (the installed base and the rules tool), not on
# libzelt1.
find_program(ZELT_PHP_CONFIG php-config)
if(ZELT_PHP_CONFIG)
  foreach(query version extension-dir phpapi)
    execute_process(COMMAND ${ZELT_PHP_CONFIG} --${query} OUTPUT_VARIABLE value
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(TOUPPER ${query} upper)
    string(REPLACE "-" "_" upper ${upper})
    set(ZELT_PHP_${upper} ${value})
  endforeach()
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" ZELT_PHP_VERSION ${ZELT_PHP_VERSION})
  set(ZELT_DEB_PHP php${ZELT_PHP_VERSION}-zelt)
  set(ZELT_PHP_MODULE ${CMAKE_BINARY_DIR}/php/modules/zelt.so)
  # Relative to the packages' prefix /usr, where Debian's PHP has it.
  string(REGEX REPLACE "^/usr/" "" ZELT_PHP_EXTENSION_DIR ${ZELT_PHP_EXTENSION_DIR})
  install(CODE "
if(NOT EXISTS \"${ZELT_PHP_MODULE}\" OR \"${CMAKE_BINARY_DIR}/libzelt.a\" IS_NEWER_THAN \"${ZELT_PHP_MODULE}\")
  message(FATAL_ERROR \"${ZELT_PHP_MODULE} is missing or older than libzelt.a: build it first (make php)\")
endif()" COMPONENT php EXCLUDE_FROM_ALL)
  install(FILES ${ZELT_PHP_MODULE} DESTINATION ${ZELT_PHP_EXTENSION_DIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT php EXCLUDE_FROM_ALL)
  zelt_strip_like_debian(php ${ZELT_PHP_EXTENSION_DIR}/zelt.so --strip-unneeded)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/zelt.ini
          DESTINATION /etc/php/${ZELT_PHP_VERSION}/mods-available COMPONENT php EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright
                ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZELT_DEB_PHP}
          COMPONENT php EXCLUDE_FROM_ALL)

  set(control_dir ${CMAKE_BINARY_DIR}/packaging/${ZELT_DEB_PHP}-control)
  set(CPACK_DEBIAN_PHP_PACKAGE_CONTROL_EXTRA "")
  foreach(script postinst prerm postrm)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/php-zelt.${script}.in
                   ${control_dir}/${script} @ONLY)
    list(APPEND CPACK_DEBIAN_PHP_PACKAGE_CONTROL_EXTRA ${control_dir}/${script})
  endforeach()
  file(WRITE ${control_dir}/conffiles "/etc/php/${ZELT_PHP_VERSION}/mods-available/zelt.ini\n")
  list(APPEND CPACK_DEBIAN_PHP_PACKAGE_CONTROL_EXTRA ${control_dir}/conffiles)

  set(CPACK_DEBIAN_PHP_PACKAGE_NAME ${ZELT_DEB_PHP})
  set(CPACK_DEBIAN_PHP_PACKAGE_SECTION php)
  # php-common holds phpenmod, phpdismod and the helper the maintainer scripts use: depending on
  # it has dpkg configure it first, so that a fresh installation enables the module (Debian's
  # own extension packages depend on it for the same reason).
  set(CPACK_DEBIAN_PHP_PACKAGE_DEPENDS
      "phpapi-${ZELT_PHP_PHPAPI}, php-common (>= 1:81~), ${ZELT_DEB_TOOLS} (= ${ZELT_DEB_VERSION})")
  set(CPACK_COMPONENT_PHP_DESCRIPTION "PHP protection engine - module for PHP ${ZELT_PHP_VERSION}
The zelt module checks every call of the PHP functions the installed rule set
names, eval, and include/require against that set, and logs or blocks the
calls the set matches. A rule set installed again is picked up at the next
request.
.
This package holds the module for PHP ${ZELT_PHP_VERSION} and its settings in
/etc/php/${ZELT_PHP_VERSION}/mods-available/zelt.ini; it is enabled for every
SAPI on installation.")
  list(APPEND CPACK_COMPONENTS_ALL php)
endif()

include(CPack)

# ---- tests of the installation and the packages ----------------------------------------------
# Both use the build as shipped; the sanitizer build is not, and a program built outside it
# cannot load its instrumented library.
if(NOT ZELT_SANITIZE)
  set(ZELT_PACKAGING_TEST_TMP ${CMAKE_BINARY_DIR}/test-tmp)
  if(TARGET zelt_flow_check)
    add_test(NAME Packaging.InstalledCopy
             COMMAND ${CMAKE_SOURCE_DIR}/testing/packaging/installed_copy_test.sh
                     ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_INSTALL_LIBDIR}
                     ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
                     ${CMAKE_COMMAND} ${ZELT_PACKAGING_TEST_TMP} ${ZELT_VERSION})
    # With php-config, cpack packs the module Php.BuildExtension builds.
    set(php_args "")
    if(ZELT_PHP_CONFIG)
      set(php_args ${CMAKE_SOURCE_DIR} ${ZELT_PHP_VERSION} ${ZELT_PHP_PHPAPI}
                   /usr/${ZELT_PHP_EXTENSION_DIR})
    endif()
    add_test(NAME Packaging.DebianPackages
             COMMAND ${CMAKE_SOURCE_DIR}/testing/packaging/debian_packages_test.sh
                     ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR} ${ZELT_DEB_VERSION}
                     ${ZELT_PACKAGING_TEST_TMP} ${php_args})
    set_tests_properties(Packaging.InstalledCopy Packaging.DebianPackages PROPERTIES TIMEOUT 300)
    add_test(NAME Packaging.RuleSetPackage
             COMMAND ${CMAKE_SOURCE_DIR}/testing/packaging/rule_set_package_test.sh
                     $<TARGET_FILE:zelt_rules> $<TARGET_FILE:zelt_flow_check> ${CMAKE_SOURCE_DIR}
                     ${ZELT_PACKAGING_TEST_TMP} ${ZELT_VERSION})
    set_tests_properties(Packaging.RuleSetPackage PROPERTIES TIMEOUT 300)
    if(ZELT_PHP_CONFIG)
      set_tests_properties(Packaging.DebianPackages PROPERTIES FIXTURES_REQUIRED zelt_php)
    endif()
  endif()
endif()
