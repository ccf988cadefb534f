#!/usr/bin/python3
"""scripts/suite_limits against build directories of its own: each row writes
a CTestTestfile.cmake with the tests it names, runs the script on it with the
given prefixes, and checks the exit status and the lines it prints. The limit
the script demands is at most half the test's TIMEOUT, so that a vell that
hangs fails its case cleanly before ctest cuts the test short.

    suite_limits_test.py SCRIPT"""

import os
import subprocess
import sys
import tempfile

# ctest shows a test's command only when its program exists: the programs are
# empty executable files in a directory of their own, made by main().
BIN = os.path.join(tempfile.gettempdir(), "suite_limits_test_bin_%d" % os.getpid())
SUITE = os.path.join(BIN, "hook_chain")
CONTRACT = os.path.join(BIN, "hook_contract")
PYTHON = os.path.join(BIN, "python3")
WINE = [os.path.join(BIN, "wine64"), "Z:\\b\\tests\\hook_chain\\hook_chain.exe"]


def test(name, command, timeout=None, limit=None, env=()):
    """The CMake lines of one test; limit None: no VELL_TEST_TOOL_TIMEOUT."""
    quoted = " ".join("[==[" + c + "]==]" for c in command)
    lines = [f"add_test([==[{name}]==] {quoted})"]
    environment = list(env) + ([f"VELL_TEST_TOOL_TIMEOUT={limit}"] if limit is not None else [])
    props = []
    if timeout is not None:
        props += ["TIMEOUT", str(timeout)]
    if environment:
        props += ["ENVIRONMENT", ";".join(environment)]
    if props:
        lines.append(f"set_tests_properties([==[{name}]==] PROPERTIES " +
                     " ".join("[==[" + p + "]==]" for p in props) + ")")
    return "\n".join(lines) + "\n"


def case(name, limit, timeout=180, program=SUITE, env=()):
    return test(name, [program, "--exact", name.split(".", 1)[1]], timeout, limit, env)


# (what, prefixes, tests, expected status, texts the output must hold)
ROWS = [
    ("a limit well below the TIMEOUT", ["hook_chain."], case("hook_chain.a", 30), 0,
     ["suite tests checked: 1, without a tool limit below their TIMEOUT: 0"]),
    ("a limit of exactly half the TIMEOUT", ["hook_chain."], case("hook_chain.a", 90), 0,
     ["checked: 1, without a tool limit below their TIMEOUT: 0"]),
    ("a limit just above half the TIMEOUT", ["hook_chain."], case("hook_chain.a", 91), 1,
     ["hook_chain.a: no VELL_TEST_TOOL_TIMEOUT at most half its TIMEOUT of 180 s", "TIMEOUT: 1"]),
    ("a limit a second short of the TIMEOUT", ["hook_chain."], case("hook_chain.a", 179), 1,
     ["hook_chain.a: no VELL_TEST_TOOL_TIMEOUT at most half"]),
    ("a limit equal to the TIMEOUT", ["hook_chain."], case("hook_chain.a", 180), 1,
     ["hook_chain.a: no VELL_TEST_TOOL_TIMEOUT at most half"]),
    ("a limit above the TIMEOUT", ["hook_chain."], case("hook_chain.a", 600), 1,
     ["hook_chain.a: no VELL_TEST_TOOL_TIMEOUT at most half"]),
    ("a limit of zero", ["hook_chain."], case("hook_chain.a", 0), 1, ["hook_chain.a: no VELL_TEST_TOOL_TIMEOUT"]),
    ("no limit among other variables", ["hook_chain."], case("hook_chain.a", None, env=["A=1"]), 1,
     ["hook_chain.a: no VELL_TEST_TOOL_TIMEOUT"]),
    ("no TIMEOUT", ["hook_chain."], case("hook_chain.a", 30, timeout=None), 1, ["hook_chain.a: no TIMEOUT"]),
    ("the last of two limits counts", ["hook_chain."], case("hook_chain.a", 30, env=["VELL_TEST_TOOL_TIMEOUT=170"]),
     0, ["checked: 1, without a tool limit below their TIMEOUT: 0"]),
    ("the suite run through an emulator", ["hook_chain."],
     test("hook_chain.a", WINE + ["--exact", "a"], 180, 30) + test("hook_chain.b", WINE + ["--exact", "b"], 180, 170),
     1, ["hook_chain.b: no VELL_TEST_TOOL_TIMEOUT", "checked: 2, without a tool limit below their TIMEOUT: 1"]),
    ("one bad test among good ones, two prefixes", ["hook_chain.", "hook_contract."],
     case("hook_chain.a", 30) + case("hook_contract.b", 120, program=CONTRACT),
     1, ["hook_contract.b: no VELL_TEST_TOOL_TIMEOUT", "checked: 2, without a tool limit below their TIMEOUT: 1"]),
    # Only tests that run the suite's own program are its suite tests: a
    # self-test under the same prefix is none of them.
    ("a self-test under the prefix is not checked", ["hook_chain."],
     case("hook_chain.a", 30) + test("hook_chain.registry", [PYTHON, "check.py"]), 0,
     ["checked: 1, without a tool limit below their TIMEOUT: 0"]),
    # A prefix that matches nothing (a suite renamed, a typo) checks nothing:
    # that fails, or the check would pass on zero tests.
    ("no test matches the prefix", ["hook_model."], case("hook_chain.a", 30), 1, ["suite tests checked: 0"]),
    ("only self-tests under the prefix", ["hook_chain."], test("hook_chain.registry", [PYTHON, "c.py"]), 1,
     ["suite tests checked: 0"]),
    ("a tree with no tests at all", ["hook_chain."], "", 1, ["suite tests checked: 0"]),
]


def main():
    script = sys.argv[1]
    problems = []
    os.makedirs(BIN)
    for program in (SUITE, CONTRACT, PYTHON, WINE[0]):
        with open(program, "w", encoding="utf-8") as f:
            f.write("#!/bin/sh\n")
        os.chmod(program, 0o755)
    try:
        check_rows(script, problems)
    finally:
        for program in (SUITE, CONTRACT, PYTHON, WINE[0]):
            os.remove(program)
        os.rmdir(BIN)
    for p in problems:
        print("suite_limits: " + p)
    print(f"suite_limits: {len(ROWS)} rows, {len(problems)} problems")
    return 1 if problems else 0


def check_rows(script, problems):
    with tempfile.TemporaryDirectory() as scratch:
        for i, (what, prefixes, tests, status, texts) in enumerate(ROWS):
            build = os.path.join(scratch, str(i))
            os.makedirs(build)
            with open(os.path.join(build, "CTestTestfile.cmake"), "w", encoding="utf-8") as f:
                f.write(tests)
            run = subprocess.run([sys.executable, script, build, *prefixes], capture_output=True, text=True,
                                 timeout=60)
            out = run.stdout + run.stderr
            if run.returncode != status:
                problems.append(f"{what}: exit status {run.returncode}, expected {status}:\n{out}")
            for text in texts:
                if text not in out:
                    problems.append(f"{what}: the output lacks \"{text}\":\n{out}")


if __name__ == "__main__":
    sys.exit(main())
