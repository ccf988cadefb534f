# vell_discover_tests(<target>
#                     [EXTRA_ARGS <arg>...]
#                     [LABELS <label>...]
#                     [PROPERTIES <name> <value> [<name> <value>]...]
#                     [TEST_PREFIX <prefix>]
#                     [DISCOVERY_MODE POST_BUILD|PRE_TEST]
#                     [DISCOVERY_TIMEOUT <seconds>])
#
# Adds one ctest test per case of a runner executable. The cases are read from
# the executable's listing, `<target> --list --format terse` (one line
# "NAME: test" per case; "NAME: benchmark" lines are left out), and each test
# runs `<target> --exact NAME <EXTRA_ARGS>...` under the name <prefix>NAME,
# with the given LABELS and PROPERTIES.
#
# The listing runs after each link of the target (POST_BUILD, the default) or
# when ctest starts and the executable is newer than the last listing
# (PRE_TEST). A listing that exits non-zero, times out (DISCOVERY_TIMEOUT,
# default 60 seconds) or prints anything else fails the build (POST_BUILD) or
# ctest (PRE_TEST) with the executable's path and output. Until a listing has
# been written, ctest shows one test <prefix><target>_NOT_BUILT that cannot run.
#
# EXTRA_ARGS and PROPERTIES values may hold generator expressions; a value that
# is itself a list (a property such as ENVIRONMENT) keeps its semicolons when
# quoted. When cross-compiling, the target's CROSSCOMPILING_EMULATOR runs both
# the listing and the tests. The function may be called more than once for a
# target, e.g. with different prefixes and arguments.

include_guard(GLOBAL)

include("${CMAKE_CURRENT_LIST_DIR}/VellDiscoverTestsScript.cmake")

