# The discovery step of vell_discover_tests: runs a runner executable's
# listing and writes the ctest file that adds one test per listed case.
#
# Run as `cmake -DVELL_DISCOVERY_PARAMS=<file> -P VellDiscoverTestsScript.cmake`
# after a build, or included by ctest, which then calls
# _vell_discover_tests_run(<file>). The parameter file, written by
# vell_discover_tests, sets the _vell_dt_* variables.
#
# Test names come from the executable, so everything written to the ctest
# file goes in bracket arguments, and the listing is split into lines with
# string(FIND) rather than as a CMake list: names may hold ';', '[' or '$'.

cmake_policy(VERSION 3.25)

# Sets `out` to `value` as one bracket argument, [[...]] or [=[...]=] and so
# on, with as many '=' as it takes for the value not to close it early.
function(_vell_bracket_quote out value)
  set(level "")
  while(TRUE)
    string(FIND "${value}" "]${level}]" at)
    if(at EQUAL -1)
      break()
    endif()
    string(APPEND level "=")
  endwhile()
  # A newline right after the opening bracket is not part of the value.
  if(value MATCHES "^\n")
    set(value "\n${value}")
  endif()
  set(${out} "[${level}[${value}]${level}]" PARENT_SCOPE)
endfunction()

# One list element as the single argument it stands for: "\;" was a semicolon
# inside the element, escaped to survive as one element.
function(_vell_quote_element out element)
  string(REPLACE "\\;" ";" element "${element}")
  _vell_bracket_quote(quoted "${element}")
  set(${out} "${quoted}" PARENT_SCOPE)
endfunction()

# Appends one of the listing's outputs to a failure message, indented.
function(_vell_append_output text_var title output)
  set(text "${${text_var}}")
  string(REGEX REPLACE "\n$" "" output "${output}")
  if(output STREQUAL "")
    string(APPEND text "  ${title}: (empty)\n")
  else()
    string(REPLACE "\n" "\n    " output "${output}")
    string(APPEND text "  ${title}:\n    ${output}\n")
  endif()
  set(${text_var} "${text}" PARENT_SCOPE)
endfunction()

# Ends the discovery with what went wrong, the command and both its outputs,
# and removes the old listing so that no stale tests stay behind.
function(_vell_discover_tests_fail why output errors)
  file(REMOVE "${_vell_dt_listing}")
  set(text "vell_discover_tests: cannot list the tests of ${_vell_dt_target}:\n  ${why}\n")
  string(APPEND text "  command: ${_vell_dt_command}\n")
  _vell_append_output(text "standard output" "${output}")
  _vell_append_output(text "standard error" "${errors}")
  message(FATAL_ERROR "${text}")
endfunction()

function(_vell_discover_tests_run params)
  include("${params}")
  set(command ${_vell_dt_emulator} "${_vell_dt_executable}" --list --format terse)
  list(JOIN command " " _vell_dt_command)
  execute_process(
    COMMAND ${command}
    WORKING_DIRECTORY "${_vell_dt_working_directory}"
    TIMEOUT ${_vell_dt_timeout}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors)
  if(result MATCHES "^[1-9][0-9]*$")
    _vell_discover_tests_fail("the listing exited with status ${result}" "${output}" "${errors}")
  elseif(NOT result STREQUAL "0")
    _vell_discover_tests_fail("the listing did not run to its end: ${result}" "${output}" "${errors}")
  endif()

  # What every test shares: its command after the name, and its properties.
  set(command_q "")
  foreach(word IN LISTS _vell_dt_emulator)
    _vell_quote_element(word_q "${word}")
    string(APPEND command_q " ${word_q}")
  endforeach()
  _vell_bracket_quote(executable_q "${_vell_dt_executable}")
  string(APPEND command_q " ${executable_q} --exact")
  set(extra_q "")
  foreach(word IN LISTS _vell_dt_extra_args)
    _vell_quote_element(word_q "${word}")
    string(APPEND extra_q " ${word_q}")
  endforeach()
  set(properties_q "")
  if(NOT _vell_dt_labels STREQUAL "")
    _vell_quote_element(labels_q "${_vell_dt_labels}")
    string(APPEND properties_q " LABELS ${labels_q}")
  endif()
  foreach(word IN LISTS _vell_dt_properties)
    _vell_quote_element(word_q "${word}")
    string(APPEND properties_q " ${word_q}")
  endforeach()

  set(content "# The tests of ${_vell_dt_target}, from its listing.\n")
  set(seen "\n")
  set(line_number 0)
  set(rest "${output}")
  while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" end)
    if(end EQUAL -1)
      set(line "${rest}")
      set(rest "")
    else()
      string(SUBSTRING "${rest}" 0 ${end} line)
      math(EXPR next "${end} + 1")
      string(SUBSTRING "${rest}" ${next} -1 rest)
    endif()
    math(EXPR line_number "${line_number} + 1")
    string(REGEX REPLACE "\r$" "" line "${line}")
    if(line MATCHES ".: benchmark$")
      continue()
    endif()
    if(NOT line MATCHES ".: test$")
      _vell_discover_tests_fail("line ${line_number} is not \"NAME: test\" or \"NAME: benchmark\""
                                "${output}" "${errors}")
    endif()
    string(LENGTH "${line}" length)
    math(EXPR length "${length} - 6")
    string(SUBSTRING "${line}" 0 ${length} name)
    string(FIND "${seen}" "\n${name}\n" duplicate)
    if(NOT duplicate EQUAL -1)
      _vell_discover_tests_fail("${name} is listed twice" "${output}" "${errors}")
    endif()
    string(APPEND seen "${name}\n")

    _vell_bracket_quote(test_q "${_vell_dt_prefix}${name}")
    _vell_bracket_quote(name_q "${name}")
    string(APPEND content "add_test(${test_q}${command_q} ${name_q}${extra_q})\n")
    if(NOT properties_q STREQUAL "")
      string(APPEND content "set_tests_properties(${test_q} PROPERTIES${properties_q})\n")
    endif()
  endwhile()

  # Written whole and then renamed, so that ctest never reads half a file.
  file(WRITE "${_vell_dt_listing}.new" "${content}")
  file(RENAME "${_vell_dt_listing}.new" "${_vell_dt_listing}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  _vell_discover_tests_run("${VELL_DISCOVERY_PARAMS}")
endif()
