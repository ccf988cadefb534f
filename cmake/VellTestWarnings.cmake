# Warnings that tests leave for ctest to show: a test that would only be
# "Skipped" in ctest's output (the fault table's case without a fault, a case
# new to the table) writes its warning into a file of VELL_TEST_WARNINGS_DIR,
# and every ctest run in the build tree empties that directory before its
# tests and prints what they wrote after its summary (CTestCustom.cmake), so
# that a plain `ctest -L fault` and ./dev.sh test show it without -V.
#   cmake -DDIR=<dir> -DMODE=reset|print -P VellTestWarnings.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  if(MODE STREQUAL "reset")
    file(REMOVE_RECURSE "${DIR}")
    file(MAKE_DIRECTORY "${DIR}")
  elseif(MODE STREQUAL "print")
    file(GLOB files "${DIR}/*.txt")
    list(SORT files)
    foreach(file IN LISTS files)
      file(READ "${file}" text)
      string(STRIP "${text}" text)
      if(NOT text STREQUAL "")
        execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${text}")
      endif()
    endforeach()
  endif()
  return()
endif()

set(VELL_TEST_WARNINGS_DIR "${CMAKE_BINARY_DIR}/Testing/warnings")
set(script "${CMAKE_CURRENT_LIST_DIR}/VellTestWarnings.cmake")
file(WRITE "${CMAKE_BINARY_DIR}/CTestCustom.cmake"
     "# Written by cmake/VellTestWarnings.cmake: the tests' warnings, shown after the summary.\n"
     "set(CTEST_CUSTOM_PRE_TEST [==[\"${CMAKE_COMMAND}\" -DDIR=${VELL_TEST_WARNINGS_DIR} -DMODE=reset -P \"${script}\"]==])\n"
     "set(CTEST_CUSTOM_POST_TEST [==[\"${CMAKE_COMMAND}\" -DDIR=${VELL_TEST_WARNINGS_DIR} -DMODE=print -P \"${script}\"]==])\n")