function(vell_discover_tests target)
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/VellDiscoverTestsScript.cmake")
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX;DISCOVERY_MODE;DISCOVERY_TIMEOUT"
                        "EXTRA_ARGS;LABELS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vell_discover_tests: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "vell_discover_tests: ${target} is not a target")
  endif()
  get_target_property(type "${target}" TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "vell_discover_tests: ${target} is not an executable")
  endif()
  if(NOT DEFINED arg_DISCOVERY_MODE)
    set(arg_DISCOVERY_MODE POST_BUILD)
  elseif(NOT arg_DISCOVERY_MODE MATCHES "^(POST_BUILD|PRE_TEST)$")
    message(FATAL_ERROR "vell_discover_tests: DISCOVERY_MODE must be POST_BUILD or PRE_TEST, not "
                        "${arg_DISCOVERY_MODE}")
  endif()
  if(NOT DEFINED arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 60)
  elseif(NOT arg_DISCOVERY_TIMEOUT MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "vell_discover_tests: DISCOVERY_TIMEOUT must be a number of seconds, not "
                        "${arg_DISCOVERY_TIMEOUT}")
  endif()
  list(LENGTH arg_PROPERTIES property_words)
  math(EXPR odd "${property_words} % 2")
  if(odd)
    message(FATAL_ERROR "vell_discover_tests: PROPERTIES takes pairs of a name and a value")
  endif()

  set(emulator "")
  if(CMAKE_CROSSCOMPILING)
    get_target_property(emulator "${target}" CROSSCOMPILING_EMULATOR)
    if(NOT emulator)
      set(emulator "")
    endif()
  endif()

  # Each call gets files of its own: <target>_tests, <target>_tests_2, ...
  get_property(calls TARGET "${target}" PROPERTY VELL_DISCOVER_TESTS_CALLS)
  if(NOT calls)
    set(calls 0)
  endif()
  math(EXPR calls "${calls} + 1")
  set_property(TARGET "${target}" PROPERTY VELL_DISCOVER_TESTS_CALLS ${calls})
  set(stem "${CMAKE_CURRENT_BINARY_DIR}/${target}_tests")
  if(calls GREATER 1)
    string(APPEND stem "_${calls}")
  endif()
  # Multi-config generators get one parameter file and one listing per configuration.
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(multi_config)
    set(config_suffix "_$<CONFIG>")
    _vell_bracket_quote(before "${stem}_params_")
    set(params_at_test "string(CONCAT _vell_dt_params ${before} \"\${CTEST_CONFIGURATION_TYPE}\" [[.cmake]])")
  else()
    set(config_suffix "")
    _vell_bracket_quote(params_q "${stem}_params.cmake")
    set(params_at_test "set(_vell_dt_params ${params_q})")
  endif()
  set(params "${stem}_params${config_suffix}.cmake")
  set(listing "${stem}_list${config_suffix}.cmake")

  # What the discovery needs, generator expressions evaluated, one bracket
  # argument per value. Escaped semicolons stay escaped inside the lists.
  set(content "")
  foreach(key executable listing working_directory timeout prefix target emulator extra_args labels properties)
    if(key STREQUAL "executable")
      set(value "$<TARGET_FILE:${target}>")
    elseif(key STREQUAL "working_directory")
      set(value "${CMAKE_CURRENT_BINARY_DIR}")
    elseif(key MATCHES "^(listing|target|emulator)$")
      set(value "${${key}}")
    elseif(key STREQUAL "timeout")
      set(value "${arg_DISCOVERY_TIMEOUT}")
    elseif(key STREQUAL "prefix")
      set(value "${arg_TEST_PREFIX}")
    else()
      string(TOUPPER "${key}" upper)
      set(value "${arg_${upper}}")
    endif()
    _vell_bracket_quote(quoted "${value}")
    string(APPEND content "set(_vell_dt_${key} ${quoted})\n")
  endforeach()
  file(GENERATE OUTPUT "${params}" CONTENT "${content}")

  _vell_bracket_quote(script_q "${script}")
  _vell_bracket_quote(not_built_q "${arg_TEST_PREFIX}${target}_NOT_BUILT")
  if(arg_DISCOVERY_MODE STREQUAL "POST_BUILD")
    add_custom_command(TARGET "${target}" POST_BUILD
      COMMAND "${CMAKE_COMMAND}" "-DVELL_DISCOVERY_PARAMS=${params}" -P "${script}"
      BYPRODUCTS "${listing}"
      VERBATIM)
    # A change of the parameters alone (labels, properties) rebuilds nothing,
    # so the listing made after the last build would keep the old ones.
    set(list_again "elseif(EXISTS \"\${_vell_dt_listing}\"
       AND \"\${_vell_dt_params}\" IS_NEWER_THAN \"\${_vell_dt_listing}\")
  include(${script_q})
  _vell_discover_tests_run(\"\${_vell_dt_params}\")
  include(\"\${_vell_dt_listing}\")
")
  else()
    set(list_again "elseif(NOT EXISTS \"\${_vell_dt_listing}\"
       OR \"\${_vell_dt_executable}\" IS_NEWER_THAN \"\${_vell_dt_listing}\"
       OR \"\${_vell_dt_params}\" IS_NEWER_THAN \"\${_vell_dt_listing}\")
  include(${script_q})
  _vell_discover_tests_run(\"\${_vell_dt_params}\")
  include(\"\${_vell_dt_listing}\")
")
  endif()
  # ctest includes this file; without a listing it shows a test that cannot run.
  set(include_file "${stem}_include.cmake")
  file(WRITE "${include_file}" "# vell_discover_tests(${target}): the tests of its listing
${params_at_test}
if(EXISTS \"\${_vell_dt_params}\")
  include(\"\${_vell_dt_params}\")
endif()
if(NOT EXISTS \"\${_vell_dt_params}\" OR NOT EXISTS \"\${_vell_dt_executable}\")
  add_test(${not_built_q} ${not_built_q})
${list_again}elseif(EXISTS \"\${_vell_dt_listing}\")
  include(\"\${_vell_dt_listing}\")
else()
  add_test(${not_built_q} ${not_built_q})
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
