"""The README's Python example, taken from the README as it stands and run as a program on the
demo photo, and on a crop of it that is not square, whose boxes must come back in its own pixels."""

import os
import re
import subprocess
import sys

import pytest

from helpers import BIN_DIR
from readme_text import REPO, readme_section, tolerance_stated

PHOTO = REPO / ".cache" / "assets" / "astronaut.png"
Image = pytest.importorskip("PIL.Image")

LINE = re.compile(r"^(?P<info>\S+): (?P<label>\w+) (?P<score>[0-9.]+) at \[(?P<box>[0-9, ]+)\]$")


def example_code():
    section = readme_section("Using Kestrum from Python")
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def detections_parse(output):
    found = []
    for line in output.splitlines():
        match = LINE.match(line.strip())
        assert match, "not a detection line: %r" % line
        box = [int(v) for v in match["box"].split(",")]
        found.append((match["info"], match["label"], float(match["score"]), box))
    return found


def example_run(tmp_path, photo):
    program = tmp_path / "detect.py"
    program.write_text(example_code())
    env = dict(os.environ, PYTHONPATH=str(BIN_DIR))
    run = subprocess.run([sys.executable, str(program), photo], cwd=REPO, env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    return detections_parse(run.stdout)


def test_the_example_prints_what_the_readme_says_on_the_demo_photo(tmp_path):
    section = readme_section("Using Kestrum from Python")
    claimed = re.search(r"On the demo photo it prints `([^`]*)`", section).group(1)
    score_tolerance, box_tolerance = tolerance_stated(section)
    ((info, label, score, box),) = detections_parse(claimed)
    ((got_info, got_label, got_score, got_box),) = example_run(tmp_path, os.path.relpath(PHOTO, REPO))
    assert (got_info, got_label) == (info, label)
    assert got_score == pytest.approx(score, abs=score_tolerance)
    assert got_box == pytest.approx(box, abs=box_tolerance)


def test_boxes_come_back_in_the_pixels_of_a_photo_that_is_not_square(tmp_path):
    # The face of the demo photo lies near [173, 82, 274, 179]; in a crop from (100, 40) it moves
    # by that much, whatever scale the letterbox used.
    left, top = 100, 40
    crop = tmp_path / "crop.png"
    Image.open(PHOTO).crop((left, top, 500, 290)).save(crop)
    found = example_run(tmp_path, str(crop))
    faces = [d for d in found if d[1] == "FACE_FEMALE"]
    assert len(faces) == 1, found
    assert faces[0][3] == pytest.approx([173 - left, 82 - top, 274 - left, 179 - top], abs=6)


def test_a_photo_without_detections_gets_a_line_that_says_so(tmp_path):
    blank = tmp_path / "blank.png"
    Image.new("RGB", (200, 120), (40, 90, 160)).save(blank)
    program = tmp_path / "detect.py"
    program.write_text(example_code())
    run = subprocess.run([sys.executable, str(program), str(blank)], cwd=REPO, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=str(BIN_DIR)), timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "%s: nothing found\n" % blank
