# Checks what configuring says about the vell under test: a VELL_TOOL_PATH
# that names no executable file stops the configuration with a message naming
# the path and what is wrong with it; a good one, or the vell built here, is
# named in the output, and the path named is the one compiled into the suite
# (the tool_path_value.hpp the build generates for hook_chain).
# Run with -DSOURCE_DIR=<project> -DGENERATOR=<generator> -DWORK_DIR=<scratch>.

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/a-directory")
file(WRITE "${WORK_DIR}/not-executable" "#!/bin/sh\n")
file(WRITE "${WORK_DIR}/vell" "#!/bin/sh\n")
file(CHMOD "${WORK_DIR}/vell" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(failures 0)
# configure_with(<tool path> <expected result: ok or fail> <text the output must hold>)
function(configure_with tool expected text)
  # One tree for every row: only the first configuring detects the compilers.
  execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/tree" -G "${GENERATOR}"
                          -DVELL_BUILD_TESTS=OFF "-DVELL_TOOL_PATH=${tool}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake folds long messages over several indented lines.
  string(REGEX REPLACE "[ \n]+" " " output "${out}${err}")
  if(expected STREQUAL "ok" AND NOT status EQUAL 0)
    message(SEND_ERROR "VELL_TOOL_PATH=${tool}: configuring failed, expected it to pass:\n${output}")
  elseif(expected STREQUAL "fail" AND status EQUAL 0)
    message(SEND_ERROR "VELL_TOOL_PATH=${tool}: configuring passed, expected it to fail:\n${output}")
  endif()
  string(FIND "${output}" "${text}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "VELL_TOOL_PATH=${tool}: the output lacks \"${text}\":\n${output}")
  endif()
  if(expected STREQUAL "ok")
    compare_with_suite("${tool}" "${out}")
  endif()
endfunction()

# compare_with_suite(<tool path> <configure output>): the "-- vell under test:"
# line names the path that hook_chain was generated to run.
function(compare_with_suite tool out)
  if(NOT out MATCHES "(^|\n)-- vell under test: ([^\n]*)\n")
    message(SEND_ERROR "VELL_TOOL_PATH=${tool}: no line \"-- vell under test: PATH\" in\n${out}")
    return()
  endif()
  string(REGEX REPLACE " \\(built here\\)$" "" named "${CMAKE_MATCH_2}")
  set(header "${WORK_DIR}/tree/tests/support/suite_tool_path/tool_path_value.hpp")
  file(READ "${header}" value)
  if(NOT value MATCHES "R\"vell_tool_path\\((.*)\\)vell_tool_path\"")
    message(SEND_ERROR "${header} holds no tool path:\n${value}")
    return()
  endif()
  if(NOT named STREQUAL CMAKE_MATCH_1)
    message(SEND_ERROR "VELL_TOOL_PATH=${tool}: configuring names ${named}, but the suite runs ${CMAKE_MATCH_1}")
  endif()
endfunction()

configure_with("${WORK_DIR}/missing/vell" fail "VELL_TOOL_PATH: no such file: ${WORK_DIR}/missing/vell")
configure_with("${WORK_DIR}/a-directory" fail "VELL_TOOL_PATH: a directory, not a program: ${WORK_DIR}/a-directory")
configure_with("${WORK_DIR}/not-executable" fail
               "VELL_TOOL_PATH: not executable (no execute permission): ${WORK_DIR}/not-executable")
configure_with("${WORK_DIR}/vell" ok "-- vell under test: ${WORK_DIR}/vell -- ")
# The vell built here: where the tool's own build puts it.
configure_with("" ok "-- vell under test: ${WORK_DIR}/tree/tool/vell (built here) -- ")
# A path with a directory that is a link, named as given.
file(CREATE_LINK "${WORK_DIR}" "${WORK_DIR}/link" SYMBOLIC)
configure_with("${WORK_DIR}/link/vell" ok "-- vell under test: ${WORK_DIR}/link/vell -- ")
file(REMOVE_RECURSE "${WORK_DIR}")
