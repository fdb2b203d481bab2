# Writes the version header: the project's version, with the commit count and hash when built
# from git (0.1+git214.8fce786e1c2a, ".modified" after it for uncommitted changes), so that
# packages of later commits sort later. Run at every build:
#   cmake -DSOURCE_DIR=... -DPROJECT_VERSION=... -DOUTPUT=... -P version.cmake

set(version ${PROJECT_VERSION})
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE count_status ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE hash
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE hash_status ERROR_QUIET)
  if(count_status EQUAL 0 AND hash_status EQUAL 0)
    set(version "${version}+git${count}.${hash}")
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT changes STREQUAL "")
      set(version "${version}.modified")
    endif()
  endif()
endif()

set(text "// Made by cmake/version.cmake at build time.\n#pragma once\n\n")
string(APPEND text "#define BRIMVAULT_VERSION \"${version}\"\n")
# Written only when it changed, so that a build without a new commit recompiles nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
