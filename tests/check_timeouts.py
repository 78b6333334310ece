"""Every test of the sweeps' engine (the unit tests), every program fixture
run and every determinism run carries a CTest TIMEOUT of at most two
minutes, so that a deadlock fails its test quickly instead of after CTest's
default 25 minutes. Reads the test list CTest gives for the build folder.

Usage: check_timeouts.py CTEST BUILD_DIR"""

import json
import subprocess
import sys

LONGEST = 120.0


def guarded(test: dict) -> bool:
    """Whether test is one that must carry a short timeout."""
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    labels = props.get("LABELS", [])
    name = test["name"]
    return "unit" in labels or name.startswith(("run_solver_", "determinism_"))


def main() -> int:
    ctest, build = sys.argv[1], sys.argv[2]
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True, check=True)
    tests = json.loads(listing.stdout)["tests"]
    checked, bad = 0, []
    for t in tests:
        if not guarded(t):
            continue
        checked += 1
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        timeout = props.get("TIMEOUT")
        if timeout is None or not 0 < float(timeout) <= LONGEST:
            bad.append("%s (TIMEOUT %s)" % (t["name"], timeout))
    if checked == 0:
        print("FAIL: no unit, fixture or determinism test in %s" % build)
        return 1
    for b in bad:
        print("FAIL: %s: a deadlock would hold it beyond %g s" % (b, LONGEST))
    print("%d tests checked, %d without a short timeout" % (checked, len(bad)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
