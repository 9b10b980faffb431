#!/usr/bin/env python3
"""count-tests.py BUILDDIR...: passed and failed test cases of meson test
runs, counting each GoogleTest case and each other test program once."""
import json
import sys
import xml.etree.ElementTree as ET


def count(builddir):
    passed = failed = skipped = 0
    cases = {}
    try:
        root = ET.parse(f"{builddir}/meson-logs/testlog.junit.xml").getroot()
        for suite in root.iter("testsuite"):
            prog = suite.get("name", "").split(".")[1:2]
            prog = prog[0] if prog else ""
            for tc in suite.iter("testcase"):
                tags = {c.tag for c in tc}
                if tags & {"failure", "error"}:
                    state = "fail"
                elif "skipped" in tags or tc.get("status") == "notrun" or tc.get("result") == "skipped":
                    state = "skip"
                else:
                    state = "pass"
                cases.setdefault(prog, []).append(state)
    except (OSError, ET.ParseError):
        pass
    with open(f"{builddir}/meson-logs/testlog.json") as f:
        for line in f:
            t = json.loads(line)
            name, result = t["name"], t["result"]
            if name in cases:
                c = cases[name]
                passed += c.count("pass")
                failed += c.count("fail")
                skipped += c.count("skip")
                if result not in ("OK", "SKIP", "EXPECTEDFAIL") and "fail" not in c:
                    failed += 1   # the program failed outside its cases
            elif result in ("OK", "EXPECTEDFAIL"):
                passed += 1
            elif result == "SKIP":
                skipped += 1
            else:
                failed += 1
    return passed, failed, skipped


if __name__ == "__main__":
    p = f = s = 0
    for d in sys.argv[1:]:
        try:
            a, b, c = count(d)
        except OSError:
            a, b, c = 0, 1, 0   # the run left no log: count it as failed
        p, f, s = p + a, f + b, s + c
    print(f"{p} {f} {s}")
