# Checks discovered_properties_check.cmake against test directories of its
# own: a fake suite that lists the cases a and b, and for each row the ctest
# tests of those cases it is shown, with the verdict the check must reach.
# Run with -DCTEST_COMMAND=<ctest> -DCHECK=<discovered_properties_check.cmake>
# -DWORK_DIR=<scratch>.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK_DIR}")
set(suite "${WORK_DIR}/bin/suite")
set(other "${WORK_DIR}/bin/other_suite")
foreach(program "${suite}" "${other}")
  file(WRITE "${program}" "#!/bin/sh\nprintf 'a: test\\nb: test\\n'\n")
  file(CHMOD "${program}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

# Appends to <out> the ctest lines of a test p.<name> that runs <program>
# --exact <selected>, with <properties> (as set_tests_properties takes them).
function(case out name program selected properties)
  string(APPEND ${out} "add_test([==[p.${name}]==] [==[${program}]==] --exact [==[${selected}]==])\n"
                       "set_tests_properties([==[p.${name}]==] PROPERTIES ${properties})\n")
  set(${out} "${${out}}" PARENT_SCOPE)
endfunction()

set(good [[TIMEOUT 180 LABELS "suite;fault"]])
set(failures 0)
# row(<what> <pass|fail> <text the output must hold> <ctest lines>)
function(row what verdict text lines)
  string(MAKE_C_IDENTIFIER "${what}" id)
  set(dir "${WORK_DIR}/${id}")
  file(WRITE "${dir}/CTestTestfile.cmake" "${lines}")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DCTEST_COMMAND=${CTEST_COMMAND}" "-DSUITE=${suite}"
                          "-DTESTS_DIR=${dir}" -DPREFIX=p. "-DWORK_DIR=${dir}/work"
                          "-DEXPECTED=TIMEOUT=180|LABELS=suite" -P "${CHECK}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(verdict STREQUAL "pass" AND NOT status EQUAL 0)
    message(SEND_ERROR "${what}: the check failed, expected it to pass:\n${out}")
  elseif(verdict STREQUAL "fail" AND status EQUAL 0)
    message(SEND_ERROR "${what}: the check passed, expected it to fail:\n${out}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  string(FIND "${flat}" "${text}" at)
  if(at EQUAL -1)
    message(SEND_ERROR "${what}: the output lacks \"${text}\":\n${out}")
  endif()
endfunction()

set(lines "")
case(lines a "${suite}" a "${good}")
case(lines b "${suite}" b "${good}")
row("each test runs its own case" pass "2 tests p.*: each runs its case" "${lines}")

set(lines "")
case(lines a "${suite}" b "${good}")
case(lines b "${suite}" b "${good}")
row("a test runs the suite with another case" fail "p.a runs" "${lines}")

set(lines "")
case(lines a "${other}" a "${good}")
case(lines b "${suite}" b "${good}")
row("a test runs another program with its case" fail "not ${suite} with the case a" "${lines}")

set(lines "")
case(lines a "${suite}" a "${good}")
row("a listed case without its test" fail "no ctest test p.b for the listed case b" "${lines}")

set(lines "")
case(lines a "${suite}" a "TIMEOUT 180")
case(lines b "${suite}" b "${good}")
row("a test without a property" fail "p.a has no LABELS" "${lines}")

set(lines "")
case(lines a "${suite}" a "TIMEOUT 180 LABELS fault")
case(lines b "${suite}" b "${good}")
row("a list property without the value" fail "p.a: LABELS lacks suite" "${lines}")

set(lines "")
case(lines a "${suite}" a "${good}")
case(lines b "${suite}" b "TIMEOUT 1500 LABELS suite")
row("a number that differs" fail "p.b: TIMEOUT is 1500" "${lines}")

file(REMOVE_RECURSE "${WORK_DIR}")
