# Checks what configuring says about the vell under test: a VELL_TOOL_PATH
# that names no executable file stops the configuration with a message naming
# the path and what is wrong with it; a good one is named in the output.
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
endfunction()

configure_with("${WORK_DIR}/missing/vell" fail "VELL_TOOL_PATH: no such file: ${WORK_DIR}/missing/vell")
configure_with("${WORK_DIR}/a-directory" fail "VELL_TOOL_PATH: a directory, not a program: ${WORK_DIR}/a-directory")
configure_with("${WORK_DIR}/not-executable" fail
               "VELL_TOOL_PATH: not executable (no execute permission): ${WORK_DIR}/not-executable")
configure_with("${WORK_DIR}/vell" ok "-- vell under test: ${WORK_DIR}/vell -- ")
file(REMOVE_RECURSE "${WORK_DIR}")
