# GoogleTest built from source for a cross-build, from the sources that
# Debian's libgtest-dev installs (VELL_GTEST_SOURCE), with the targets
# find_package(GTest) gives: GTest::gtest and GTest::gtest_main.
set(VELL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources, for cross-builds")
if(NOT EXISTS "${VELL_GTEST_SOURCE}/CMakeLists.txt")
  message(FATAL_ERROR "no GoogleTest sources in ${VELL_GTEST_SOURCE} (Debian: libgtest-dev)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory("${VELL_GTEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
  add_library(GTest::gtest_main ALIAS gtest_main)
endif()
