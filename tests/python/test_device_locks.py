"""The device locks between processes: a lock folder that another user took first does not stop
the module from importing, and the DUMMY device takes turns between processes as it does between
the streams of one. Each case runs in child processes of its own."""

import json
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from helpers import BIN_DIR


def child_env(app_data, **extra):
    """The environment of a child process: without XDG_RUNTIME_DIR unless given."""
    env = dict(os.environ, APPDATA=str(app_data),
               PYTHONPATH=os.pathsep.join([str(BIN_DIR), os.environ.get("PYTHONPATH", "")]))
    env.pop("XDG_RUNTIME_DIR", None)
    env.update(extra)
    return env


def dummy_cfg(**device):
    return json.dumps({"ConfigVersion": 11, "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", **device}],
                       "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}]})


def error_logs(app_data):
    """The text of each module's error log by its file name."""
    return {p.name: p.read_text(errors="replace") for p in (app_data / "Quorvan" / "traces").glob("qv_log.*.txt")}


# ---- a lock folder taken by someone else ----

ONE_FRAME = textwrap.dedent("""
    import queue, sys
    import Kestrum
    results = queue.Queue()
    with Kestrum.AsyncRuntime(sys.argv[1], lambda r, info, ctx: results.put(r)) as runtime:
        for i in range(2):
            runtime.predict(b'{"frame": %d}' % i, "frame")
    print([results.get(timeout=60) for _ in range(2)])
""")


def taken_by_another_user(path: Path):
    path.mkdir(mode=0o700)
    os.chown(path, 65534, 65534)


def taken_as_a_file(path: Path):
    path.write_text("")


def taken_as_a_link(path: Path):
    (path.parent / "elsewhere").mkdir(mode=0o700)
    path.symlink_to(path.parent / "elsewhere")


