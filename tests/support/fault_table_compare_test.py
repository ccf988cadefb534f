#!/usr/bin/python3
"""scripts/fault_table on fault tables of its own, so that a case added to a
suite (which the committed table does not know yet: a warning in the fault
tests, until scripts/fault_table --update records it) breaks nothing here.

Each row runs the script with --suite SUITE --table FIXTURE against a build
directory of its own, whose observer is a fake that writes the table a
"truth" says and logs which faults it was asked for, with a fake cmake first
on PATH that logs how it was called:
  - compare mode: a table equal to what is observed is up to date (status 0);
    one message changed, or a case new to the table, differs (status 1, the
    lines on both sides of the diff), and the table is left as it was;
  - --update writes what is observed;
  - --add-fault NAME asks the observer for NAME too, and --update writes its
    rows into the table; without it the observer is not asked;
  - the observers are built (cmake --build DIR -j N --target
    SUITE_fault_table vell_faulty) unless --no-build;
  - a case that catches nothing and a fault caught by none are warnings;
  - a fault of the table that the failpoint list (--failpoints) no longer
    holds is not observed, and --update drops its rows alone; --add-fault
    of a name the list does not hold is refused.
Then the real observer of the build directory, on a scratch copy of the
suite's table with --update: it runs, and writes a table of every fault.

    fault_table_compare_test.py SCRIPT BUILD_DIR SUITE"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

TRUTH = {
    "cases": ["case_a", "case_b", "case_c"],
    "faults": {
        "fault-one": {"case_a": "expected 1, got 2", "case_b": "no row"},
        "fault-two": {"case_b": "marker left\n  observed: 1"},
        "fault-three": {},
        "fault-new": {"case_c": "caught only by the new fault"},
    },
}

FAKE_OBSERVER = """#!/usr/bin/python3
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "truth.json"), encoding="utf-8") as f:
    truth = json.load(f)
with open(os.path.join(here, "asked.log"), "a", encoding="utf-8") as f:
    f.write(" ".join(sys.argv[2:]) + "\\n")
