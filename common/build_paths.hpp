#pragma once

// Paths that test programs are built with, fixed when the build is
// configured; each program that uses one defines it in a source generated
// for it (vell_build_paths in cmake/VellTesting.cmake).

extern const char* const kVellExe;                    // the tool built here
extern const char* const kVellFaultyExe;              // the tool's failpoint build
extern const char* const kExecWithSignalsBlockedExe;  // starts a program with every signal blocked
extern const char* const kRunnerSampleSuite;          // the runner's sample suite
extern const char* const kRunnerCliTestdata;          // runner/cli/testdata in the checkout
extern const char* const kVellSourceDir;              // the checkout's root
extern const char* const kTestWarningsFile;           // where a test writes warnings that ctest shows
extern const char* const kFaultTableFile;             // a suite's fault table in the checkout
