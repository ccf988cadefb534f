#!/usr/bin/python3
"""Checks tool/testing_names.def against the tool's sources, both ways: every
name that fault("...") or choice("...") asks for is listed (the build checks
that too, as it compiles), and every listed name is asked for somewhere, so
that the list never names a failpoint or choice that does nothing.

    testing_names_check.py TOOL_SOURCE_DIR"""

import os
import re
import sys

LISTED = re.compile(r'^VELL_(FAILPOINT|CHOICE)\("([^"]+)", "[^"]+"\)$', re.MULTILINE)
ASKED = re.compile(r'\b(fault|choice)\("([^"]+)"\)')


def main():
    tool = sys.argv[1]
    with open(os.path.join(tool, "testing_names.def"), encoding="utf-8") as f:
        text = f.read()
    listed = {("fault" if kind == "FAILPOINT" else "choice", name) for kind, name in LISTED.findall(text)}
    entries = [line for line in text.splitlines() if line.startswith("VELL_")]
    problems = [f"testing_names.def: not of the form VELL_FAILPOINT(\"name\", \"what\"): {line}"
                for line in entries if not LISTED.fullmatch(line)]
    names = [name for _, name in listed]
    problems += [f"testing_names.def: {name} is listed twice" for name in sorted(set(names)) if names.count(name) > 1]
    asked = {}
    for folder, _, files in os.walk(tool):
        for file in files:
            if not file.endswith((".cpp", ".hpp")) or file.endswith("_test.cpp"):
                continue
            path = os.path.join(folder, file)
            with open(path, encoding="utf-8") as f:
                for kind, name in ASKED.findall(f.read()):
                    asked.setdefault((kind, name), os.path.relpath(path, tool))
    for (kind, name), where in sorted(asked.items()):
        if (kind, name) not in listed:
            problems.append(f"{where}: {kind}(\"{name}\") is not listed in testing_names.def")
    for kind, name in sorted(listed - set(asked)):
        problems.append(f"testing_names.def: {name} is listed, but no {kind}(\"{name}\") in the tool asks for it")
    for p in problems:
        print(p)
    print(f"{len(listed)} names listed, {len(asked)} asked for: " + ("ok" if not problems else "MISMATCH"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
