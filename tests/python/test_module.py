"""The core module's entry: what importing registers, in which order, and the module functions."""

import ctypes
import json
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import Kestrum

from helpers import BIN_DIR, raises_exactly

# Every entry of the module, in registration order. Server joins with the task servers.
REGISTRATION_ORDER = [
    "check_error",
    "system_info",
    "machine_id",
    "trace_manage",
    "error_log_path",
    "ModelParams",
    "AsyncRuntime",
    "Preprocess",
    "Postprocess",
    "Server",
    "_core_system_ptr_",
]

FUNCTION_DOCS = {
    "check_error": "Check given inference response for run-time errors",
    "system_info": "Return host system information dictionary",
    "machine_id": "Return machine ID",
    "trace_manage": "Tracing facility management",
    "error_log_path": "The path of the module's error log once it was written, before that its file name",
}


def doc_text(obj):
    """The user part of a pybind11 docstring, after the generated signature."""
    return obj.__doc__.split("\n\n", 1)[1].strip()


def test_entries_are_registered_in_order():
    names = [name for name in vars(Kestrum) if not name.startswith("__")]
    assert names == REGISTRATION_ORDER


@pytest.mark.parametrize("name, doc", sorted(FUNCTION_DOCS.items()))
def test_function_docstrings_follow_the_generated_signature(name, doc):
    function = getattr(Kestrum, name)
    assert function.__doc__.startswith(name + "(")
    assert doc_text(function) == doc


@pytest.mark.parametrize("name", ["AsyncRuntime", "Preprocess", "Postprocess", "Server"])
def test_classes_without_class_docstring(name):
    assert getattr(Kestrum, name).__doc__ is None


