#!/usr/bin/python3
"""Reads the machine-readable reports of real runs with independent consumers.

    check_reports.py SAMPLE SCENARIO

runs the report sample (report_sample.cpp) as SCENARIO says, then parses
what it wrote: every JSON line with Python's json module, every JUnit
document with python3-junitparser and `xmllint --noout`. Captured output read
back must equal what the case printed, decoded as UTF-8 with replacement (for
JUnit also with the characters XML cannot hold replaced, and line ends as
every XML reader normalises them).
"""

import decimal
import json
import os
import re
import subprocess
import sys

from junitparser import Failure, JUnitXml

SAMPLE, SCENARIO = sys.argv[1], sys.argv[2]

FAILING = "fails_with_awkward_bytes"
IGNORED = "ignored_by_default"
AWKWARD_NAME = 'name with "quotes" & <angles> and \x1b'
QUIET = "passes_quietly"
PRINTING = "prints_awkward_bytes_and_passes"
SLEEPING = "sleeps_past_its_limit"
ALL = [FAILING, IGNORED, AWKWARD_NAME, QUIET, PRINTING, SLEEPING]
GATE = ["-Z", "experimental-options"]


def fail(message):
    print(f"{SCENARIO}: {message}", file=sys.stderr)
    sys.exit(1)


def expect(condition, message):
    if not condition:
        fail(message)


