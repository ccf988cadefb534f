"""Running a suite executable the way the reliability scripts need: each run
in a temporary directory of its own, and afterwards what it left behind."""

import os
import re
import shutil
import subprocess
import tempfile
import time


TSAN_RUNTIME_FILE = re.compile(r"tsan\.rodata\.\d+")


class Run:
    """One run of a suite with TMPDIR set to a fresh directory."""

    def __init__(self, suite, args, env=None):
        self.tmp = tempfile.mkdtemp(prefix="suite-run-")
        self.env = {**os.environ, **(env or {}), "TMPDIR": self.tmp, "TERM": "dumb"}
        self.given = env or {}
        self.cmd = [suite, *args]

    def start(self, **kwargs):
        env = dict(self.env)
        # A failed case's repro script goes next to TMPDIR, not into it, so
        # that what a run leaves in TMPDIR is only what it should not; the
        # run whose TMPDIR it is removes it (scripts() names it).
        if "VELL_TEST_REPRO_DIR" not in self.given:
            env["VELL_TEST_REPRO_DIR"] = env["TMPDIR"] + "-repro-scripts"
        return subprocess.Popen(self.cmd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)

    def scripts(self):
        """Where the run's failed cases write their repro scripts."""
        return self.tmp + "-repro-scripts"

    def leftovers(self):
        """Entries the run left in its temporary directory. The thread
        sanitizer's runtime makes tsan.rodata.PID there as a program built
        with it starts, and removes it a moment later: a tool run killed in
        that moment leaves one, which is the runtime's and not the suite's."""
        return sorted(e for e in os.listdir(self.tmp) if not TSAN_RUNTIME_FILE.fullmatch(e))

    def strays(self):
        """Processes still alive that carry this run's TMPDIR: the suite's
        tool children inherit it."""
        marker = ("TMPDIR=" + self.tmp).encode()
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if marker in f.read().split(b"\0"):
                        with open(f"/proc/{pid}/cmdline", "rb") as c:
                            cmdline = c.read().replace(b"\0", b" ").decode(errors="replace")
                        found.append(f"{pid}: {cmdline}")
            except OSError:
                continue
        return found

    def cleanup(self):
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(self.scripts(), ignore_errors=True)


def listed_names(suite):
    """The names of the suite's cases, from its own listing."""
    out = subprocess.run([suite, "--list"], stdin=subprocess.DEVNULL, capture_output=True,
                         check=True).stdout.decode()
    return re.findall(r"^(\S+): test$", out, re.MULTILINE)


def listed_count(suite):
    """How many cases the suite holds, from its own listing: the scripts
    expect that many to pass, so a case added to the suite needs no edit
    here."""
    out = subprocess.run([suite, "--list"], stdin=subprocess.DEVNULL, capture_output=True,
                         check=True).stdout.decode()
    m = re.search(r"^(\d+) tests?, \d+ benchmarks?$", out, re.MULTILINE)
    if not m:
        raise RuntimeError(f"{suite} --list printed no counts line: {out[-200:]!r}")
    return int(m.group(1))


def wait_for_strays(run, limit=2.0):
    """Strays after up to `limit` seconds: a killed child needs a moment to
    be reaped by whoever inherits it."""
    deadline = time.monotonic() + limit
    while True:
        strays = run.strays()
        if not strays or time.monotonic() >= deadline:
            return strays
        time.sleep(0.02)

