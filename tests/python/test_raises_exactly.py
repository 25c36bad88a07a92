"""The tests' one check of a raised error: which texts its placeholders stand for, and that a text
that differs anywhere, or no error, fails the check."""

import pytest

from helpers import raises_exactly, text_matches


@pytest.mark.parametrize("text, pattern, matches", [
    ("qv_socket.cpp: 379 [QV::f]\n", "qv_socket.cpp: {line} [QV::f]\n", True),
    ("qv_socket.cpp:  [QV::f]\n", "qv_socket.cpp: {line} [QV::f]\n", False),
    ("took 12 ms", "took {ms} ms", True),
    ("took 1.5 ms", "took {ms} ms", False),
    ("(4044180 bytes not taken)", "({count} bytes not taken)", True),
    ("in /tmp/qv_pytest_a1b2/run", "in /tmp/{name}/run", True),
    ("in /tmp/a/b/run", "in /tmp/{name}/run", False),
    ("Traceback:\n  File \"w.py\", line 1\n    f()\nTypeError: x", "Traceback:\n{frames}\nTypeError: x", True),
    ("Traceback:\nFile \"w.py\"\nTypeError: x", "Traceback:\n{frames}\nTypeError: x", False),
    ("[ERROR]Parsing error\nits words\nover lines\nsite", "[ERROR]Parsing error\n{text}\nsite", True),
    ("{'model_name': 'x'} [QV::{anonymous}::f]", "{'model_name': 'x'} [QV::{anonymous}::f]", True),
    ("the whole text", "the whole", False),
    ("the whole text", "whole text", False),
    ("a.b", "a.b", True),
    ("axb", "a.b", False),
], ids=lambda value: repr(value)[:40] if isinstance(value, str) else None)
def test_placeholders_stand_for_what_moves_between_runs_and_nothing_more(text, pattern, matches):
    assert text_matches(text, pattern) is matches


def test_a_text_that_differs_another_type_or_no_error_fails_the_check():
    with raises_exactly(ValueError, "bad value 7"):
        raise ValueError("bad value 7")
    with raises_exactly(ValueError, ("closed in order", "reset")):
        raise ValueError("reset")
    with pytest.raises(AssertionError):
        with raises_exactly(ValueError, "bad value 7"):
            raise ValueError("bad value 7 and more")
    with pytest.raises(AssertionError):
        with raises_exactly(ValueError, ("closed in order", "reset")):
            raise ValueError("refused")
    with pytest.raises(KeyError):
        with raises_exactly(ValueError, "bad value 7"):
            raise KeyError("bad value 7")
    with pytest.raises(pytest.fail.Exception):
        with raises_exactly(ValueError, "bad value 7"):
            pass
