# Hardening of the shipped binaries (the library's objects, libzelt.so, zelt_flow_check and
# zelt_rules with the rules code it is built from), as
# Debian's build flags harden a package: stack protector, control-flow protection, fortified
# libc calls, read-only relocations resolved at start-up.
#
# _FORTIFY_SOURCE needs optimisation (glibc warns without it), so it is added to the optimised
# configurations only. The sanitizer build gets none of this: it is a test build, never shipped,
# and the sanitizers do the checking there.

if(ZELT_SANITIZE)
  return()
endif()

set(ZELT_HARDENING_COMPILE_OPTIONS
    -fstack-protector-strong -fcf-protection
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
set(ZELT_HARDENING_LINK_OPTIONS "LINKER:-z,relro,-z,now")

foreach(lib IN LISTS ZELT_OBJECT_LIBRARIES)
  target_compile_options(${lib} PRIVATE ${ZELT_HARDENING_COMPILE_OPTIONS})
endforeach()
target_link_options(zelt PRIVATE ${ZELT_HARDENING_LINK_OPTIONS})
foreach(command zelt_flow_check zelt_rules)
  if(TARGET ${command})
    target_compile_options(${command} PRIVATE ${ZELT_HARDENING_COMPILE_OPTIONS})
    target_link_options(${command} PRIVATE ${ZELT_HARDENING_LINK_OPTIONS})
  endif()
endforeach()
target_compile_options(zelt_rules_core PRIVATE ${ZELT_HARDENING_COMPILE_OPTIONS})
