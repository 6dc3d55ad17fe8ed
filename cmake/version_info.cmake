# Writes OUT, the version and the commit the tools are built from, at every
# build, and only when it changed (so nothing rebuilds for nothing).
# Called as: cmake -DSRC=<source dir> -DOUT=<header> -DVERSION=<x.y> -P version_info.cmake
#
# The commit: in a clone, its HEAD, with "+changes" when tracked files differ
# from it. A copy of the tree without .git (the package's build tree) has no
# HEAD of its own: the copy's maker records the clone's commit text in the
# copy's .vx40-commit first, with
#   cmake -DSRC=<clone> -DRECORD=<copy>/.vx40-commit -P version_info.cmake
# and that text is used. A folder that is not the top of a git work tree
# (a copy unpacked inside another clone) never takes that clone's commit.
set(recorded_name ".vx40-commit")

function(clone_commit src result)
  set(${result} "" PARENT_SCOPE)
  execute_process(COMMAND git -C "${src}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE not_git ERROR_QUIET)
  if(not_git)
    return()
  endif()
  file(REAL_PATH "${src}" src_real)
  file(REAL_PATH "${top}" top_real)
  if(NOT src_real STREQUAL top_real)
    return()
  endif()
  execute_process(COMMAND git -C "${src}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE no_head ERROR_QUIET)
  if(no_head)
    return()
  endif()
  execute_process(COMMAND git -C "${src}" diff --quiet HEAD -- RESULT_VARIABLE dirty ERROR_QUIET)
  if(dirty)
    string(APPEND commit "+changes")
  endif()
  set(${result} "${commit}" PARENT_SCOPE)
endfunction()

clone_commit("${SRC}" commit)
if(DEFINED RECORD)
  if(commit STREQUAL "")
    message(FATAL_ERROR "version_info: ${SRC} is not the top of a git clone: no commit to record")
  endif()
  file(WRITE "${RECORD}" "${commit}\n")
  return()
endif()
if(commit STREQUAL "" AND EXISTS "${SRC}/${recorded_name}")
  file(STRINGS "${SRC}/${recorded_name}" commit LIMIT_COUNT 1 REGEX "^[0-9a-f]+(\\+changes)?$")
endif()
if(commit STREQUAL "")
  set(commit "unknown (not built from a git clone)")
endif()
set(text "// Made by cmake/version_info.cmake at build time.\n#define VX40_VERSION \"${VERSION}\"\n#define VX40_COMMIT \"${commit}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
