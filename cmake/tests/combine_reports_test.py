#!/usr/bin/python3
"""scripts/combine_reports, as ./dev.sh suite uses it with a machine format,
on the real reports of the suites given: each suite run with --format junit
and --format json into a file named after it, then combined.
  - JUnit: one document that xmllint reads, whose <testsuites> holds one
    <testsuite> per suite, in order, named after it, each with the testcases
    and counts its suite wrote, byte for byte;
  - JSON lines: every line an object, each suite's lines in turn, as written;
    an empty report, or one of blank lines, adds nothing;
  - a file that is not one of the runner's JUnit documents (a suite that did
    not start writes none) fails, naming the file.

    combine_reports_test.py SCRIPT SUITE_EXECUTABLE..."""

import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

from junitparser import JUnitXml


def run_suite(exe, fmt, out):
    env = dict(os.environ, TEST_ALLOW_EXPERIMENTAL="1")
    with open(out, "wb") as f:
        subprocess.run([exe, "-Z", "experimental-options", "--format", fmt], stdout=f, stdin=subprocess.DEVNULL,
                       env=env, timeout=300, check=False)


def main():
    script, suites = sys.argv[1], sys.argv[2:]
    names = [os.path.basename(s) for s in suites]
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        xml_files, json_files = [], []
        for exe, name in zip(suites, names):
            xml_files.append(os.path.join(scratch, name + ".xml"))
            json_files.append(os.path.join(scratch, name + ".jsonl"))
            run_suite(exe, "junit", xml_files[-1])
            run_suite(exe, "json", json_files[-1])

        combined = os.path.join(scratch, "combined.xml")
        with open(combined, "wb") as f:
            r = subprocess.run([sys.executable, script, "junit", *xml_files], stdout=f, stderr=subprocess.PIPE)
        if r.returncode != 0:
            problems.append(f"junit: exit status {r.returncode}: {r.stderr.decode()}")
        lint = subprocess.run(["xmllint", "--noout", combined], capture_output=True, text=True)
        if lint.returncode != 0:
            problems.append(f"junit: xmllint: {lint.stderr}")
        else:
            root = ET.parse(combined).getroot()
            got = [(s.get("name"), s.get("package"), s.get("id")) for s in root]
            want = [(n, n, str(i)) for i, n in enumerate(names)]
            if root.tag != "testsuites" or got != want:
                problems.append(f"junit: suites {root.tag} {got}, expected testsuites {want}")
            for suite, path in zip(root, xml_files):
                alone = ET.parse(path).getroot()[0]
                for attr in ("tests", "failures", "errors", "skipped"):
                    if suite.get(attr) != alone.get(attr):
                        problems.append(f"junit: {suite.get('name')}'s {attr} {suite.get(attr)}, its own report "
                                        f"{alone.get(attr)}")
                if [ET.tostring(c) for c in suite] != [ET.tostring(c) for c in alone]:
                    problems.append(f"junit: {suite.get('name')}'s content differs from its own report")
            parsed = JUnitXml.fromfile(combined)
            if [s.name for s in parsed] != names or not all(s.tests > 0 for s in parsed):
                problems.append(f"junit: junitparser reads {[(s.name, s.tests) for s in parsed]}")

        r = subprocess.run([sys.executable, script, "json", *json_files], capture_output=True)
        expected = b""
        for path in json_files:
            with open(path, "rb") as f:
                expected += f.read()
        if r.returncode != 0 or r.stdout != expected:
            problems.append(f"json: exit status {r.returncode}, or not each suite's lines in turn")
        starts = 0
        for line in r.stdout.decode().splitlines():
            event = json.loads(line)
            starts += event.get("type") == "suite" and event.get("event") == "started"
        if starts != len(suites):
            problems.append(f"json: {starts} suite started lines for {len(suites)} suites")

        # A suite that wrote nothing, or only blank lines, adds no line: a
        # blank line is no JSON value, and a JSON-lines reader stops at it.
        for blank in (b"", b"\n", b" \r\n\n"):
            blank_file = os.path.join(scratch, "blank.jsonl")
            with open(blank_file, "wb") as f:
                f.write(blank)
            r = subprocess.run([sys.executable, script, "json", json_files[0], blank_file, *json_files[1:]],
                               capture_output=True)
            if r.returncode != 0 or r.stdout != expected:
                problems.append(f"json: a report of {blank!r} among the suites': exit status {r.returncode}, "
                                f"{len(r.stdout)} bytes where each suite's lines in turn are {len(expected)}")
        with open(os.path.join(scratch, "unended.jsonl"), "wb") as f:
            f.write(b'{"type":"suite","event":"started"}')
        r = subprocess.run([sys.executable, script, "json", f.name, json_files[0]], capture_output=True)
        with open(json_files[0], "rb") as f:
            if r.stdout != b'{"type":"suite","event":"started"}\n' + f.read():
                problems.append("json: a last line without its line feed is not ended before the next report")

        empty = os.path.join(scratch, "did_not_start.xml")
        open(empty, "w").close()
        r = subprocess.run([sys.executable, script, "junit", xml_files[0], empty], capture_output=True, text=True)
        if r.returncode == 0 or "did_not_start.xml" not in r.stderr:
            problems.append(f"an empty report: exit status {r.returncode}, stderr {r.stderr!r}")
    for p in problems:
        print("combine_reports: " + p)
    print("combine_reports: " + ("ok" if not problems else "FAILED"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
