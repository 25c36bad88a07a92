"""The closing verdict of scripts/test: reads the JUnit reports of its parts (ctest's and
pytest's) and prints one line per part and then the totals, "total: N passed, N failed" (with
", N skipped" when any were skipped). Exits 1 when anything failed.

A part is given as NAME=EXIT_CODE=REPORT[=SECONDS], SECONDS being the time its tests took. A
part whose report is missing or unreadable, or whose runner failed although its report lists no
failed test (a crash, a collection error, a time-out of the whole run), counts as one failed test,
so the totals never hide a failure. After "--" come NAME=SECONDS pairs of the other times (the
builds, the whole run), printed on one line, so a run says where its time went."""

import sys
import xml.etree.ElementTree as ET


def counts_read(report):
    """(passed, failed, skipped) of one JUnit report of ctest or pytest."""
    root = ET.parse(report).getroot()
    passed = failed = skipped = 0
    for case in root.iter("testcase"):
        status = case.get("status")  # ctest's: run, fail, notrun, disabled; pytest has none
        if case.find("skipped") is not None or status == "disabled":
            skipped += 1
        elif case.find("failure") is not None or case.find("error") is not None or status in ("fail", "notrun"):
            failed += 1
        else:
            passed += 1
    return passed, failed, skipped


def text(passed, failed, skipped):
    line = "%d passed, %d failed" % (passed, failed)
    return line + (", %d skipped" % skipped if skipped else "")


def main(args):
    parts, times = (args[:args.index("--")], args[args.index("--") + 1:]) if "--" in args else (args, [])
    totals = [0, 0, 0]
    for part in parts:
        name, code, report, *seconds = part.split("=", 3)
        note = ""
        try:
            passed, failed, skipped = counts_read(report)
        except (OSError, ET.ParseError) as error:
            passed, failed, skipped = 0, 1, 0
            note = " (no report: %s)" % error
        if int(code) != 0 and failed == 0:
            failed = 1
            note = " (the run exited with %s)" % code
        took = " (%s s)" % seconds[0] if seconds and seconds[0] else ""
        print("  %-12s %s%s%s" % (name, text(passed, failed, skipped), took, note))
        for i, value in enumerate((passed, failed, skipped)):
            totals[i] += value
    if times:
        print("  seconds: " + ", ".join("%s %s" % tuple(time.split("=", 1)) for time in times))
    print("total: " + text(*totals))
    return 1 if totals[1] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
