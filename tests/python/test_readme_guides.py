"""The README's guides, each program taken from the README as it stands and run as written in
a process of its own: the long-running server stopped by Ctrl-C and by a client's shutdown."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

import pelorin

from helpers import BIN_DIR
from readme_text import README, REPO

WAIT_S = 20.0


def readme_program(lead):
    """The first Python block of the README after the text `lead`."""
    text = README.read_text()
    return re.search(r"```python\n(.*?)```", text[text.index(lead):], re.S).group(1)


def program_start(tmp_path, lead, *args):
    program = tmp_path / "program.py"
    program.write_text(readme_program(lead))
    env = dict(os.environ, PYTHONPATH=str(BIN_DIR))
    return subprocess.Popen([sys.executable, str(program), *args], cwd=REPO, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def served_port(process):
    line = process.stdout.readline()
    match = re.match(r"serving on port (\d+) - Ctrl-C stops$", line.strip())
    assert match, (line, process.stderr.read() if process.poll() is not None else "")
    return int(match.group(1))


def test_the_long_running_server_stops_on_ctrl_c_and_on_a_clients_shutdown(tmp_path):
    """Stopped by Ctrl-C once it served a ping, by Ctrl-C the moment its line shows (what a user who
    presses it at once meets), and by a client's shutdown: each ends the program cleanly."""
    lead = "A server that runs until it is told to stop"
    interrupt = lambda process, url: process.send_signal(signal.SIGINT)
    for stop, pinged_first, last_line in ((interrupt, True, "stopped by Ctrl-C"),
                                          (interrupt, False, "stopped by Ctrl-C"),
                                          (lambda process, url: pelorin.shutdown(url), True,
                                           "stopped by a client; running: False")):
        process = program_start(tmp_path, lead, "0")
        try:
            url = "asio://127.0.0.1:%d" % served_port(process)
            if pinged_first:
                assert pelorin.ping(url)
            started = time.monotonic()
            stop(process, url)
            out, err = process.communicate(timeout=WAIT_S)
            assert time.monotonic() - started < 5.0
        finally:
            if process.poll() is None:
                process.kill()
                process.communicate()
        assert process.returncode == 0, (pinged_first, err)
        assert out.strip() == last_line
        assert not pelorin.ping(url)


def program_run(tmp_path, lead, env=None):
    program = tmp_path / "program.py"
    program.write_text(readme_program(lead))
    env = dict(env or os.environ, PYTHONPATH=str(BIN_DIR))
    run = subprocess.run([sys.executable, str(program)], cwd=REPO, env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


def claimed_lines(lead):
    """The backticked texts of the "It prints ..." sentence that follows the program after `lead`."""
    text = README.read_text()
    after = text[text.index(lead):]
    after = after[after.index("```", after.index("```python") + 3):]
    sentence = re.search(r"It prints (.*?)(?:\.\s|:)", after, re.S).group(1)
    return re.findall(r"`([^`]*)`", sentence)


GUIDES = ["Finding a model by what it is", "An input with `\"InputType\": \"Audio\"`"]


@pytest.mark.parametrize("lead", GUIDES)
def test_a_guide_prints_what_the_readme_says(tmp_path, lead):
    assert program_run(tmp_path, lead) == claimed_lines(lead)


HAILO = "This program (`hailo.py`"


def test_the_hailo_guide_runs_on_the_stand_in_and_names_its_variable_without_devices(tmp_path):
    if not sorted(BIN_DIR.glob("Brivane--*.qvp")):
        pytest.skip("the Hailo plug-in was not built")
    assert program_run(tmp_path, HAILO) == claimed_lines(HAILO)
    # The same model where the stand-in simulates no device.
    program = readme_program(HAILO).replace(
        'os.environ["QV_HAILO_STANDIN_DEVICES"] = str(folder / "devices.json")', 'os.environ.pop("QV_HAILO_STANDIN_DEVICES", None)')
    (tmp_path / "nodevice.py").write_text(program)
    run = subprocess.run([sys.executable, str(tmp_path / "nodevice.py")], cwd=REPO, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=str(BIN_DIR)), timeout=120)
    assert run.returncode != 0
    assert "Device type HAILORT/HAILO8 is not supported by the system" in run.stderr
    assert "QV_HAILO_STANDIN_DEVICES" in run.stderr


def test_the_hailo_guide_without_the_plug_in_says_the_plug_in_is_missing(tmp_path):
    """A module folder of a build without the Hailo plug-in (as scripts/demo's once was): the hint
    names the missing plug-in and the target that makes it, not the variable that was set."""
    folder = tmp_path / "bin"
    folder.mkdir()
    # Hard links: the module finds its folder through its file's own path, which a symbolic link
    # would lead back to the build's.
    for entry in BIN_DIR.iterdir():
        if entry.is_file() and not entry.name.startswith("Brivane"):
            try:
                os.link(entry, folder / entry.name)
            except OSError:
                shutil.copy2(entry, folder / entry.name)
    (tmp_path / "hailo.py").write_text(readme_program(HAILO))
    run = subprocess.run([sys.executable, str(tmp_path / "hailo.py")], cwd=REPO, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=str(folder)), timeout=120)
    assert run.returncode != 0
    assert ("Device type HAILORT/HAILO8 is not supported by the system (the Hailo plug-in Brivane--*.qvp is not "
            "beside the core module in %s: build the target qv_brivane, which a whole build and pip install make)"
            % folder) in run.stderr, run.stderr


def test_a_checkout_without_setup_says_first_what_to_run(tmp_path):
    """What pip install . meets in a fresh clone: CMake's first line says to run scripts/setup."""
    (tmp_path / "CMakeLists.txt").write_text((REPO / "CMakeLists.txt").read_text())
    cmake = shutil.which("cmake", path=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    if cmake is None:
        pytest.skip("no cmake")
    run = subprocess.run([cmake, "-S", str(tmp_path), "-B", str(tmp_path / "build")], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode != 0
    assert run.stderr.splitlines()[0].startswith("Run ./scripts/setup first: "), run.stderr


def test_the_long_running_server_on_a_port_in_use_says_why_it_did_not_come_up(tmp_path):
    """Before, its is_running() check after start() could never be reached: start() raised first."""
    with socket.socket() as busy:
        busy.bind(("0.0.0.0", 0))
        busy.listen(1)
        process = program_start(tmp_path, "A server that runs until it is told to stop", str(busy.getsockname()[1]))
        out, err = process.communicate(timeout=WAIT_S)
    assert process.returncode == 1 and out == ""
    assert err.startswith("the server did not come up: ") and "Address already in use" in err, err
