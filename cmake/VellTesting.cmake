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
  # The labels go through three rounds of list expansion on their way to
  # set_tests_properties (this call, the generated include file, the discovery
  # script), so each separator is escaped for all three.
  list(JOIN ARG_LABELS "\\\\\\\\\\\\\\;" labels)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES TEST_PREFIX "${ARG_PREFIX}"
                       PROPERTIES LABELS "${labels}")
endfunction()
