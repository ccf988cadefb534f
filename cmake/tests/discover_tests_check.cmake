# Checks vell_discover_tests end to end: configures and builds the tiny
# project in discover_project/ against its fake runner, then asks ctest what
# it sees and runs some of it. Run with cmake -P and
#   -DCTEST_COMMAND=<ctest> -DGENERATOR=<generator> -DCXX_COMPILER=<c++>
#   -DPROJECT_DIR=<discover_project> -DMODULE_DIR=<cmake dir> -DWORK_DIR=<scratch dir>
cmake_minimum_required(VERSION 3.25)

foreach(var CTEST_COMMAND GENERATOR CXX_COMPILER PROJECT_DIR MODULE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# The fake runner's cases, in its order (see fake_runner.cpp).
set(cases "alpha\nbeta_fails\nwith space\nsemi;colon\nbr[ack]et\nquote\"d\nback\\slash\ndollar\${x}\nclose]]early\nclose]=]later\n")

# run(<var> [ENV <name=value>...] COMMAND <command>...): runs the command in
# WORK_DIR and sets <var>_rc and <var>_out (standard output and error).
function(run var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ENV;COMMAND")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${arg_ENV} ${arg_COMMAND}
                  WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(${var}_rc "${rc}" PARENT_SCOPE)
  set(${var}_out "${out}" PARENT_SCOPE)
endfunction()

# expect(<var> PASS|FAIL <what> [CONTAINS <text>...]): checks a run's status and output.
function(expect var status what)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "CONTAINS")
  if(status STREQUAL "PASS" AND NOT "${${var}_rc}" STREQUAL "0")
    message(FATAL_ERROR "${what}: failed (${${var}_rc}):\n${${var}_out}")
  elseif(status STREQUAL "FAIL" AND "${${var}_rc}" STREQUAL "0")
    message(FATAL_ERROR "${what}: succeeded, but should have failed:\n${${var}_out}")
  endif()
  foreach(text IN LISTS arg_CONTAINS)
    string(FIND "${${var}_out}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what}: the output lacks \"${text}\":\n${${var}_out}")
    endif()
  endforeach()
endfunction()

# Each line of `lines` with `prefix` in front.
function(prefixed out prefix lines)
  string(REGEX REPLACE "([^\n]*)\n" "${prefix}\\1\n" lines "${lines}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The JSON array at the given path as lines, one element each.
function(json_lines out json)
  string(JSON length LENGTH "${json}" ${ARGN})
  set(lines "")
  if(length GREATER 0)
    math(EXPR last "${length} - 1")
    foreach(i RANGE ${last})
      string(JSON element GET "${json}" ${ARGN} ${i})
      string(APPEND lines "${element}\n")
    endforeach()
  endif()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Checks that ctest in <build> has exactly the tests named (one per line), and
# sets tests_json to what it shows and index_pre and index_post to the
# positions of pre.alpha and post.alpha in it.
function(show_tests build expected_names)
  run(show COMMAND "${CTEST_COMMAND}" --test-dir "${build}" -C Debug --show-only=json-v1)
  expect(show PASS "ctest --show-only in ${build}")
  string(JSON count LENGTH "${show_out}" tests)
  set(names "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${show_out}" tests ${i} name)
    string(APPEND names "${name}\n")
    if(name MATCHES "^(pre|post)\\.alpha$")
      set(index_${CMAKE_MATCH_1} ${i})
    endif()
  endforeach()
  if(NOT names STREQUAL expected_names)
    message(FATAL_ERROR "ctest in ${build} has the tests\n${names}instead of\n${expected_names}")
  endif()
  set(tests_json "${show_out}" PARENT_SCOPE)
  set(index_pre "${index_pre}" PARENT_SCOPE)
  set(index_post "${index_post}" PARENT_SCOPE)
endfunction()

function(expect_lines what actual expected)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "${what}:\n${actual}instead of\n${expected}")
  endif()
endfunction()

prefixed(post_names "post." "${cases}")
prefixed(pre_names "pre." "${cases}")
set(all_names "${post_names}${pre_names}")

file(REMOVE_RECURSE "${WORK_DIR}")
file(COPY "${PROJECT_DIR}/" DESTINATION "${WORK_DIR}/src")
set(configure_args -S "${WORK_DIR}/src" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    -DCMAKE_BUILD_TYPE=Debug "-DVELL_CMAKE_DIR=${MODULE_DIR}")
set(build_args --config Debug -j 2)

# --- one test per listed case, run as the fake runner says ---
set(native "${WORK_DIR}/native")
run(configure COMMAND "${CMAKE_COMMAND}" ${configure_args} -B "${native}")
expect(configure PASS "configuring")
run(build COMMAND "${CMAKE_COMMAND}" --build "${native}" ${build_args})
expect(build PASS "building")

show_tests("${native}" "${all_names}")
string(JSON executable GET "${tests_json}" tests ${index_post} command 0)
string(FIND "${executable}" "${native}/" at)
if(NOT at EQUAL 0 OR NOT executable MATCHES "/fake_runner$")
  message(FATAL_ERROR "post.alpha runs ${executable}, not the fake runner")
endif()
json_lines(command "${tests_json}" tests ${index_post} command)
expect_lines("post.alpha runs" "${command}" "${executable}\n--exact\nalpha\n")
json_lines(command "${tests_json}" tests ${index_pre} command)
expect_lines("pre.alpha runs" "${command}" "${executable}\n--exact\nalpha\n--extra\ntwo words\nsemi;colon\n")
string(JSON properties GET "${tests_json}" tests ${index_pre} properties)
string(JSON property_count LENGTH "${properties}")
math(EXPR last "${property_count} - 1")
set(seen "")
foreach(i RANGE ${last})
  string(JSON name GET "${properties}" ${i} name)
  if(name MATCHES "^(LABELS|ENVIRONMENT)$")
    json_lines(value "${properties}" ${i} value)
    string(APPEND seen "${name}\n${value}")
  elseif(name STREQUAL "TIMEOUT")
    string(JSON value GET "${properties}" ${i} value)
    string(REGEX REPLACE "\\.0*$" "" value "${value}")  # a number, written 30.0
    string(APPEND seen "${name} ${value}\n")
  endif()
endforeach()
expect_lines("pre.alpha has the properties" "${seen}" "ENVIRONMENT\nA=1\nB=2\nLABELS\ndiscover\nsecond label\nTIMEOUT 30\n")

set(ctest "${CTEST_COMMAND}" --test-dir "${native}" -C Debug --output-on-failure)
run(one COMMAND ${ctest} -R "^post\\.alpha$")
expect(one PASS "post.alpha")
run(one COMMAND ${ctest} -R "^post\\.beta_fails$")
expect(one FAIL "post.beta_fails")
# Every name, however odd, reaches the runner whole, with the extra arguments and the environment.
run(labelled COMMAND ${ctest} -L "^discover$" -E fails)
expect(labelled PASS "the passing pre. tests")
run(labelled COMMAND ${ctest} -L "^second label$" -R fails)
expect(labelled FAIL "pre.beta_fails")

# --- a failing or unreadable listing before the tests (PRE_TEST) ---
file(TOUCH "${executable}")
run(listing ENV FAKE_RUNNER_LISTING=fail COMMAND "${CTEST_COMMAND}" --test-dir "${native}" -C Debug -N)
expect(listing FAIL "ctest with a failing listing"
       CONTAINS "cannot list the tests of fake_runner" "the listing exited with status 3"
                "${executable} --list --format terse" "listing broke" "on purpose")
run(listing ENV FAKE_RUNNER_LISTING=garbage COMMAND "${CTEST_COMMAND}" --test-dir "${native}" -C Debug -N)
expect(listing FAIL "ctest with a listing that has more than names"
       CONTAINS "line 12 is not \"NAME: test\"" "${executable} --list --format terse" "10 tests, 1 benchmark")
show_tests("${native}" "${all_names}")

# --- a failing listing after the build (POST_BUILD) ---
file(TOUCH "${WORK_DIR}/src/fake_runner.cpp")
run(build ENV FAKE_RUNNER_LISTING=fail COMMAND "${CMAKE_COMMAND}" --build "${native}" ${build_args})
expect(build FAIL "building with a failing listing"
       CONTAINS "cannot list the tests of fake_runner" "the listing exited with status 3" "listing broke")
# No stale tests: Ninja keeps the executable, Makefiles remove it.
run(show COMMAND "${CTEST_COMMAND}" --test-dir "${native}" -C Debug -N)
expect(show PASS "ctest -N after the failed listing" CONTAINS ": post.fake_runner_NOT_BUILT\n")
if(show_out MATCHES "post\\.alpha")
  message(FATAL_ERROR "the tests of the failed listing stayed:\n${show_out}")
endif()
run(build COMMAND "${CMAKE_COMMAND}" --build "${native}" ${build_args})
expect(build PASS "building again")
show_tests("${native}" "${all_names}")

# --- new properties without a rebuild (POST_BUILD): the tests take them ---
# post_timeout(<out>): the TIMEOUT that ctest shows for post.alpha.
function(post_timeout out)
  show_tests("${native}" "${all_names}")
  string(JSON properties GET "${tests_json}" tests ${index_post} properties)
  string(JSON property_count LENGTH "${properties}")
  math(EXPR last "${property_count} - 1")
  set(value "")
  foreach(i RANGE ${last})
    string(JSON name GET "${properties}" ${i} name)
    if(name STREQUAL "TIMEOUT")
      string(JSON value GET "${properties}" ${i} value)
      string(REGEX REPLACE "\\.0*$" "" value "${value}")
    endif()
  endforeach()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
post_timeout(before)
expect_lines("post.alpha's time limit" "${before}\n" "20\n")
run(configure COMMAND "${CMAKE_COMMAND}" ${configure_args} -B "${native}" -DPOST_TIMEOUT=77)
expect(configure PASS "configuring with another time limit")
post_timeout(after)
expect_lines("post.alpha's time limit after configuring anew, without a build" "${after}\n" "77\n")

# --- cross-compiling: the emulator runs the listing and the tests ---
set(cross "${WORK_DIR}/cross")
file(WRITE "${WORK_DIR}/cross.cmake"
     "set(CMAKE_SYSTEM_NAME \"${CMAKE_HOST_SYSTEM_NAME}\" CACHE STRING \"\")\n"
     "set(CMAKE_CROSSCOMPILING_EMULATOR \"/bin/sh;${WORK_DIR}/src/emulator.sh\" CACHE STRING \"\")\n")
run(configure COMMAND "${CMAKE_COMMAND}" -C "${WORK_DIR}/cross.cmake" ${configure_args} -B "${cross}")
expect(configure PASS "configuring for cross-compiling")
run(build COMMAND "${CMAKE_COMMAND}" --build "${cross}" ${build_args})
expect(build PASS "building for cross-compiling")
show_tests("${cross}" "${all_names}")
run(emulated COMMAND "${CTEST_COMMAND}" --test-dir "${cross}" -C Debug --output-on-failure -E fails)
expect(emulated PASS "the passing tests under the emulator")

file(REMOVE_RECURSE "${WORK_DIR}")