table = {"cases": truth["cases"], "faults": {name: truth["faults"].get(name, {}) for name in sys.argv[2:]}}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write(json.dumps(table, indent=2, sort_keys=True) + "\\n")
"""

# The failpoint list, in the form of tool/testing_names.def.
FAILPOINTS = "".join(f'VELL_FAILPOINT("{name}", "what goes wrong")\n' for name in TRUTH["faults"]) + \
    'VELL_CHOICE("a-choice", "not a failpoint")\n'

FAKE_CMAKE = """#!/bin/sh
printf '%s\\n' "$*" >> "$(dirname "$0")/cmake.log"
"""


def text(table):
    """A table as the fake observer writes it."""
    return json.dumps(table, indent=2, sort_keys=True) + "\n"


def table_of(cases, faults):
    return {"cases": cases, "faults": {name: TRUTH["faults"][name] for name in faults}}


class Fixture:
    def __init__(self, scratch, suite):
        self.build = os.path.join(scratch, "build")
        self.suite_dir = os.path.join(self.build, "tests", suite)
        self.bin = os.path.join(scratch, "bin")
        os.makedirs(self.suite_dir)
        os.makedirs(self.bin)
        with open(os.path.join(self.build, "CMakeCache.txt"), "w", encoding="utf-8"):
            pass
        for path, content in ((os.path.join(self.suite_dir, f"{suite}_fault_table"), FAKE_OBSERVER),
                              (os.path.join(self.bin, "cmake"), FAKE_CMAKE)):
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
            os.chmod(path, 0o755)
        with open(os.path.join(self.suite_dir, "truth.json"), "w", encoding="utf-8") as f:
            json.dump(TRUTH, f)
        self.table = os.path.join(scratch, "table.json")
        self.failpoints = os.path.join(scratch, "testing_names.def")
        with open(self.failpoints, "w", encoding="utf-8") as f:
            f.write(FAILPOINTS)

    def write_table(self, table_text):
        with open(self.table, "w", encoding="utf-8") as f:
            f.write(table_text)

    def read_table(self):
        with open(self.table, encoding="utf-8") as f:
            return f.read()

    def take_log(self, path):
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        os.remove(path)
        return lines

    def asked(self):
        return self.take_log(os.path.join(self.suite_dir, "asked.log"))

    def cmake_calls(self):
        return self.take_log(os.path.join(self.bin, "cmake.log"))


def main():
    script, build_dir, suite = sys.argv[1:4]
    problems = []

    def expect(what, got, expected):
        if got != expected:
            problems.append(f"{what}: got {got!r}, expected {expected!r}")

    with tempfile.TemporaryDirectory() as scratch:
        fx = Fixture(scratch, suite)
        env = dict(os.environ, PATH=fx.bin + os.pathsep + os.environ.get("PATH", ""))

        def run(*args, build=False):
            cmd = [sys.executable, script, "--build-dir", fx.build, "--suite", suite, "--table", fx.table,
                   "--failpoints", fx.failpoints, *args]
            if not build:
                cmd.append("--no-build")
            return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                                  env=env)

        known = ["fault-one", "fault-three", "fault-two"]  # in the order the tables hold them
        up_to_date = text(table_of(TRUTH["cases"], known))

        # Compare mode, a table equal to what the cases do.
        fx.write_table(up_to_date)
        r = run()
        expect("an equal table: status", r.returncode, 0)
        expect("an equal table says up to date", "up to date" in r.stdout, True)
        expect("an equal table: the faults observed", fx.asked(), [" ".join(known)])
        expect("--no-build: cmake calls", fx.cmake_calls(), [])
        expect("a fault no case catches is a warning", "warning: fault fault-three is caught by no case" in r.stdout,
               True)

        # One recorded message changed: differs, both lines in the diff, the table kept.
        changed = up_to_date.replace('"expected 1, got 2"', '"changed: expected 1, got 2"')
        fx.write_table(changed)
        r = run()
        expect("a changed message: status", r.returncode, 1)
        for line in ('-      "case_a": "changed: expected 1, got 2",', '+      "case_a": "expected 1, got 2",'):
            expect(f"a changed message: the diff holds {line}", line in r.stdout, True)
        expect("compare mode leaves the table", fx.read_table(), changed)

        # A case new to the table (what adding a case does to a real table).
        older = text(table_of(["case_a", "case_b"], known))
        fx.write_table(older)
        r = run()
        expect("a case new to the table: status", r.returncode, 1)
        expect("a case new to the table is named", "case_c (new to the table)" in r.stdout
               or "warning: case_c (new to the table) catches no fault" in r.stdout, True)
        expect("a case that catches nothing is a warning",
               "warning: case_c (new to the table) catches no fault of the failpoint build" in r.stdout, True)

        # --update writes what is observed.
        fx.write_table(changed)
        r = run("--update")
        expect("--update: status", r.returncode, 0)
        expect("--update writes the observed table", fx.read_table(), up_to_date)
        fx.asked()

        # --add-fault NAME: observed, and written into the table with --update.
        fx.write_table(up_to_date)
        r = run("--add-fault", "fault-new")
        expect("--add-fault without --update: status", r.returncode, 1)
        expect("--add-fault: the faults observed", fx.asked(), [" ".join(known + ["fault-new"])])
        expect("--add-fault without --update leaves the table", fx.read_table(), up_to_date)
        r = run("--add-fault", "fault-new", "--update")
        expect("--add-fault --update: status", r.returncode, 0)
        expect("--add-fault --update writes the new fault's rows", json.loads(fx.read_table()),
               table_of(TRUTH["cases"], known + ["fault-new"]))
        fx.asked()
        r = run("--update")
        expect("a fault once added stays observed", fx.asked(), [" ".join(sorted(known + ["fault-new"]))])

        # A fault the build no longer has: not observed, and only its rows go.
        gone = json.loads(up_to_date)
        gone["faults"]["fault-gone"] = {"case_a": "caught once"}
        gone_text = text(gone)
        fx.write_table(gone_text)
        r = run()
        expect("a fault no longer listed: status", r.returncode, 1)
        expect("a fault no longer listed is not observed", fx.asked(), [" ".join(known)])
        expect("a fault no longer listed is named",
               "fault fault-gone is no longer a failpoint of the build: its rows go" in r.stdout, True)
        expect("compare mode leaves a fault no longer listed", fx.read_table(), gone_text)
        r = run("--update")
        expect("a fault no longer listed, --update: status", r.returncode, 0)
        expect("--update drops the rows of a fault no longer listed, and only those", fx.read_table(), up_to_date)
        fx.asked()
        r = run("--add-fault", "fault-unknown")
        expect("--add-fault of a name not listed: status", r.returncode, 2)
        expect("--add-fault of a name not listed: said", "lists no such failpoint" in r.stderr, True)
        r = run("--add-fault", "a-choice")
        expect("--add-fault of a choice: status", r.returncode, 2)
        expect("--add-fault of a name not listed: not observed", fx.asked(), [])

        # The observers are built unless --no-build (here with a cmake that only logs).
        fx.write_table(up_to_date)
        r = run("--jobs", "3", build=True)
        expect("building: status", r.returncode, 0)
        expect("building: cmake calls", fx.cmake_calls(),
               [f"--build {fx.build} -j 3 --target {suite}_fault_table vell_faulty"])
        expect("building, then observing", len(fx.asked()), 1)

    # The real observer of the build directory, on a scratch copy of the
    # suite's table: what it writes is a table of every fault, whatever the
    # cases are now.
    recorded = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(script))), "tests", suite,
                            "fault_table.json")
    with open(recorded, encoding="utf-8") as f:
        faults = json.load(f)["faults"]
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "table.json")
        shutil.copy(recorded, copy)
        r = subprocess.run([sys.executable, script, "--build-dir", build_dir, "--no-build", "--suite", suite,
                            "--table", copy, "--update"], stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=600)
        expect("the real observer with --update: status", r.returncode, 0)
        with open(copy, encoding="utf-8") as f:
            written = json.load(f)
        expect("the real observer writes every fault", sorted(written["faults"]), sorted(faults))
        expect("the real observer writes the cases", bool(written["cases"]), True)

    for p in problems:
        print("fault table: " + p)
    print("fault table: " + ("ok" if not problems else "FAILED"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