class StrAs:
    """A dict key whose str() is a chosen text."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class TextSubclass(str):
    pass


class DictSubclass(dict):
    pass


@pytest.mark.parametrize(
    "result, expected",
    [
        ({"success": False, "msg": "bad frame"}, "bad frame"),
        ({"msg": "msg first", "success": False}, "msg first"),
        ({"success": False}, "Unspecified error"),
        ({"success": False, "msg": 5}, "Unspecified error"),
        ({"success": 0, "msg": "x"}, ""),
        ({"success": None, "msg": "x"}, ""),
        ({"success": True, "msg": "x"}, ""),
        ({"Success": False, "msg": "x"}, ""),
        ({"msg": "x"}, ""),
        ({}, ""),
        ([1, 2], ""),
        ([{"success": False, "msg": "x"}], ""),
        (None, ""),
        ("success", ""),
        # Keys are compared by their str(); a False "success" after a True one still counts.
        ({StrAs("success"): False, "msg": "by str"}, "by str"),
        ({"success": True, StrAs("success"): False, "msg": "second"}, "second"),
        # A "msg" that is not a str is skipped and the walk goes on to the next one.
        ({"success": False, StrAs("msg"): 7, "msg": "later"}, "later"),
        (DictSubclass(success=False, msg="subclass"), "subclass"),
        ({"success": False, "msg": TextSubclass("text subclass")}, "text subclass"),
        ({"success": False, "msg": "ünïcode ✓"}, "ünïcode ✓"),
    ],
)
def test_check_error(result, expected):
    assert Kestrum.check_error(result) == expected
    assert type(Kestrum.check_error(result)) is str


def test_check_error_takes_its_argument_by_position_only():
    with pytest.raises(TypeError):
        Kestrum.check_error(result={"success": False})
    with pytest.raises(TypeError):
        Kestrum.check_error()


def test_machine_id_is_the_system_machine_id():
    machine_id = Kestrum.machine_id()
    source = Path("/etc/machine-id")
    if source.exists() and source.read_text().strip():
        assert machine_id == source.read_text().splitlines()[0].strip()
    assert machine_id
    assert all(0x21 <= b <= 0x7E or b >= 0xA0 for b in machine_id.encode("latin-1", "ignore"))
    assert Kestrum.machine_id() == machine_id


def test_trace_manage_lists_and_sets_group_levels():
    groups = Kestrum.trace_manage({"config_get": None})["config_get"]
    assert groups and set(groups.values()) <= {"None", "Basic", "Detailed", "Full"}
    name = sorted(groups)[0]
    try:
        assert Kestrum.trace_manage({"config_set": {name.upper(): 3}}) is None
        levels = Kestrum.trace_manage({"config_get": 1})["config_get"]
        assert levels[name] == "Full"
        assert set(levels.values()) - {"Full"} <= {"None"}
    finally:
        Kestrum.trace_manage({"config_set": {name: 0}})
    assert Kestrum.trace_manage({"config_get": 1})["config_get"][name] == "None"


KESTRUM_GROUPS = [
    "AIServer", "CoreAgentCache", "CoreModelZoo", "CoreRuntime", "CoreRuntimePlugins", "CoreServerStatusReporter",
    "CoreTaskServerAsio", "CoreTaskServerHttp", "LegacyTrace", "CoreDataStreamFile", "CoreDataStreamOrdered",
    "CoreDataStreamSocket", "CorePipelineProcessorAsync", "CorePipelineProcessorDummy", "CorePipelineProcessorSync",
    "CoreProcessorHelper", "CoreResourceAllocator", "CoreTaskRunner", "DetectionPostprocess", "PosePostprocessYoloV8",
    "PostprocessClient", "PythonPostprocess", "AudioPreprocess", "BasePreprocess", "ImagePreprocess",
    "SegmentationPostprocessYoloV8", "TensorPreprocess",
]


def test_trace_manage_lists_every_group_of_the_core_module():
    groups = Kestrum.trace_manage({"config_get": None})["config_get"]
    assert len(KESTRUM_GROUPS) == 27
    assert [g for g in KESTRUM_GROUPS if g not in groups] == []


@pytest.mark.parametrize(
    "request_, message",
    [
        ({"config_set": {"CoreRuntime": 7}}, "[ERROR]Incorrect value of parameter\ntrace_manage: level 7 of trace group "
         "'CoreRuntime' is not one of 0 to 3\nqv_core_runtime.cpp: {line} [QV::CoreRuntime::traceManage]\n"),
        ({"config_set": {"CoreRuntime": -1}}, "[ERROR]Incorrect value of parameter\ntrace_manage: level -1 of trace group "
         "'CoreRuntime' is not one of 0 to 3\nqv_core_runtime.cpp: {line} [QV::CoreRuntime::traceManage]\n"),
        ({"trace_read": "qv_trace.txt"}, "[json.exception.type_error.302] trace_read: type must be object, but is string"),
    ],
    ids=["level 7", "level -1", "trace_read a string"],
)
def test_trace_manage_refuses_levels_beyond_three_and_a_trace_read_that_is_no_object(request_, message):
    before = Kestrum.trace_manage({"config_get": 1})["config_get"]
    with raises_exactly(RuntimeError, message):
        Kestrum.trace_manage(request_)
    assert Kestrum.trace_manage({"config_get": 1})["config_get"] == before


def test_trace_manage_reads_the_trace_file():
    text = Kestrum.trace_manage({"trace_read": {}})["trace_read"]
    assert isinstance(text, str) and text
    assert Kestrum.trace_manage({"trace_read": {"offset": 2, "size": 5}})["trace_read"] == text[2:7]


@pytest.mark.parametrize("request_", [{}, "text", None, 5, [1], {"unknown": 1}])
def test_trace_manage_without_a_known_member_replies_none(request_):
    assert Kestrum.trace_manage(request_) is None


def test_trace_manage_refuses_values_without_json_form():
    with pytest.raises(TypeError):
        Kestrum.trace_manage(object())
    with pytest.raises(TypeError):
        Kestrum.trace_manage({"config_get": b"bytes"})


def test_system_info_reports_the_version_and_the_devices():
    info = Kestrum.system_info()
    assert sorted(info) == ["Devices", "Software Version"]
    assert isinstance(info["Software Version"], str) and info["Software Version"]
    # The built-in dummy device type is always there, its devices numbered from 0.
    dummy = info["Devices"]["DUMMY/DUMMY"]
    assert [device["@Index"] for device in dummy] == list(range(len(dummy)))


def test_the_module_holds_the_core_system_in_a_capsule():
    holder = Kestrum._core_system_ptr_
    assert type(holder).__name__ == "PyCapsule"
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    assert get_name(holder) is None


def test_system_info_still_works_after_the_capsule_was_deleted():
    # In a process of its own: the session's other tests keep the module's system.
    program = (
        "import Kestrum\n"
        "before = Kestrum.system_info()\n"
        "del Kestrum._core_system_ptr_\n"
        "assert Kestrum.system_info() == before\n"
        "assert Kestrum.system_info() == before\n"
        "print('ok')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ok\n"


def elf_ranges(data, kind):
    """(offset, size) in the file of each program header of kind (1: loaded, 2: dynamic), and of
    the loaded segments whose flags hold 1 (executable) for kind "code"."""
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    ranges = []
    for i in range(phnum):
        p_type, p_flags, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize)
        if (kind == "code" and p_type == 1 and p_flags & 1) or p_type == kind:
            ranges.append((p_offset, p_filesz))
    return ranges


def damage(data, how):
    data = bytearray(data)
    if how == "cut":  # cut within its loaded segments and padded with zeros to its full length
        end = max(offset + size for offset, size in elf_ranges(data, 1))
        data[end // 2:] = bytes(len(data) - end // 2)
    else:
        for offset, size in elf_ranges(data, "code" if how == "code" else 2):
            data[offset:offset + size] = bytes(size)
    return bytes(data)


# What the log says of the trial's process: its signal, or, in a program that ignores SIGCHLD
# (whose children the kernel reaps unseen), only that it ended before the load returned.
TRIAL_ENDS = {"default": "with signal ",
              "ignored": "before the load returned (a damaged file, or code of the library that ends the process)'"}


@pytest.mark.parametrize("how, sigchld", [("cut", "default"), ("code", "default"), ("dynamic", "default"),
                                          ("code", "ignored"), ("dynamic", "ignored")])
def test_a_damaged_plug_in_of_full_length_costs_only_itself_at_import(tmp_path, how, sigchld):
    """A plug-in file damaged within its full length (zeros where a cut copy ended, its code or its
    dynamic table) is named in the error log, and import goes on with the good plug-ins beside,
    whatever the program does with SIGCHLD."""
    source = sorted(BIN_DIR.glob("Brivane--*.qvp"))
    if not source:
        pytest.skip("the Hailo plug-in was not built")
    folder = tmp_path / "bin"
    folder.mkdir()
    # Hard links: the module finds its folder through its file's own path.
    for entry in BIN_DIR.iterdir():
        if entry.is_file():
            try:
                os.link(entry, folder / entry.name)
            except OSError:
                shutil.copy2(entry, folder / entry.name)
    damaged = folder / "Damaged--1.0.qvp"
    damaged.write_bytes(damage(source[0].read_bytes(), how))
    assert damaged.stat().st_size == source[0].stat().st_size
    # The good Hailo plug-in beside it shows the one device the stand-in runtime simulates.
    devices = tmp_path / "devices.json"
    devices.write_text(json.dumps([{"id": "0000:01:00.0", "architecture": "HAILO8"}]))
    disposition = {"default": "SIG_DFL", "ignored": "SIG_IGN"}[sigchld]
    program = ("import signal\nsignal.signal(signal.SIGCHLD, signal.%s)\n" % disposition
               + "import json, Kestrum\nprint(json.dumps(sorted(Kestrum.system_info()['Devices'])))\n")
    env = dict(os.environ, PYTHONPATH=str(folder), APPDATA=str(tmp_path), QV_HAILO_STANDIN_DEVICES=str(devices))
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert "HAILORT/HAILO8" in json.loads(done.stdout)
    log = "".join(path.read_text(errors="replace")
                  for path in (tmp_path / "Quorvan" / "traces").glob("qv_log.Kestrum*.txt"))
    assert ("Failed to load plugin library '%s'; dlerror: '%s: loading it in a trial process ended that process "
            % (damaged, damaged) + TRIAL_ENDS[sigchld]) in log, log[-2000:]
    assert log.count("Failed to load plugin library '%s'" % damaged) == 1, log[-2000:]
    assert "Failed to load plugin library '%s'" % (folder / source[0].name) not in log, log[-2000:]
