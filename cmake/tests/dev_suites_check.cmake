# Checks that the suites ./dev.sh suite runs (SUITES=(...) in dev.sh) are the
# suites the build makes, in the order they are added: a suite added to the
# build but not to dev.sh would go unrun by the first command a user tries.
# Run with -DDEV_SH=<dev.sh> -DSUITES=<suite;suite...>.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${DEV_SH}" lines REGEX "^SUITES=\\(")
list(LENGTH lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "dev.sh has ${count} lines SUITES=(...), expected one:\n${lines}")
endif()
string(REGEX REPLACE "^SUITES=\\(([^)]*)\\).*" "\\1" listed "${lines}")
string(STRIP "${listed}" listed)
string(REGEX REPLACE "[ \t]+" ";" listed "${listed}")
if(NOT listed STREQUAL SUITES)
  message(FATAL_ERROR "dev.sh runs the suites (${listed}), the build makes (${SUITES})")
endif()
message(STATUS "dev.sh runs every suite the build makes: ${listed}")
