# vell_add_gtest(<target> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>] [PREFIX <prefix>])
# Builds one GoogleTest executable and registers its cases with ctest, their
# names after PREFIX when given (for a second build of the same tests).
function(vell_add_gtest target)
  if(NOT VELL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main vell::warnings)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # A test's own sources are compiled for a quick build, not for speed: in an
  # optimised tree most of their compile time would go to optimising and
  # describing the expanded assertion macros, which spend their time waiting
  # on the code under test anyway. What they test (the libraries, the tool)
  # keeps the tree's flags; line tables keep backtraces readable.
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>
                                           $<$<CONFIG:RelWithDebInfo>:-g1>)
  # The labels go through three rounds of list expansion on their way to
  # set_tests_properties (this call, the generated include file, the discovery
  # script), so each separator is escaped for all three.
  list(JOIN ARG_LABELS "\\\\\\\\\\\\\\;" labels)
  # A listing run under an emulator (wine) starts slower than the default
  # five seconds allow when the machine is busy.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(discovery_timeout 120)
  else()
    set(discovery_timeout 30)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_PREFIX "${ARG_PREFIX}"
                       DISCOVERY_TIMEOUT ${discovery_timeout} PROPERTIES LABELS "${labels}")
endfunction()

# vell_program_path(<out> <target>): the path of one of this build's
# executables as a program of the build sees it. On POSIX, and in a native
# Windows build, the target's own file; in a Windows tree cross-built and run
# under wine, the drive form of the build machine's path (wine shows the
# host's root as Z:), with backslashes, as a Windows program gets it.
function(vell_program_path out target)
  if(WIN32)
    get_target_property(dir ${target} BINARY_DIR)
    set(path "${dir}/${target}${CMAKE_EXECUTABLE_SUFFIX}")
    if(CMAKE_HOST_UNIX)
      set(path "Z:${path}")
    endif()
    string(REPLACE "/" "\\" path "${path}")
  else()
    set(path "$<TARGET_FILE:${target}>")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# vell_check_tool_path(<path>): stops the configuration with a message that
# says what is wrong when <path> is not an executable file. (CMake 3.25's
# if() has no test for the executable bit: the shell's test -x has.)
function(vell_check_tool_path path)
  set(hint "VELL_TOOL_PATH must name the vell executable to test (or be empty to test the one built here)")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "VELL_TOOL_PATH: no such file: ${path}\n${hint}")
  elseif(IS_DIRECTORY "${path}")
    message(FATAL_ERROR "VELL_TOOL_PATH: a directory, not a program: ${path}\n${hint}")
  endif()
  if(CMAKE_HOST_UNIX)
    execute_process(COMMAND test -x "${path}" RESULT_VARIABLE not_executable)
    if(NOT not_executable EQUAL 0)
      message(FATAL_ERROR "VELL_TOOL_PATH: not executable (no execute permission): ${path}\n${hint}")
    endif()
  endif()
endfunction()

# The environment of every ctest test that runs a suite of cases against a
# vell: each run of the tool gets a limit well below the test's TIMEOUT, so a
# vell that hangs fails its case with a message naming the run, its
# transcript, and nothing left behind, instead of a bare "Timeout".
set(VELL_SUITE_CASE_TIMEOUT 180)
set(VELL_SUITE_TOOL_TIMEOUT 30)
set(VELL_SUITE_TEST_ENVIRONMENT "VELL_TEST_TOOL_TIMEOUT=${VELL_SUITE_TOOL_TIMEOUT}")
