#!/usr/bin/python3
"""./dev.sh suite against stub suites in a build directory of its own
(VELL_SUITES names them, NO_BUILD=1 runs them as they are): every suite runs,
in order, whatever the ones before it did, and the exit status is the first
failing suite's, 0 only when all pass; with --format json standard output
holds each suite's lines in turn, a suite that wrote nothing adding none.

    dev_suite_status_test.py DEV_SH"""

import json
import os
import subprocess
import sys
import tempfile

# (the stubs' exit statuses in order, dev.sh's status)
CASES = [
    ((0, 0, 0), 0),
    ((0, 101, 0), 101),
    ((101, 0, 0), 101),
    ((0, 0, 101), 101),
    ((3, 101, 0), 3),
    ((0, 101, 7), 101),
]


def make_suites(build, log, statuses, silent=()):
    names = []
    for i, status in enumerate(statuses):
        name = f"stub_{i}"
        names.append(name)
        os.makedirs(os.path.join(build, "tests", name), exist_ok=True)
        path = os.path.join(build, "tests", name, name)
        line = "" if i in silent else f'printf \'{{"type":"suite","event":"started","name":"{name}"}}\\n\'\n'
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\necho "{name} $*" >>"{log}"\n{line}exit {status}\n')
        os.chmod(path, 0o755)
    return names


def run(dev_sh, build, names, args):
    env = dict(os.environ, BUILD_DIR=build, VELL_SUITES=" ".join(names), NO_BUILD="1")
    env.pop("VELL_TOOL_PATH", None)
    return subprocess.run([dev_sh, "suite", *args], env=env, capture_output=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def main():
    dev_sh = sys.argv[1]
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        for n, (statuses, want) in enumerate(CASES):
            build = os.path.join(scratch, f"build-{n}")
            log = os.path.join(build, "ran.log")
            names = make_suites(build, log, statuses)
            r = run(dev_sh, build, names, ["--quiet"])
            with open(log) as f:
                ran = f.read().splitlines()
            if r.returncode != want:
                problems.append(f"suites ending {statuses}: dev.sh exited {r.returncode}, expected {want}; "
                                f"stderr {r.stderr.decode()!r}")
            if ran != [f"{name} --quiet" for name in names]:
                problems.append(f"suites ending {statuses}: ran {ran}, expected each of {names} once, in order, "
                                "with the arguments")

        # A machine format: the stubs' lines in turn on standard output, the
        # second suite's empty report (it wrote nothing) adding none.
        build = os.path.join(scratch, "build-json")
        names = make_suites(build, os.path.join(build, "ran.log"), (0, 101, 0), silent=(1,))
        r = run(dev_sh, build, names, ["--format", "json"])
        lines = r.stdout.decode().split("\n")
        want = [json.dumps({"type": "suite", "event": "started", "name": n}, separators=(",", ":"))
                for n in (names[0], names[2])] + [""]
        if r.returncode != 101 or lines != want:
            problems.append(f"--format json: exit status {r.returncode}, standard output {r.stdout!r}, expected 101 "
                            f"and {want}")
        for name in names:
            if not os.path.isfile(os.path.join(build, "reports", name + ".jsonl")):
                problems.append(f"--format json: no report kept for {name}")
    for p in problems:
        print("dev_suite_status: " + p)
    print("dev_suite_status: " + ("ok" if not problems else "FAILED"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
