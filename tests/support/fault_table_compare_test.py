#!/usr/bin/python3
"""scripts/fault_table's compare mode (no --update), on scratch copies of a
suite's fault table, with the observers a build already has: an exact copy
is up to date (status 0); a copy with one recorded message changed differs
(status 1, the changed line shown on both sides of the diff) and is left as
it was.

    fault_table_compare_test.py SCRIPT BUILD_DIR SUITE"""

import os
import shutil
import subprocess
import sys
import tempfile


def compare(script, build_dir, suite, table):
    return subprocess.run([sys.executable, script, "--build-dir", build_dir, "--no-build", "--suite", suite,
                           "--table", table], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)


def main():
    script, build_dir, suite = sys.argv[1:4]
    recorded = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(script))), "tests", suite,
                            "fault_table.json")
    with open(recorded, encoding="utf-8") as f:
        text = f.read()
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        same = os.path.join(scratch, "same.json")
        shutil.copy(recorded, same)
        run = compare(script, build_dir, suite, same)
        if run.returncode != 0 or "up to date" not in run.stdout:
            problems.append(f"an exact copy of the table: status {run.returncode}, expected 0 and "
                            f"\"up to date\":\n{run.stdout}{run.stderr}")

        # One message of the first row that has one, changed.
        lines = text.splitlines(True)
        at = next(i for i, line in enumerate(lines) if line.startswith("      \"") and "\": \"" in line)
        old_line = lines[at]
        new_line = old_line.replace("\": \"", "\": \"changed: ", 1)
        lines[at] = new_line
        changed = os.path.join(scratch, "changed.json")
        with open(changed, "w", encoding="utf-8") as f:
            f.write("".join(lines))
        run = compare(script, build_dir, suite, changed)
        if run.returncode != 1:
            problems.append(f"a copy with one message changed: status {run.returncode}, expected 1:\n"
                            f"{run.stdout}{run.stderr}")
        if "-" + new_line not in run.stdout or "+" + old_line not in run.stdout:
            problems.append(f"the diff does not show the changed line on both sides:\n{run.stdout}")
        with open(changed, encoding="utf-8") as f:
            if f.read() != "".join(lines):
                problems.append("compare mode rewrote the table")
    for p in problems:
        print("fault table compare: " + p)
    print("fault table compare: " + ("ok" if not problems else "FAILED"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
