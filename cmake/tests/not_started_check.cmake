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

# The expression it prints, applied by ctest itself to this run's tests,
# selects the tests it names on standard error and no other: anchored at both
# ends, and a name with [ and ] taken whole. (It exits 1: other tests failed.)
execute_process(COMMAND "${PYTHON}" "${SCRIPT}" "${WORK_DIR}/report.xml" "${WORK_DIR}/ctest.log"
                RESULT_VARIABLE status OUTPUT_VARIABLE expression ERROR_VARIABLE named)
string(STRIP "${expression}" expression)
if(NOT status EQUAL 1)
  message(SEND_ERROR "scripts/not_started_tests on this run: exit status ${status}, expected 1 (other failures)")
endif()
execute_process(COMMAND "${CTEST_COMMAND}" -N -R "${expression}" WORKING_DIRECTORY "${WORK_DIR}"
                RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE listing)
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" lines "${listing}")
set(selected "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^Test +#[0-9]+: " "" name "${line}")
  string(APPEND selected "${name}\n")
endforeach()
set(expected "Faults/F.x(1)+silent\nbr[ack]et\n")
if(NOT named STREQUAL expected OR NOT selected STREQUAL expected)
  message(FATAL_ERROR "scripts/not_started_tests names\n${named}and its expression \"${expression}\" selects\n"
                      "${selected}of this run's tests, where both should be\n${expected}")
endif()
message(STATUS "ctest -R \"${expression}\" selects exactly the tests that did not start")
file(REMOVE_RECURSE "${WORK_DIR}")
