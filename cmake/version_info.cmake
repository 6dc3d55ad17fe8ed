# Writes OUT, the version and the commit the tools are built from, at every
# build, and only when it changed (so nothing rebuilds for nothing).
# Called as: cmake -DSRC=<source dir> -DOUT=<header> -DVERSION=<x.y> -P version_info.cmake
execute_process(COMMAND git -C "${SRC}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE not_git ERROR_QUIET)
if(not_git)
  set(commit "unknown (not built from a git clone)")
else()
  execute_process(COMMAND git -C "${SRC}" diff --quiet HEAD -- RESULT_VARIABLE dirty ERROR_QUIET)
  if(dirty)
    string(APPEND commit "+changes")
  endif()
endif()
set(text "// Made by cmake/version_info.cmake at build time.\n#define VX40_VERSION \"${VERSION}\"\n#define VX40_COMMIT \"${commit}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
