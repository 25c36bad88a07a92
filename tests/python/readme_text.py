"""The README as the tests read it: its path, a section by its title, and the allowance it states
for another processor's figures."""

import re
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
README = REPO / "README.md"


def readme_section(title):
    text = README.read_text()
    start = text.index("\n## " + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def tolerance_stated(section):
    """The README's own allowance for another processor: how far a score (and, where it says so, a
    box corner in pixels) may lie from the figure it prints."""
    match = re.search(r"the score may differ from\s+this one by up to ([0-9]+(?:\.[0-9]+)?)"
                      r"(?:\s+and a corner of the box by up to\s+([0-9]+) pixels)?", section)
    assert match, "the README states how far another processor's figures may differ"
    return float(match[1]), int(match[2]) if match[2] else None
