dnl The zelt extension, linked with the rules library's static archive.
dnl
dnl   phpize && ./configure --with-zelt=DIR && make
dnl
dnl DIR is the library's CMake build tree (libzelt.a there, the headers in its source tree) or
dnl an install prefix (include/zelt/, lib/.../libzelt.a).

PHP_ARG_WITH([zelt],
  [for the zelt protection extension],
  [AS_HELP_STRING([--with-zelt=DIR],
    [Protect scripts with the zelt rules library: DIR is its CMake build tree or install prefix])])

if test "$PHP_ZELT" != "no"; then
  dnl The library keeps process-wide state without locks: one request at a time per process.
  AC_MSG_CHECKING([whether PHP is thread-safe])
  zelt_old_CPPFLAGS=$CPPFLAGS
  CPPFLAGS="$CPPFLAGS $INCLUDES"
  AC_COMPILE_IFELSE([AC_LANG_PROGRAM([[#include <main/php_config.h>
#ifdef ZTS
#error thread-safe PHP
#endif]], [[]])],
    [AC_MSG_RESULT([no])],
    [AC_MSG_RESULT([yes])
     AC_MSG_ERROR([zelt needs a non-thread-safe PHP (ZTS is not supported: the rules library keeps process-wide state)])])
  CPPFLAGS=$zelt_old_CPPFLAGS

  if test "$PHP_ZELT" = "yes" || test -z "$PHP_ZELT"; then
    AC_MSG_ERROR([--with-zelt needs the directory of the library: its CMake build tree or install prefix])
  fi
  ZELT_DIR=`cd "$PHP_ZELT" 2>/dev/null && pwd`
  if test -z "$ZELT_DIR"; then
    AC_MSG_ERROR([--with-zelt=$PHP_ZELT: no such directory])
  fi

  AC_MSG_CHECKING([for the zelt headers and libzelt.a])
  ZELT_INCLUDE=
  ZELT_ARCHIVE=
  if test -r "$ZELT_DIR/CMakeCache.txt"; then
    zelt_source=`sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$ZELT_DIR/CMakeCache.txt"`
    ZELT_INCLUDE=$zelt_source/include
    ZELT_ARCHIVE=$ZELT_DIR/libzelt.a
  else
    ZELT_INCLUDE=$ZELT_DIR/include
    for zelt_libdir in lib/x86_64-linux-gnu lib64 lib; do
      if test -r "$ZELT_DIR/$zelt_libdir/libzelt.a"; then
        ZELT_ARCHIVE=$ZELT_DIR/$zelt_libdir/libzelt.a
        break
      fi
    done
  fi
  if test ! -r "$ZELT_INCLUDE/zelt/zelt.h"; then
    AC_MSG_RESULT([no])
    AC_MSG_ERROR([no zelt/zelt.h under $ZELT_INCLUDE: --with-zelt takes the library's CMake build tree or install prefix])
  fi
  if test ! -r "$ZELT_INCLUDE/zelt/call.h"; then
    AC_MSG_RESULT([no])
    AC_MSG_ERROR([$ZELT_INCLUDE/zelt has no call.h: the library is older than this extension])
  fi
  if test -z "$ZELT_ARCHIVE" || test ! -r "$ZELT_ARCHIVE"; then
    AC_MSG_RESULT([no])
    AC_MSG_ERROR([no libzelt.a in $ZELT_DIR: build the library first (make build) or install it])
  fi
  AC_MSG_RESULT([$ZELT_ARCHIVE])

  PHP_ADD_INCLUDE([$ZELT_INCLUDE])
  dnl The archive's objects are linked in; its own dependencies stay shared libraries. The
  dnl version script leaves get_module the only exported name.
  ZELT_SHARED_LIBADD="$ZELT_ARCHIVE -lpcre -lhs_runtime -lcrypto -lstdc++ -lm -Wl,--exclude-libs,ALL -Wl,--version-script=$abs_srcdir/zelt.map"
  PHP_SUBST(ZELT_SHARED_LIBADD)
  dnl PHP's handler macros (ZEND_INI_MH, PHP_MINIT_FUNCTION, ...) declare parameters most
  dnl handlers do not use: -Wunused-parameter would flag every one of them.
  PHP_NEW_EXTENSION(zelt, zelt.c zelt_set.c zelt_hooks.c zelt_verdict.c, $ext_shared,, [-std=gnu11 -Wall -Wextra -Wno-unused-parameter])
fi
