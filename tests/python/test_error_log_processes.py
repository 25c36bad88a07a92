"""The error log and the trace file of processes of one module that start at one instant: each
writes a file of its own, taken under its lock, owner-only, under the next free name (no drifting
names), never through a symbolic link at the name; a process that can take no file writes none
and says so once on standard error. Real processes importing Kestrum, each raising errors that
the raiser logs."""

import os
import re
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import BIN_DIR

Kestrum = pytest.importorskip("Kestrum")

PROCESSES = 12
RECORDS = 150
STEM = Path(Kestrum.__file__).name.split(".so")[0]  # the module's file name without its suffix

# Imports, says so, waits for "go" on stdin, raises RECORDS errors, each quoting its tag, says
# so, and waits for a line more before it ends.
CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import Kestrum
tag = sys.argv[2]
print("ready", flush=True)
sys.stdin.readline()
for i in range(%d):
    try:
        Kestrum.Preprocess(Kestrum.ModelParams(json.dumps({"PRE_PROCESS": [{"InputType": "%%s-%%d" %% (tag, i)}]})))
    except RuntimeError:
        pass
print("done", flush=True)
sys.stdin.readline()
""" % RECORDS


def children_run(app_data, tags):
    """Runs one child a tag. None ends before every one has raised its errors, and so taken its
    files: a process that ended while another took its names would leave a name free with a
    whole file in it, which the later process keeps as a previous run's backup, as it should."""
    env = dict(os.environ, APPDATA=str(app_data))
    children = [subprocess.Popen([sys.executable, "-c", CHILD, str(BIN_DIR), tag], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for tag in tags]
    try:
        for child in children:
            assert child.stdout.readline() == "ready\n"
        for child in children:  # as near one instant as a loop of writes comes
            child.stdin.write("go\n")
            child.stdin.flush()
        for child in children:
            assert child.stdout.readline() == "done\n"
        results = [child.communicate("exit\n", timeout=120) for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert all(child.returncode == 0 for child in children), results
    return results


def files_read(traces, prefix):
    return {path.name: path.read_text(errors="replace") for path in traces.glob(prefix + "*.txt")}


def test_processes_started_at_one_instant_each_write_a_whole_file_of_their_own(tmp_path):
    tags = ["proc%02d" % i for i in range(PROCESSES)]
    traces = tmp_path / "Quorvan" / "traces"
    results = children_run(tmp_path, tags)
    # Every one took its files at its first record, none at a later try.
    assert not [stderr for _, stderr in results if "Quorvan: this process writes no" in stderr], results
    for kind in ("qv_log", "qv_trace"):
        files = files_read(traces, "%s.%s" % (kind, STEM))
        # The next free name each, numbered from the bare one, with no number added to another.
        expected = {"%s.%s.txt" % (kind, STEM)} | {"%s.%s.%d.txt" % (kind, STEM, i) for i in range(1, PROCESSES)}
        assert set(files) == expected, sorted(files)
        owners = {}
        for name, text in files.items():
            assert stat.S_IMODE((traces / name).stat().st_mode) == 0o600, name
            found = [tag for tag in tags if "'%s-" % tag in text]
            assert len(found) == 1, (kind, name, found)
            owners[found[0]] = name
            if kind == "qv_trace":
                # Whole to its end: the last record, then the end the writer puts when the file closes.
                assert ("'%s-%d'" % (found[0], RECORDS - 1)) in text, name
                assert text.rstrip().endswith("--------------end of trace--------------"), name
            if kind == "qv_log":
                for i in range(RECORDS):
                    # Whole records: the message line, then its raise site.
                    assert ("unknown input type '%s-%d'\nqv_preprocess_base.cpp: " % (found[0], i)) in text, (name, i)
        assert set(owners) == set(tags), kind


def test_a_symbolic_link_at_the_name_is_passed_over_and_nothing_is_made_where_it_points(tmp_path):
    traces = tmp_path / "Quorvan" / "traces"
    traces.mkdir(parents=True, mode=0o700)
    outside = tmp_path / "outside"
    outside.mkdir()
    for kind in ("qv_log", "qv_trace"):
        (traces / ("%s.%s.txt" % (kind, STEM))).symlink_to(outside / kind)
    children_run(tmp_path, ["linked"])
    assert list(outside.iterdir()) == []
    for kind in ("qv_log", "qv_trace"):
        taken = traces / ("%s.%s.1.txt" % (kind, STEM))
        assert "'linked-0'" in taken.read_text(errors="replace"), kind
        assert stat.S_IMODE(taken.stat().st_mode) == 0o600


def test_a_process_that_can_take_no_file_writes_none_and_says_so_once(tmp_path):
    # The application data folder is a file: no trace directory can be made under it.
    blocker = tmp_path / "file"
    blocker.write_text("")
    (_, stderr), = children_run(blocker, ["nowhere"])
    assert stderr.count("Quorvan: this process writes no error log: no name of qv_log.%s.txt in the trace "
                        "directory could be taken under its lock\n" % STEM) == 1, stderr
    assert stderr.count("Quorvan: this process writes no trace file: ") == 1, stderr


# Logs a record, forks a child that logs enough to rotate its log once, then logs again.
FORKED = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
import Kestrum
params = Kestrum.ModelParams()
def record(tag):
    try:
        params.InputH = [tag * 10**200]
    except RuntimeError:
        pass
record(111)
child = os.fork()
if child == 0:
    for _ in range(int(sys.argv[2])):
        record(222)
    os._exit(0)
os.waitpid(child, 0)
record(333)
"""


def test_a_forked_child_writes_a_log_of_its_own_and_its_rotation_moves_none_of_the_parents(tmp_path):
    # About 250 bytes a record: a little past the 10 MiB at which a log starts anew.
    subprocess.run([sys.executable, "-c", FORKED, str(BIN_DIR), "45000"], check=True, timeout=240,
                   env=dict(os.environ, APPDATA=str(tmp_path)))
    logs = {path.name: path.read_text(errors="replace") for path in (tmp_path / "Quorvan" / "traces").glob("qv_log*")}
    parents = [name for name, text in logs.items() if "cannot take 111" in text]
    assert len(parents) == 1, sorted(logs)
    assert parents[0].endswith(".txt"), sorted(logs)
    assert "cannot take 333" in logs[parents[0]] and "cannot take 222" not in logs[parents[0]], parents[0]
    assert sum(text.count("cannot take 222") for text in logs.values()) > 0


# Writes records into a file size limit (SIGXFSZ ignored, so a write past it fails with EFBIG as
# on a full disk), lifts the limit, and writes one more.
FILLED = r"""
import json, resource, signal, sys
sys.path.insert(0, sys.argv[1])
import Kestrum
def record(tag):
    try:
        Kestrum.Preprocess(Kestrum.ModelParams(json.dumps({"PRE_PROCESS": [{"InputType": tag}]})))
    except RuntimeError:
        pass
record("before-the-limit")
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), hard))
for i in range(int(sys.argv[3])):
    record("full-%d-end" % i)
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
record("after-the-limit")
record("later-still")
"""


def test_the_log_and_the_trace_come_back_after_a_failed_write_and_say_how_many_records_were_lost(tmp_path):
    records = 600
    run = subprocess.run([sys.executable, "-c", FILLED, str(BIN_DIR), str(32 * 1024), str(records)],
                         capture_output=True, text=True, timeout=120, env=dict(os.environ, APPDATA=str(tmp_path)))
    assert run.returncode == 0, run.stderr
    traces = tmp_path / "Quorvan" / "traces"
    for prefix in ("qv_log.", "qv_trace."):
        (text,) = files_read(traces, prefix).values()
        assert "'before-the-limit'" in text
        # Each record of the full file is either whole in it or counted among the lost.
        whole = sum(1 for i in range(records) if "'full-%d-end'" % i in text)
        assert 0 < whole < records, (prefix, whole)
        told = re.findall(r"\((\d+) records? before this one were lost: the file could not be written\)\n", text)
        assert len(told) == 1, (prefix, told)
        lost = int(told[0])
        if prefix == "qv_log.":
            assert lost == records - whole or lost == records - whole + 1, (prefix, lost, whole)  # one cut at the limit
        else:  # the trace's other lines count too
            assert lost >= records - whole, (prefix, lost, whole)
        # The line comes first in the first record written after the loss, on a line of its own,
        # and the writes go on. (The trace's writer may catch up with records queued meanwhile.)
        after = text.index("\n(" + told[0] + " record")
        assert text.index("'after-the-limit'") > after
        if prefix == "qv_log.":
            assert "'full-" not in text[after:]
        assert "'later-still'" in text[after:], prefix
