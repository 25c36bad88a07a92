"""The suppression table the C++ test checks the built-in suppression against is what the numpy
suppression of nms_reference.py computes for its cases."""

import nms_reference


def test_checked_in_table_is_the_numpy_result():
    assert nms_reference.TABLE.read_text() == nms_reference.table(), (
        "rewrite the table with: .venv/bin/python tests/python/nms_reference.py")