@pytest.mark.parametrize("take", [taken_by_another_user, taken_as_a_file, taken_as_a_link], ids=lambda f: f.__name__)
def test_a_lock_folder_taken_first_gives_way_to_the_users_own_with_one_warning(take, tmp_path):
    if take is taken_by_another_user and os.geteuid() != 0:
        pytest.skip("only root can hand a folder to another user")
    temp = tmp_path / "tmp"
    temp.mkdir()
    taken = temp / ("quorvan-%d" % os.geteuid())
    take(taken)
    app_data = tmp_path / "appdata"
    done = subprocess.run([sys.executable, "-c", ONE_FRAME, dummy_cfg()], env=child_env(app_data, TMPDIR=str(temp)),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "[{'frame': 0}, {'frame': 1}]"
    fallback = app_data / "Quorvan" / "locks"
    assert sorted(p.name for p in fallback.iterdir()) and (fallback.stat().st_mode & 0o777) == 0o700
    # Once per module that keeps locks (the core, a plug-in), in its own error log.
    logs = error_logs(app_data)
    warning = "The lock folder '%s' cannot be used (" % taken
    core = [text for name, text in logs.items() if name.startswith("qv_log.Kestrum")]
    assert len(core) == 1 and core[0].count(warning) == 1, logs
    assert all(text.count(warning) <= 1 for text in logs.values()), logs
    assert "): the device locks are kept in '%s' instead" % fallback in core[0]


# ---- the DUMMY device between processes ----

# argv: configuration, stop file, started file, seconds at most. Streams frames with two in
# flight until the stop file appears; prints whether the stop file ended it.
HOLDER = textwrap.dedent("""
    import os, sys, threading, time
    import Kestrum
    cfg, stop, started, seconds = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    done = threading.Semaphore(0)
    with Kestrum.AsyncRuntime(cfg, lambda r, info, ctx: done.release(), frame_queue_depth=2) as runtime:
        runtime.predict(b"0", "frame")
        done.acquire()
        open(started, "w").close()
        end = time.monotonic() + seconds
        while not os.path.exists(stop) and time.monotonic() < end:
            runtime.predict(b"0", "frame")
    print(os.path.exists(stop))
""")

# argv: configuration, frames, stop file. One frame at a time; prints the seconds each took.
WAITER = textwrap.dedent("""
    import json, sys, threading, time
    import Kestrum
    cfg, frames, stop = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    done = threading.Semaphore(0)
    took = []
    with Kestrum.AsyncRuntime(cfg, lambda r, info, ctx: done.release()) as runtime:
        for i in range(frames):
            start = time.monotonic()
            runtime.predict(b"0", "frame")
            done.acquire()
            took.append(time.monotonic() - start)
    open(stop, "w").close()
    print(json.dumps(took))
""")


@pytest.mark.serial
def test_a_second_process_gets_its_turn_on_a_device_another_process_keeps_busy(tmp_path):
    cfg = dummy_cfg(DeviceMask=1, SimulateTime_ms=50)
    env = child_env(tmp_path / "appdata", XDG_RUNTIME_DIR=str(tmp_path))
    stop, started = tmp_path / "stop", tmp_path / "started"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, cfg, str(stop), str(started), "60"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not started.exists() and holder.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert started.exists(), holder.stderr.read() if holder.poll() is not None else "the holder did not start"
        waiter = subprocess.run([sys.executable, "-c", WAITER, cfg, "5", str(stop)], env=env, capture_output=True,
                                text=True, timeout=120)
        assert waiter.returncode == 0, waiter.stderr[-3000:]
        took = json.loads(waiter.stdout)
        out, err = holder.communicate(timeout=60)
        assert holder.returncode == 0, err[-3000:]
        # The holder was still streaming when the waiter's frames were done: they took their turns.
        assert out.strip() == "True"
        # A frame waits for the holder's frame in progress and the one it queued before it, not for
        # its whole stream: at most a few of the holder's 50 ms frames, far from the seconds that
        # a stream keeping the device to itself would take.
        assert max(took) < 1.5, took
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait(timeout=30)


def test_an_unusable_runtime_folder_gives_way_naming_the_folder_and_its_variable(tmp_path):
    runtime = tmp_path / "runtime-file"
    runtime.write_text("")
    temp = tmp_path / "tmp"
    temp.mkdir()
    app_data = tmp_path / "appdata"
    done = subprocess.run([sys.executable, "-c", ONE_FRAME, dummy_cfg()], capture_output=True, text=True, timeout=120,
                          env=child_env(app_data, XDG_RUNTIME_DIR=str(runtime), TMPDIR=str(temp)))
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "[{'frame': 0}, {'frame': 1}]"
    core = [text for name, text in error_logs(app_data).items() if name.startswith("qv_log.Kestrum")]
    assert len(core) == 1
    assert core[0].count("The lock folder '%s/quorvan' (XDG_RUNTIME_DIR) cannot be used (Not a directory): the device "
                         "locks are kept in '%s/quorvan-%d' instead\n" % (runtime, temp, os.geteuid())) == 1, core[0]


def test_a_fallback_in_the_shared_temporary_folder_says_so_and_what_to_set(tmp_path):
    temp = tmp_path / "tmp"
    temp.mkdir()
    taken_as_a_file(temp / ("quorvan-%d" % os.geteuid()))
    env = child_env(tmp_path, TMPDIR=str(temp))
    for name in ("APPDATA", "HOME", "XDG_DATA_HOME"):
        env.pop(name, None)
    done = subprocess.run([sys.executable, "-c", ONE_FRAME, dummy_cfg()], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    fallback = temp / "Quorvan" / "locks"
    core = [text for name, text in error_logs(temp).items() if name.startswith("qv_log.Kestrum")]
    assert len(core) == 1
    assert ("The lock folder '%s/quorvan-%d' cannot be used (Not a directory): the device locks are kept in '%s' "
            "instead, which with none of XDG_RUNTIME_DIR, HOME and APPDATA set lies in the shared temporary folder "
            "too, where another user can take it first: set XDG_RUNTIME_DIR (or HOME or APPDATA) to a folder of your "
            "own\n" % (temp, os.geteuid(), fallback)) in core[0], core[0]
