# Checks that a warning a test leaves (VellTestWarnings.cmake) shows in a
# plain ctest run, after its summary, and only in the run whose test left it.
# Run with -DCTEST_COMMAND=<ctest> -DGENERATOR=<generator> -DPROJECT_DIR=<test_warnings_project>
# -DMODULE_DIR=<cmake dir> -DWORK_DIR=<scratch>.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${PROJECT_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
                        "-DVELL_CMAKE_DIR=${MODULE_DIR}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the test project failed:\n${out}")
endif()
set(warning "warning: case x catches no fault")

# (ctest arguments, whether the warning shows)
foreach(row "-L;fault;yes" "yes" "-R;quiet;no" "-L;fault;yes")
  list(POP_BACK row shows)
  execute_process(COMMAND "${CTEST_COMMAND}" ${row} WORKING_DIRECTORY "${WORK_DIR}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}" "${warning}" at)
  string(FIND "${out}" "tests passed" summary)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "ctest ${row}: exit status ${status}:\n${out}${err}")
  elseif(shows AND (at EQUAL -1 OR at LESS summary))
    message(SEND_ERROR "ctest ${row}: the warning does not follow the summary:\n${out}${err}")
  elseif(NOT shows AND NOT at EQUAL -1)
    message(SEND_ERROR "ctest ${row}: a warning left by an earlier run shows:\n${out}${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
