"""The README's quick start as a user follows it: the in-process program, the serve command and the
client program, each taken from the README as it stands and run as written from the repository's
folder (the served port the only change: the one the system chose), printing what the README says
they print."""

import os
import re
import subprocess
import sys

import pytest

from helpers import BIN_DIR
from readme_text import REPO, readme_section
from server_peers import serve_ready

pytest.importorskip("PIL.Image")
SCORE_TOLERANCE = 0.02  # the README's own allowance for another processor


def quick_start():
    """(the two programs, the serve command's arguments, the texts it says each step prints)."""
    section = readme_section("Quick start")
    programs = re.findall(r"```python\n(.*?)```", section, re.S)
    command = re.search(r"^    \.venv/bin/kestrum-serve (.*)$", section, re.M).group(1).split()
    printed = re.findall(r"It prints `([^`]*)`", section)
    assert len(programs) == 2 and len(printed) == 3, (programs, printed)
    return programs, command, printed


def program_output(code):
    env = dict(os.environ, PYTHONPATH=str(BIN_DIR))
    run = subprocess.run([sys.executable, "-c", code], cwd=REPO, env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def assert_printed(got, claimed):
    """The same words, the score within the allowance."""
    *words, score = claimed.split()
    *got_words, got_score = got.split()
    assert got_words == words, (got, claimed)
    assert float(got_score) == pytest.approx(float(score), abs=SCORE_TOLERANCE), (got, claimed)


def test_the_quick_start_runs_as_written_and_prints_what_it_says(serve_command, monkeypatch):
    (in_process, client), command, (detected, ready_line, called) = quick_start()
    assert_printed(program_output(in_process), detected)

    port_at = command.index("--port") + 1
    written_port = command[port_at]
    command[port_at] = "0"
    monkeypatch.chdir(REPO)  # the command's zoo is the repository's folder "zoo"
    child = serve_command(command)
    line, ready = serve_ready(child)
    assert ready, line
    port = ready[2]
    assert line.strip() == ready_line.replace("port " + written_port, "port " + port)

    url = "http://127.0.0.1:%s" % written_port
    assert url in client
    assert_printed(program_output(client.replace(url, "http://127.0.0.1:%s" % port)), called)
    assert_printed(called, detected.split(None, 1)[1])  # the served model finds what the in-process run did
