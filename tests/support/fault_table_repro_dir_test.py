#!/usr/bin/python3
"""scripts/fault_table leaves nothing in the temporary directory: the cases
that fail under a fault write repro scripts, and the script's observer runs
send them to a scratch directory of its own (VELL_TEST_REPRO_DIR) that it
removes when the run ends.

With TMPDIR pointing at an empty directory:
  - a fake observer, which writes a repro script where a suite writes one
    (into VELL_TEST_REPRO_DIR when it is set, else into a directory
    vell-repro-PID-XXXXXX of the temporary directory) and logs where, is
    handed a VELL_TEST_REPRO_DIR that is gone once the script has ended;
  - the real observer of every suite of the build directory, on scratch
    copies of the suites' tables: every case fails under some fault, and
    no vell-repro-* directory is left.

    fault_table_repro_dir_test.py SCRIPT BUILD_DIR [SUITE...]

Without SUITE, every suite the script knows (its --suite choices)."""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

FAKE_OBSERVER = """#!/usr/bin/python3
import json, os, sys, tempfile
here = os.path.dirname(os.path.abspath(__file__))
where = os.environ.get("VELL_TEST_REPRO_DIR", "")
if not where:
    where = tempfile.mkdtemp(prefix=f"vell-repro-{os.getpid()}-")
os.makedirs(where, exist_ok=True)
with open(os.path.join(where, "case_a.sh"), "w", encoding="utf-8") as f:
    f.write("exit 1\\n")
with open(os.path.join(here, "repro_dirs.log"), "a", encoding="utf-8") as f:
    f.write(where + "\\n")
table = {"cases": ["case_a"], "faults": {name: {"case_a": "caught"} for name in sys.argv[2:]}}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write(json.dumps(table, indent=2, sort_keys=True) + "\\n")
"""


def left_behind(tmp):
    return sorted(os.path.basename(p) for p in glob.glob(os.path.join(tmp, "vell-repro-*")))


def main():
    script, build_dir, suites = sys.argv[1], sys.argv[2], sys.argv[3:]
    root = os.path.dirname(os.path.dirname(os.path.abspath(script)))
    if not suites:
        usage = subprocess.run([sys.executable, script, "--help"], capture_output=True, text=True).stdout
        suites = re.search(r"--suite \{([^}]*)\}", usage).group(1).split(",")
    problems = []

    with tempfile.TemporaryDirectory() as scratch:
        tmp = os.path.join(scratch, "tmp")
        os.makedirs(tmp)
        env = dict(os.environ, TMPDIR=tmp)
        env.pop("VELL_TEST_REPRO_DIR", None)

        # The fake observer.
        os.makedirs(os.path.join(scratch, "build", "tests", "hook_chain"))
        fake = os.path.join(scratch, "build", "tests", "hook_chain", "hook_chain_fault_table")
        with open(fake, "w", encoding="utf-8") as f:
            f.write(FAKE_OBSERVER)
        os.chmod(fake, 0o755)
        table = os.path.join(scratch, "fake_table.json")
        with open(table, "w", encoding="utf-8") as f:
            f.write('{"cases": ["case_a"], "faults": {"check-exit-1": {"case_a": "caught"}}}\n')
        r = subprocess.run([sys.executable, script, "--build-dir", os.path.join(scratch, "build"), "--no-build",
                            "--suite", "hook_chain", "--table", table, "--update"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120, env=env)
        if r.returncode != 0:
            problems.append(f"with the fake observer: status {r.returncode}\n{r.stdout}{r.stderr}")
        log = os.path.join(os.path.dirname(fake), "repro_dirs.log")
        dirs = open(log, encoding="utf-8").read().splitlines() if os.path.exists(log) else []
        if len(dirs) != 1:
            problems.append(f"the fake observer ran {len(dirs)} times, expected once")
        for d in dirs:
            if os.path.basename(d).startswith("vell-repro-"):
                problems.append(f"the observer was given no VELL_TEST_REPRO_DIR: it wrote into {d}")
            elif os.path.exists(d):
                problems.append(f"the observer's VELL_TEST_REPRO_DIR {d} is left after the run")
        for name in left_behind(tmp):
            problems.append(f"with the fake observer, {name} is left in the temporary directory")
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)

        # The real observers, on scratch copies of the tables.
        for suite in suites:
            copy = os.path.join(scratch, f"{suite}_table.json")
            shutil.copy(os.path.join(root, "tests", suite, "fault_table.json"), copy)
            r = subprocess.run([sys.executable, script, "--build-dir", build_dir, "--no-build", "--suite", suite,
                                "--table", copy, "--update"], stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=600, env=env)
            if r.returncode != 0:
                problems.append(f"{suite}: status {r.returncode}\n{r.stdout[-2000:]}{r.stderr[-2000:]}")
            for name in left_behind(tmp):
                problems.append(f"{suite}: {name} is left in the temporary directory")
                shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)

    for p in problems:
        print("fault table repro scripts: " + p)
    print("fault table repro scripts: " + ("ok" if not problems else "FAILED"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
