"""Runs every fuzz target of a fuzz build (bin/fuzz_*) for a bounded time, all side by side (each
is one process on one core), and writes a JUnit report with one test per target. A target fails when it finds a crash, a
sanitizer report, a leak or an input that takes too long, or when it does not end in time; its
output's tail is printed and the input that failed it is kept in <build>/fuzz-work.

Each target starts from its committed seed corpus (tests/fuzz/corpus/<target>, only read) and
from the inputs it found in earlier runs of this build (<build>/fuzz-work/<target>/corpus)."""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

# Longest input per target; a target not named here gets the default. Stream results come from
# any server, and what once took the client down was 300 kB of nesting.
MAX_LEN_DEFAULT = 4096
MAX_LEN = {"fuzz_stream_result": 400000}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", help="the fuzz build directory")
    parser.add_argument("--seeds", required=True, help="folder of the seed corpora, one folder per target")
    parser.add_argument("--seconds", type=int, default=15, help="fuzzing time per target")
    parser.add_argument("--junit", required=True, help="the report to write")
    args = parser.parse_args()

    targets = sorted(glob.glob(os.path.join(args.build, "bin", "fuzz_*")))
    suite = ET.Element("testsuite", name="fuzz")
    failed = 0
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0")
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    # The symbolizer of the compiler's own release names the code in the reports.
    symbolizer = shutil.which("llvm-symbolizer", path="/usr/lib/llvm-16/bin") or shutil.which("llvm-symbolizer")
    if symbolizer:
        env.setdefault("ASAN_SYMBOLIZER_PATH", symbolizer)
    if not targets:
        failed = 1
        case = ET.SubElement(suite, "testcase", classname="fuzz", name="targets")
        ET.SubElement(case, "failure", message="no fuzz targets in " + args.build)
    # Started all at once and collected in name order: the run takes as long as its slowest target.
    runs = []
    for target in targets:
        name = os.path.basename(target)
        work = os.path.join(args.build, "fuzz-work", name)
        corpus = os.path.join(work, "corpus")
        os.makedirs(corpus, exist_ok=True)
        command = [target, corpus, os.path.join(args.seeds, name), "-max_total_time=%d" % args.seconds,
                   "-max_len=%d" % MAX_LEN.get(name, MAX_LEN_DEFAULT), "-timeout=10", "-rss_limit_mb=2048", "-print_final_stats=1",
                   "-artifact_prefix=" + work + "/"]
        # Its output goes to a file of its own: a pipe that nobody reads while the others run would
        # stop a target that prints much.
        log = open(os.path.join(work, "output.txt"), "w+b")
        runs.append((name, work, log, time.monotonic(),
                     subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT)))
    for name, work, log, began, process in runs:
        with log:
            try:
                code = process.wait(timeout=max(1.0, began + args.seconds + 120 - time.monotonic()))
                ended = ""
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                code, ended = -1, "\n(did not end in time)"
            elapsed = time.monotonic() - began
            log.seek(0)
            output = log.read().decode(errors="replace") + ended
        executed = [line for line in output.splitlines() if line.startswith("stat::number_of_executed_units")]
        case = ET.SubElement(suite, "testcase", classname="fuzz", name=name, time="%.1f" % elapsed)
        if code != 0:
            failed += 1
            tail = "\n".join(output.splitlines()[-60:])
            ET.SubElement(case, "failure", message="%s failed (exit code %d)" % (name, code)).text = tail
            print("FUZZ FAILURE: %s (exit code %d); the failing input is in %s\n%s" % (name, code, work, tail))
        else:
            print("  %-24s %s in %.0f s" % (name, executed[0].split(":")[-1].strip() + " inputs" if executed else "ok",
                                            elapsed))
    suite.set("tests", str(len(suite)))
    suite.set("failures", str(failed))
    ET.ElementTree(suite).write(args.junit, encoding="utf-8", xml_declaration=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