def run(args, env=None, allow=True):
    """Runs the sample with `args`; returns (exit status, stdout bytes)."""
    environ = {k: v for k, v in os.environ.items() if not k.startswith("TEST_")}
    if allow:
        environ["TEST_ALLOW_EXPERIMENTAL"] = "1"
    environ.update(env or {})
    done = subprocess.run([SAMPLE, *args], env=environ, capture_output=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def run_expecting(status, args, env=None):
    code, out, err = run(args, env)
    expect(code == status, f"exit status {code}, expected {status}; stderr: {err!r}; stdout: {out!r}")
    return out


def printed_text():
    """What the printing cases print, decoded as UTF-8 with replacement."""
    out = subprocess.run([SAMPLE], env={**os.environ, "REPORT_SAMPLE_PRINTS": "1"},
                         capture_output=True, check=True).stdout
    return out.decode("utf-8", errors="replace")


def xml_text(text):
    """`text` as an XML reader gives it back from the report: the characters
    XML cannot hold are U+FFFD; line feeds and carriage returns are character
    references and survive."""
    return re.sub("[\x00-\x08\x0b\x0c\x0e-\x1f\ufffe\uffff]", "\ufffd", text)


def check_failure_output(got, printed, as_read=lambda t: t):
    """The failing case's output: what it printed, then the failure report."""
    expect(got.startswith(as_read(printed)), f"captured output read back as {got!r}")
    report = got[len(as_read(printed)):]
    expect(re.fullmatch(r"\nthread '" + FAILING + r"' \(\d+\) panicked at [^\n]+:\d+:\d+:\n"
                        r'failed on purpose: "quoted"\nsecond line\n(note: [^\n]*\n)?', report),
           f"failure report read back as {report!r}")


def check_seconds(text):
    """Shortest decimal that reads back to the same double, never exponent form."""
    expect(re.fullmatch(r"(0|[1-9]\d*)(\.\d*[1-9])?", text), f"time {text!r} is not a plain decimal")
    shortest = decimal.Decimal(repr(float(text)))
    expect(decimal.Decimal(text) == shortest, f"time {text!r} is not the shortest form of {shortest}")


# --- JSON lines -----------------------------------------------------------

def json_keys(obj):
    """The key order each kind of line must have, given its optional keys."""
    optional = lambda *keys: [k for k in keys if k in obj]
    if obj["type"] == "suite":
        return {
            "discovery": ["type", "event"],
            "completed": ["type", "event", "tests", "benchmarks", "total", "ignored"],
            "started": ["type", "event", "test_count", *optional("shuffle_seed")],
        }.get(obj["event"], ["type", "event", "passed", "failed", "ignored", "measured", "filtered_out",
                             *optional("exec_time")])
    if obj["event"] == "discovered":
        return ["type", "event", "name", "ignore", "ignore_message", "source_path", "start_line", "start_col",
                "end_line", "end_col"]
    if obj["event"] in ("started", "timeout"):
        return ["type", "event", "name"]
    return ["type", "name", "event", *optional("exec_time", "stdout", "message", "reason")]


def json_lines(out):
    expect(out.endswith(b"\n"), "the stream does not end with a line feed")
    objects = []
    for raw in out[:-1].split(b"\n"):
        expect(b"\x7f" not in raw, f"raw delete byte in {raw!r}")
        try:
            obj = json.loads(raw.decode("utf-8"))  # strict: no raw control characters
        except ValueError as e:
            fail(f"line does not parse ({e}): {raw!r}")
        expect(isinstance(obj, dict), f"not an object: {raw!r}")
        expect(list(obj) == json_keys(obj), f"keys out of order: {raw!r}")
        for number in re.findall(rb'"exec_time": ([^ ,}]*)', raw):
            check_seconds(number.decode())
        objects.append(obj)
    return objects


def results_by_name(objects):
    return {o["name"]: o for o in objects if o["type"] == "test" and o["event"] not in ("started", "timeout")}


def json_passing():
    lines = json_lines(run_expecting(0, [*GATE, "--format", "json", "--test-threads", "1", QUIET, PRINTING]))
    expect(lines[0] == {"type": "suite", "event": "started", "test_count": 2}, f"first line {lines[0]}")
    expect(lines[1:5] == [
        {"type": "test", "event": "started", "name": QUIET},
        {"type": "test", "name": QUIET, "event": "ok"},
        {"type": "test", "event": "started", "name": PRINTING},
        {"type": "test", "name": PRINTING, "event": "ok"},
    ], f"test lines {lines[1:5]}")
    end = lines[5]
    expect(len(lines) == 6 and end["event"] == "ok" and end["passed"] == 2 and end["filtered_out"] == 4
           and "exec_time" in end, f"last line {end}")


def json_failing():
    printed = printed_text()
    lines = json_lines(run_expecting(101, [*GATE, "--format", "json", "--show-output", "--test-threads", "2"]))
    results = results_by_name(lines)
    expect(sorted(results) == sorted(ALL), f"results for {sorted(results)}")
    check_failure_output(results[FAILING]["stdout"], printed)
    expect(results[FAILING]["event"] == "failed", f"{results[FAILING]}")
    expect(results[PRINTING] == {"type": "test", "name": PRINTING, "event": "ok", "stdout": printed},
           f"printing case read back as {results[PRINTING]}")
    expect(results[AWKWARD_NAME] == {"type": "test", "name": AWKWARD_NAME, "event": "ok"}, f"{results[AWKWARD_NAME]}")
    expect(results[IGNORED] == {"type": "test", "name": IGNORED, "event": "ignored"}, f"{results[IGNORED]}")
    end = lines[-1]
    expect((end["event"], end["passed"], end["failed"], end["ignored"]) == ("failed", 4, 1, 1), f"last line {end}")


def json_timed():
    lines = json_lines(run_expecting(101, [*GATE, "--format", "json", "--ensure-time", "--test-threads", "1",
                                           SLEEPING], env={"TEST_TIME_INTEGRATION": "1,10"}))
    result = results_by_name(lines)[SLEEPING]
    expect(result["event"] == "failed" and result["reason"] == "time limit exceeded"
           and result["stdout"] == "slept\n" and result["exec_time"] >= 0.03, f"{result}")


def json_shuffled():
    lines = json_lines(run_expecting(101, [*GATE, "--format", "json", "--shuffle-seed", "7", "--report-time",
                                           "--test-threads", "1"]))
    expect(lines[0] == {"type": "suite", "event": "started", "test_count": 6, "shuffle_seed": 7}, f"{lines[0]}")
    started = [o["name"] for o in lines if o.get("event") == "started" and o["type"] == "test"]
    expect(sorted(started) == sorted(ALL), f"started {started}")
    results = results_by_name(lines)
    expect(all(("exec_time" in r) == (name != IGNORED) for name, r in results.items()), f"times in {results}")


def json_listing():
    lines = json_lines(run_expecting(0, [*GATE, "--format", "json", "--list"]))
    expect(lines[0] == {"type": "suite", "event": "discovery"}, f"{lines[0]}")
    expect([o["name"] for o in lines[1:-1]] == ALL, f"listed {lines[1:-1]}")
    for o in lines[1:-1]:
        expect(o["type"] == "test" and o["ignore"] == (o["name"] == IGNORED)
               and o["ignore_message"] == ("ignored on purpose" if o["name"] == IGNORED else "")
               and o["source_path"].endswith("report_sample.cpp") and o["start_line"] > 0, f"{o}")
    expect(lines[-1] == {"type": "suite", "event": "completed", "tests": 6, "benchmarks": 0, "total": 6,
                         "ignored": 1}, f"{lines[-1]}")


# --- JUnit ----------------------------------------------------------------

def junit_document(out):
    expect(out.endswith(b"\n") and out.count(b"\n") == 1, f"not one line: {out!r}")
    lint = subprocess.run(["xmllint", "--noout", "-"], input=out, capture_output=True)
    expect(lint.returncode == 0 and not lint.stderr, f"xmllint: {lint.stderr.decode(errors='replace')}")
    for number in re.findall(rb' time="([^"]*)"', out):
        check_seconds(number.decode())
    xml = JUnitXml.fromstring(out)
    suites = list(xml)
    expect(len(suites) == 1 and suites[0].name == "test", f"suites {suites}")
    return suites[0]


def cases_by_name(suite):
    cases = {case.name: case for case in suite}
    expect(len(cases) == len(list(suite)), "two testcases with one name")
    expect(all(case.classname == "integration" for case in suite), "a class name other than integration")
    return cases


def counts(suite):
    return suite.tests, suite.failures, suite.skipped, suite.errors


def junit_passing():
    suite = junit_document(run_expecting(0, [*GATE, "--format", "junit", "--test-threads", "1", QUIET, PRINTING]))
    expect(counts(suite) == (2, 0, 0, 0), f"counts {counts(suite)}")
    cases = list(suite)
    expect([c.name for c in cases] == [QUIET, PRINTING], f"cases {[c.name for c in cases]}")
    expect(all(c.time == 0 and not c.result and c.system_out is None for c in cases), "a case with more than a name")


def junit_failing():
    printed = printed_text()
    suite = junit_document(run_expecting(101, [*GATE, "--format", "junit", "--show-output", "--test-threads", "2"]))
    expect(counts(suite) == (6, 1, 1, 0), f"counts {counts(suite)}")
    cases = cases_by_name(suite)
    expect(sorted(cases) == sorted(xml_text(n) for n in ALL if n != IGNORED), f"cases {sorted(cases)}")
    failure = cases[FAILING].result
    expect(len(failure) == 1 and isinstance(failure[0], Failure) and failure[0].type == "assert"
           and failure[0].message is None, f"failure {failure}")
    check_failure_output(cases[FAILING].system_out, printed, xml_text)
    expect(cases[PRINTING].system_out == xml_text(printed),
           f"printing case read back as {cases[PRINTING].system_out!r}")
    expect(cases[xml_text(AWKWARD_NAME)].system_out is None, "output where none was printed")


def junit_timed():
    suite = junit_document(run_expecting(101, [*GATE, "--format", "junit", "--ensure-time", "--test-threads", "1",
                                               SLEEPING], env={"TEST_TIME_INTEGRATION": "1,10"}))
    case = cases_by_name(suite)[SLEEPING]
    expect(len(case.result) == 1 and case.result[0].type == "timeout" and case.system_out is None
           and case.time >= 0.03, f"time-limited case {case}")


def junit_shuffled():
    suite = junit_document(run_expecting(101, [*GATE, "--format", "junit", "--shuffle-seed", "7", "--report-time",
                                               "--test-threads", "1"]))
    expect(counts(suite) == (6, 1, 1, 0), f"counts {counts(suite)}")
    expect(all(c.time > 0 for c in suite), "an untimed case in a timed run")


def junit_listing():
    out = run_expecting(0, [*GATE, "--format", "junit", "--list"])
    expect(out == "".join(f"{name}: test\n" for name in ALL).encode() + b"\n6 tests, 0 benchmarks\n",
           f"listing {out!r}")


def gate():
    for fmt in ("json", "junit"):
        for args, allow in (([], True), (GATE, False)):
            code, out, err = run([*args, "--format", fmt, QUIET], allow=allow)
            expect(code == 101 and out == b"" and err.startswith(b"error: "),
                   f"--format {fmt} {args} with the setting {'present' if allow else 'absent'}: "
                   f"status {code}, stdout {out!r}, stderr {err!r}")


SCENARIOS = {f.__name__: f for f in (json_passing, json_failing, json_timed, json_shuffled, json_listing,
                                     junit_passing, junit_failing, junit_timed, junit_shuffled, junit_listing,
                                     gate)}

if __name__ == "__main__":
    SCENARIOS[SCENARIO]()
