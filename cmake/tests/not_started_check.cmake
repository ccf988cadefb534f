# Runs the tests of not_started_tests/ with the installed ctest as dev.sh's
# Windows step runs its tree's tests, then checks scripts/not_started_tests
# against what this ctest wrote, as against the samples kept beside them.
# Run with -DCTEST_COMMAND=<ctest> -DGENERATOR=<generator> -DPYTHON=<python3>
# -DSCRIPT=<scripts/not_started_tests> -DPROJECT_DIR=<not_started_tests> -DWORK_DIR=<scratch>.

file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${PROJECT_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuring the sample tests failed:\n${out}")
endif()
# Fails, as some of its tests do; what it wrote is what counts.
execute_process(COMMAND "${CTEST_COMMAND}" -j 8 --output-on-failure --output-junit report.xml --output-log ctest.log
                WORKING_DIRECTORY "${WORK_DIR}" OUTPUT_QUIET ERROR_QUIET)
execute_process(COMMAND "${PYTHON}" "${SCRIPT}" --self-test "${WORK_DIR}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT status EQUAL 0)
  file(READ "${WORK_DIR}/ctest.log" log)
  message(FATAL_ERROR "scripts/not_started_tests misreads this ctest's run; its log:\n${log}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
