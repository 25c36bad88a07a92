"""AsyncRuntime: one model run in-process, frames in through predict, results back through the
callback in frame order; on the built-in DUMMY device and on OpenVINO's CPU device."""

import gc
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import Kestrum

from helpers import BIN_DIR, raises_exactly

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"

# Only keeps a broken test from hanging; passing tests wait far less.
WAIT_S = 20.0


def dummy_cfg(model_path="dummy.model", **device):
    """A collection for the DUMMY device type, whose result is the frame's bytes read as JSON
    (or the job's own collection with SimulateParams)."""
    entry = {"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", **device}
    return json.dumps({"ConfigVersion": 11, "DEVICE": [entry], "MODEL_PARAMETERS": [{"ModelPath": model_path}]})


def frame_of(value):
    return json.dumps(value).encode()


NO_CALLBACK = (
    "[ERROR]Subsystem is not initialized\npredict: result callback is not set\n"
    "qv_python_async_runtime.cpp: {line} [QV::AsyncRuntime::predict]\n"
)
NOT_COMPLETED = (
    "[ERROR]Timeout detected\nTimeout waiting for inference completion\n"
    "qv_core_runtime_async.cpp: {line} [std::function<void]\n"
)
# What predict raises after an error result, following that result's text.
STOPPED = (
    "...\n[ERROR]Operation failed\n"
    "predict: the frame was not queued: the runtime stopped at an earlier error result\n"
    "qv_python_async_runtime.cpp: {line} [QV::AsyncRuntime::predict]\n"
)


def doc_text(obj):
    return obj.__doc__.split("\n\n", 1)[1].strip()


class Results:
    """The callback: records every call with the thread it came on; tests wait on it."""

    def __init__(self):
        self.calls = []
        self._changed = threading.Condition()

    def __call__(self, result, frame_info, context):
        with self._changed:
            self.calls.append((result, frame_info, context, threading.get_ident()))
            self._changed.notify_all()

    def wait_for(self, count):
        with self._changed:
            assert self._changed.wait_for(lambda: len(self.calls) >= count, WAIT_S), self.calls

    @property
    def results(self):
        return [call[0] for call in self.calls]

    @property
    def infos(self):
        return [call[1] for call in self.calls]


@pytest.fixture
def unraisable(monkeypatch):
    """What reaches sys.unraisablehook during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append((report.exc_type, report.exc_value, report.object)))
    return seen


def test_method_docstrings():
    docs = {
        "set_callback": "Attach callback to model output",
        "predict": "Schedule model prediction on a byte array",
        "get_outstanding_results_count": "Get the number of outstanding inference results posted so far",
        "finish": "Finalize all outstanding predictions",
    }
    for name, doc in docs.items():
        assert doc_text(getattr(Kestrum.AsyncRuntime, name)) == doc
    assert Kestrum.AsyncRuntime.params.__doc__ == "Get model parameters collection"
    # The constructor has no docstring of its own; its generated signature shows the names and
    # defaults.
    signature = Kestrum.AsyncRuntime.__init__.__doc__
    assert signature.count("\n") == 1
    assert re.fullmatch(
        r"__init__\(self: Kestrum.AsyncRuntime, json_cfg: str, callback: [^,]*Callable\[\[object, str, object\], None\], "
        r"frame_queue_depth: [^=]+ = 8, context: object = None, inference_timeout_ms: [^=]+ = 180000, "
        r"update_if_newer: bool = False\) -> None\n",
        signature,
    ), signature


@pytest.mark.parametrize(
    "frame, expected",
    [
        (frame_of({"a": 1}), {"a": 1}),
        (bytearray(frame_of([3])), [3]),
        (memoryview(frame_of("text")), "text"),
        ([frame_of(1), frame_of(2)], [1, 2]),
        ((frame_of({"x": None}),), {"x": None}),
    ],
    ids=["bytes", "bytearray", "memoryview", "list of two inputs", "tuple"],
)
def test_a_frame_of_any_bytes_form_reaches_the_model(frame, expected):
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(), results)
    runtime.predict(frame, "f")
    runtime.finish()
    assert results.results == [expected]


@pytest.mark.parametrize("device", [
    {"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"},
    {"DeviceType": "DUMMY"},
    {"RuntimeAgent": "OPENVINO", "DeviceType": "DUMMY"},
], ids=["DUMMY agent", "default agent", "another agent"])
def test_the_dummy_device_type_runs_under_any_agent(device):
    # The caller owns its parameters: in-process, DUMMY is the built-in device whatever the agent.
    cfg = {"ConfigVersion": 11, "DEVICE": [device], "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}]}
    results = Results()
    runtime = Kestrum.AsyncRuntime(json.dumps(cfg), results)
    runtime.predict(frame_of({"x": 1}), "f")
    runtime.finish()
    assert results.results == [{"x": 1}]


def test_results_come_in_frame_order_with_their_frame_info_and_the_context():
    results = Results()
    context = object()
    infos = ["frame %d" % i for i in range(12)]
    infos[5] = "ünïcödé ✓ 帧"
    runtime = Kestrum.AsyncRuntime(dummy_cfg(SimulateTime_ms=2), results, frame_queue_depth=4, context=context)
    for i, info in enumerate(infos):
        runtime.predict(frame_of({"n": i}), info)
    runtime.finish()
    assert runtime.get_outstanding_results_count() == 0
    assert results.results == [{"n": i} for i in range(12)]
    assert results.infos == infos
    assert all(call[2] is context for call in results.calls)
    # Results arrive on framework threads, never on the thread that predicted.
    assert threading.get_ident() not in {call[3] for call in results.calls}


def test_predict_needs_a_callback_and_builds_nothing_before():
    # A collection whose device does not exist: only building the core runtime can fail.
    runtime = Kestrum.AsyncRuntime(dummy_cfg(DeviceType="NO_SUCH_DEVICE"), None)
    assert runtime.get_outstanding_results_count() == 0
    runtime.finish()
    with raises_exactly(RuntimeError, NO_CALLBACK):
        runtime.predict(b"1", "f")

    results = Results()
    runtime.set_callback(results)
    unsupported = (
        "[ERROR]Incorrect value of parameter\nDevice type DUMMY/NO_SUCH_DEVICE is not supported by the system\n"
        "qv_device_type_check.cpp: {line} [QV::deviceTypeGet]\n"
    )
    with raises_exactly(RuntimeError, unsupported):
        runtime.predict(b"1", "f")
    # Unbuilt after the failure: the next predict tries again, and succeeds once the parameters
    # name a device that exists.
    with raises_exactly(RuntimeError, unsupported):
        runtime.predict(b"1", "f")
    runtime.params.DeviceType = "DUMMY"
    runtime.predict(b"1", "f")
    runtime.finish()
    assert results.results == [1]
    assert runtime.params.dirty is False


def test_set_callback_none_then_predict_is_refused():
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(), results)
    runtime.predict(b"1", "a")
    runtime.finish()
    runtime.set_callback(None)
    with raises_exactly(RuntimeError, NO_CALLBACK):
        runtime.predict(b"2", "b")
    replacement = Results()
    runtime.set_callback(replacement)
    runtime.predict(b"3", "c")
    runtime.finish()
    assert results.results == [1] and replacement.results == [3]


@pytest.mark.parametrize(
    "kwargs",
    [{"callback": 5}, {"frame_queue_depth": "8"}, {"frame_queue_depth": 2**31}, {"inference_timeout_ms": 1.5}],
    ids=["callback not callable", "depth a str", "depth beyond 32 bits", "timeout a float"],
)
def test_constructor_refuses_arguments_of_the_wrong_type(kwargs):
    arguments = {"json_cfg": dummy_cfg(), "callback": None, **kwargs}
    with pytest.raises(TypeError):
        Kestrum.AsyncRuntime(**arguments)


@pytest.mark.parametrize(
    "json_cfg, message",
    [
        ("[]", "[ERROR]Execution failed\nCondition 'm_cfg.is_object() is true' is not met: m_cfg.is_object() is false. "
               "ModelParams must be initialized with string containing json object\n"
               "qv_model_parameters.cpp: {line} [Variant>::ModelParams]\n"),
        # The JSON library's own words.
        ("{", "[ERROR]Parsing error\n{text}\nqv_model_parameters.cpp: {line} [Variant>::ModelParams]\n"),
    ],
)
def test_constructor_refuses_a_collection_that_is_no_json_object(json_cfg, message):
    with raises_exactly(RuntimeError, message):
        Kestrum.AsyncRuntime(json_cfg, None)


def test_a_path_given_for_the_collection_is_named_as_a_path(tmp_path):
    stored = tmp_path / "model.json"
    stored.write_text("{}")
    for given, what in [(str(stored), "the path of a file"), ("zoo/absent.json", "a path")]:
        with pytest.raises(RuntimeError) as refused:
            Kestrum.AsyncRuntime(given, None)
        assert str(refused.value).splitlines()[:2] == [
            "[ERROR]Incorrect value of parameter", "AsyncRuntime: the model's configuration is its JSON text, and "
            "'%s' is %s: pass the file's text (open(path).read())" % (given, what)]


def test_a_negative_frame_queue_depth_is_refused():
    with raises_exactly(
        RuntimeError,
        "[ERROR]Incorrect value of parameter\nAsyncRuntime: frame_queue_depth must be 0 (unlimited) or more, not -1\n"
        "qv_python_async_runtime.cpp: {line} [QV::AsyncRuntime::AsyncRuntime]\n",
    ):
        Kestrum.AsyncRuntime(dummy_cfg(), None, frame_queue_depth=-1)


def test_a_parameter_change_rebuilds_the_runtime_after_its_frames_in_flight():
    # With SimulateParams the result is the job's own collection, so each result shows the
    # parameters of the runtime that produced it.
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(SimulateParams=True, SimulateTime_ms=20), results, inference_timeout_ms=5000)
    for i in range(3):
        runtime.predict(b"", "old %d" % i)
    runtime.params.OutputConfThreshold = 0.25
    assert runtime.params.dirty is True
    runtime.predict(b"", "new")
    assert runtime.params.dirty is False
    runtime.finish()
    assert results.infos == ["old 0", "old 1", "old 2", "new"]
    thresholds = [result["POST_PROCESS"][0].get("OutputConfThreshold") if result.get("POST_PROCESS") else None
                  for result in results.results]
    assert thresholds == [None, None, None, 0.25]
    # The runtime runs with the caller's timeout as the device timeout.
    assert {result["DEVICE"][0]["DeviceTimeout_ms"] for result in results.results} == {5000}
    # Storing the value it already holds changes nothing: no rebuild is due.
    runtime.params.OutputConfThreshold = 0.25
    assert runtime.params.dirty is False


def test_a_collection_that_does_not_serialise_keeps_the_running_runtime():
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(SimulateTime_ms=30), results)
    runtime.predict(frame_of(1), "1")
    runtime.predict(frame_of(2), "2")
    runtime.params.PythonFile = b"\xff not UTF-8"
    with pytest.raises(RuntimeError, match="invalid UTF-8 byte"):
        runtime.predict(frame_of(3), "3")
    # Nothing was torn down: the frames in flight come back, and the change is still pending.
    assert runtime.params.dirty is True
    runtime.finish()
    assert results.infos == ["1", "2"]
    runtime.params.PythonFile = ""
    runtime.predict(frame_of(4), "4")
    runtime.finish()
    assert results.infos == ["1", "2", "4"]


def test_params_is_the_runtime_s_own_collection_and_keeps_it_alive():
    runtime = Kestrum.AsyncRuntime(dummy_cfg(), None)
    params = runtime.params
    params.MeasureTime = True
    assert runtime.params.MeasureTime is True and runtime.params.dirty is True
    del runtime
    gc.collect()
    assert params.DeviceType == "DUMMY"
    assert json.loads(str(params))["MODEL_PARAMETERS"][0]["ModelPath"] == "dummy.model"


def test_an_error_result_stops_the_runtime_and_the_next_predict_raises_its_text():
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(SimulateFail=3, SimulateTime_ms=5), results)
    for i in range(6):
        runtime.predict(frame_of(i), "frame %d" % i)
    runtime.finish()
    # The failing frame keeps its place, and the frames submitted after it still come back.
    assert results.infos == ["frame %d" % i for i in range(6)]
    error = results.results[3]
    assert error["success"] is False
    message = Kestrum.check_error(error)
    assert "[CRITICAL]" in message and "Simulated critical error 3" in message
    assert [results.results[i] for i in (0, 1, 2, 4, 5)] == [0, 1, 2, 4, 5]

    with raises_exactly(RuntimeError, message + STOPPED):
        runtime.predict(frame_of(6), "frame 6")
    assert runtime.get_outstanding_results_count() == 0
    runtime.finish()
    assert len(results.calls) == 6

    # A parameter change makes the failed runtime stale: the next predict builds a new one.
    runtime.params.OutputConfThreshold = 0.5
    runtime.predict(frame_of(7), "frame 7")
    runtime.finish()
    assert results.calls[-1][:2] == (7, "frame 7")


def test_a_callback_that_raises_is_reported_and_later_results_still_arrive(unraisable):
    seen = []

    def callback(result, frame_info, context):
        seen.append(frame_info)
        if frame_info != "quiet":
            raise ValueError("callback failed on " + frame_info)

    runtime = Kestrum.AsyncRuntime(dummy_cfg(), callback, frame_queue_depth=2)
    for i in range(5):
        runtime.predict(frame_of(i), "frame %d" % i)
    runtime.predict(frame_of(5), "quiet")
    runtime.finish()
    assert seen == ["frame %d" % i for i in range(5)] + ["quiet"]
    assert runtime.get_outstanding_results_count() == 0
    assert [(kind, str(value)) for kind, value, _ in unraisable] == [
        (ValueError, "callback failed on frame %d" % i) for i in range(5)
    ]
    # The report names the callback that raised.
    assert all(where is callback for _, _, where in unraisable)


def test_a_full_queue_blocks_predict_without_the_interpreter_lock():
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(SimulateTime_ms=150), results, frame_queue_depth=1)
    started = time.monotonic()
    runtime.predict(frame_of(1), "first")
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.005)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        waiting = time.monotonic()
        runtime.predict(frame_of(2), "second")
        returned = time.monotonic()
    finally:
        stop.set()
        thread.join()
    runtime.finish()
    # The second frame got in only once the first one's 150 ms were over.
    assert returned - started >= 0.14
    # Another Python thread ran while predict waited.
    assert any(waiting < tick < returned for tick in ticks)
    assert results.infos == ["first", "second"]


def test_a_queue_that_stays_full_times_out():
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(SimulateTime_ms=300), results, frame_queue_depth=1, inference_timeout_ms=30)
    runtime.predict(frame_of(1), "first")
    with raises_exactly(
        RuntimeError,
        "[ERROR]Timeout detected\nTimeout waiting for space in inference queue\n"
        "qv_core_runtime_async.cpp: {line} [QV::CoreRuntimeAsync::predict]\n",
    ):
        runtime.predict(frame_of(2), "second")
    runtime.set_callback(results)
    with raises_exactly(RuntimeError, NOT_COMPLETED):
        runtime.finish()  # the limit: 2 x 1 outstanding x 30 ms
    # The finish let go of the core runtime, whose frame goes on (and counts until its result
    # came): the next predict builds a new one.
    assert runtime.get_outstanding_results_count() in (0, 1)
    runtime.predict(frame_of(3), "third")
    assert runtime.get_outstanding_results_count() in (1, 2)
    results.wait_for(2)
    assert results.infos == ["first", "third"]


@pytest.mark.parametrize(
    "timeout_ms, finishes",
    [(0, False), (-1, True)],
    ids=["zero: fails at once", "negative: no limit"],
)
def test_finish_with_an_inference_timeout(timeout_ms, finishes):
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(SimulateTime_ms=100), results, inference_timeout_ms=timeout_ms)
    runtime.predict(frame_of(1), "a")
    runtime.predict(frame_of(2), "b")
    if finishes:
        runtime.finish()
        assert results.infos == ["a", "b"]
    else:
        with raises_exactly(RuntimeError, NOT_COMPLETED):
            runtime.finish()
        # Let go of after the wait failed; its frames in flight are still delivered.
        results.wait_for(2)
        assert results.infos == ["a", "b"]


def test_finish_raises_at_its_bound_while_a_frame_takes_longer():
    # Bound: 2 x 1 outstanding x 500 ms. The frame takes 8 s; finish used to wait for it (in the
    # core runtime's destructor, without a bound) and only then raise.
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(SimulateTime_ms=8000), results, inference_timeout_ms=500)
    runtime.predict(frame_of(1), "long")
    started = time.monotonic()
    with raises_exactly(RuntimeError, NOT_COMPLETED):
        runtime.finish()
    assert time.monotonic() - started < 6.0
    assert runtime.get_outstanding_results_count() == 1
    # The frame goes on, and its result still comes; a finish then lets the runtime go.
    results.wait_for(1)
    runtime.finish()
    assert results.infos == ["long"]
    assert runtime.get_outstanding_results_count() == 0


def test_a_with_block_binds_the_object_and_leaves_after_every_result():
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(SimulateTime_ms=10), results)
    with runtime as bound:
        assert bound is runtime
        for i in range(4):
            runtime.predict(frame_of(i), str(i))
    assert results.infos == ["0", "1", "2", "3"]
    assert runtime.get_outstanding_results_count() == 0
    # The core runtime is gone; the same object builds a new one and its frames start anew.
    runtime.predict(frame_of(9), "again")
    runtime.finish()
    assert results.infos[-1] == "again"


def test_an_exception_inside_the_with_block_still_waits_for_the_results():
    results = Results()
    with pytest.raises(KeyError):
        with Kestrum.AsyncRuntime(dummy_cfg(SimulateTime_ms=10), results) as runtime:
            runtime.predict(frame_of(1), "1")
            runtime.predict(frame_of(2), "2")
            raise KeyError("inside")
    assert results.infos == ["1", "2"]


def test_dropping_the_runtime_delivers_the_frames_in_flight():
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(SimulateTime_ms=20), results)
    for i in range(3):
        runtime.predict(frame_of(i), str(i))
    del runtime
    assert results.infos == ["0", "1", "2"]


def test_what_the_callback_may_not_do_raises_instead_of_hanging():
    outcome = {}

    def callback(result, frame_info, context):
        if frame_info == "finish":
            try:
                context["runtime"].finish()
            except RuntimeError as error:
                outcome["finish"] = str(error)
        elif frame_info == "rebuild":
            context["runtime"].params.MeasureTime = True
            try:
                context["runtime"].predict(frame_of(0), "never")
            except RuntimeError as error:
                outcome["rebuild"] = str(error)

    context = {}
    runtime = Kestrum.AsyncRuntime(dummy_cfg(), callback, context=context)
    context["runtime"] = runtime
    runtime.predict(frame_of(1), "finish")
    runtime.predict(frame_of(2), "rebuild")
    runtime.finish()
    assert outcome["finish"].startswith(
        "[ERROR]Incorrect API usage\nfinish: not possible from inside the runtime's own result callback\n"
    )
    assert outcome["rebuild"].startswith(
        "[ERROR]Incorrect API usage\npredict (rebuilding the runtime after a parameter change): "
        "not possible from inside the runtime's own result callback\n"
    )
    # Still dirty: the change takes effect at the next predict outside the callback.
    assert runtime.params.dirty is True
    context.clear()


def test_the_last_reference_dropped_inside_the_callback():
    holder = {}
    seen = []
    done = threading.Event()

    def callback(result, frame_info, context):
        seen.append(frame_info)
        if frame_info == "drop":
            holder.clear()  # the runtime goes here, on the delivering thread
            done.set()

    holder["runtime"] = Kestrum.AsyncRuntime(dummy_cfg(SimulateTime_ms=20), callback)
    for info in ["keep", "drop", "late 1", "late 2"]:
        holder["runtime"].predict(frame_of(0), info)
    assert done.wait(WAIT_S)
    time.sleep(0.2)
    # Results after the drop reach nobody, and the process goes on.
    assert seen == ["keep", "drop"]
    results = Results()
    fresh = Kestrum.AsyncRuntime(dummy_cfg(), results)
    fresh.predict(frame_of(5), "fresh")
    fresh.finish()
    assert results.results == [5]


def test_frames_in_flight_at_interpreter_exit_are_delivered():
    # In a process of its own: the script ends without finishing its runtime. The results come
    # while threads can still take the interpreter lock, and the process ends normally.
    program = (
        "import json, sys, Kestrum\n"
        "def say(text):\n"
        "    sys.stdout.write(text + '\\n')\n"
        "    sys.stdout.flush()\n"
        "cfg = json.dumps({'ConfigVersion': 11, 'DEVICE': [{'RuntimeAgent': 'DUMMY', 'DeviceType': 'DUMMY',"
        " 'SimulateTime_ms': %s}], 'MODEL_PARAMETERS': [{'ModelPath': 'm'}]})\n"
        "runtime = Kestrum.AsyncRuntime(cfg, lambda r, i, c: say(i), frame_queue_depth=0)\n"
        "for i in range(%d):\n"
        "    runtime.predict(b'1', str(i))\n"
        "say('exit')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    for simulate_ms, frames in [(40, 4), (0, 60)]:
        done = subprocess.run([sys.executable, "-c", program % (simulate_ms, frames)], env=env, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.split()
        assert "exit" in lines
        assert [line for line in lines if line != "exit"] == [str(i) for i in range(frames)]


# OpenVINO's CPU device through the Tamsel plug-in, on models made at test time.

OPENVINO_PLUGIN = sorted(BIN_DIR.glob("Tamsel--*.qvp"))


@pytest.fixture(scope="module")
def openvino_models(tmp_path_factory):
    if not OPENVINO_PLUGIN:
        pytest.skip("the OpenVINO plug-in was not built")
    sys.path.insert(0, str(FIXTURES))
    try:
        import qv_model_generate
    finally:
        sys.path.remove(str(FIXTURES))
    folder = tmp_path_factory.mktemp("openvino_models")
    for name in ["two_outputs.xml", "lru_3.xml"]:
        qv_model_generate.MODELS[name](str(folder))
    return folder


def openvino_cfg(model_path):
    return json.dumps({
        "ConfigVersion": 11,
        "DEVICE": [{"RuntimeAgent": "OPENVINO", "DeviceType": "CPU"}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_FLT", "InputShape": [1, 4]}],
        "MODEL_PARAMETERS": [{"ModelPath": str(model_path)}],
    })


def tensors_of(result):
    """The output arrays of a pass-through result, in output order."""
    assert all(record["shape"] == list(record["data"].shape) for record in result)
    return [record["data"] for record in result]


def test_openvino_results_in_order_and_a_rebuild_on_another_model(openvino_models):
    results = Results()
    runtime = Kestrum.AsyncRuntime(openvino_cfg(openvino_models / "two_outputs.xml"), results, frame_queue_depth=3)
    inputs = [np.arange(4, dtype=np.float32) * (i + 1) for i in range(8)]
    for i, x in enumerate(inputs):
        runtime.predict(x.tobytes(), "frame %d" % i)
    runtime.finish()
    assert results.infos == ["frame %d" % i for i in range(8)]
    for x, result in zip(inputs, results.results):
        plus_one, total = tensors_of(result)
        np.testing.assert_allclose(plus_one.ravel(), x + 1)
        np.testing.assert_allclose(total.ravel(), [x.sum()])
        assert plus_one.dtype == np.float32

    runtime.params.ModelPath = str(openvino_models / "lru_3.xml")
    runtime.predict(inputs[1].tobytes(), "other model")
    runtime.finish()
    (shifted,) = tensors_of(results.results[-1])
    np.testing.assert_allclose(shifted.ravel(), inputs[1] + 3)
    assert results.infos[-1] == "other model"


def test_openvino_a_missing_model_fails_the_build(openvino_models):
    results = Results()
    runtime = Kestrum.AsyncRuntime(openvino_cfg(openvino_models / "missing.xml"), results)
    missing = openvino_models / "missing.xml"
    with raises_exactly(
        RuntimeError,
        "[ERROR]File reading failure\nError reading file %s\n"
        "qv_file_utilities.cpp: {line} [QV::FileHelper::{anonymous}::readableOpen]\n" % missing,
    ):
        runtime.predict(np.zeros(4, np.float32).tobytes(), "f")
    assert results.calls == []
    runtime.params.ModelPath = str(openvino_models / "two_outputs.xml")
    runtime.predict(np.ones(4, np.float32).tobytes(), "f")
    runtime.finish()
    np.testing.assert_allclose(tensors_of(results.results[0])[0].ravel(), [2, 2, 2, 2])


# Concurrency, faults and hostile input.

def script_run(body, timeout=60):
    """Runs a script in a Python process of its own (a crash there fails the test instead of the
    test session); the script's `cfg(**device)` makes a DUMMY collection."""
    program = (
        "import json, sys, threading, time, Kestrum\n"
        "def cfg(**device):\n"
        "    entry = {'RuntimeAgent': 'DUMMY', 'DeviceType': 'DUMMY', **device}\n"
        "    return json.dumps({'ConfigVersion': 11, 'DEVICE': [entry], 'MODEL_PARAMETERS': [{'ModelPath': 'm'}]})\n"
        + body
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=timeout)


def assert_clean_exit(done):
    assert done.returncode == 0, (done.returncode, done.stderr)
    assert "terminate called" not in done.stderr and "Fatal Python error" not in done.stderr, done.stderr


def test_predicting_threads_meet_rebuilds_and_failing_finishes():
    # Every predict queues its frame (on the old or the new runtime) or raises; every queued
    # frame comes back once.
    body = """
queued = [0]
calls = [0]
lock = threading.Lock()
def callback(result, info, context):
    with lock:
        calls[0] += 1
runtime = Kestrum.AsyncRuntime(cfg(SimulateTime_ms=1), callback, frame_queue_depth=4, inference_timeout_ms=0)
stop = threading.Event()
def predicting():
    for i in range(150):
        try:
            runtime.predict(b'1', 'f')
        except RuntimeError:
            continue
        with lock:
            queued[0] += 1
def disturbing():
    i = 0
    while not stop.is_set():
        i += 1
        runtime.params.OutputConfThreshold = (i % 50) / 100.0
        try:
            runtime.finish()
        except RuntimeError:
            pass
threads = [threading.Thread(target=predicting) for _ in range(6)]
disturber = threading.Thread(target=disturbing)
disturber.start()
for thread in threads: thread.start()
for thread in threads: thread.join()
stop.set()
disturber.join()
del runtime
print(queued[0], calls[0])
"""
    for _ in range(4):
        done = script_run(body)
        assert_clean_exit(done)
        queued, calls = map(int, done.stdout.split())
        assert queued > 0 and calls == queued


def test_concurrent_predicts_get_their_own_frame_info_back():
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(), results, frame_queue_depth=3)

    def predicting(t):
        for i in range(150):
            info = "%d-%d" % (t, i)
            runtime.predict(frame_of(info), info)

    threads = [threading.Thread(target=predicting, args=(t,)) for t in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    runtime.finish()
    assert len(results.calls) == 8 * 150
    assert [info for result, info in zip(results.results, results.infos) if result != info] == []


@pytest.mark.parametrize("mode", ["predict", "finish"])
def test_daemon_threads_inside_the_runtime_at_interpreter_exit(mode):
    body = """
runtime = Kestrum.AsyncRuntime(cfg(SimulateTime_ms=30), lambda r, i, c: None, frame_queue_depth=1)
def busy():
    while True:
        runtime.predict(b'1', 'f')
        if MODE == 'finish':
            runtime.finish()
for _ in range(3):
    threading.Thread(target=busy, daemon=True).start()
time.sleep(0.2)
print('exit')
""".replace("MODE", repr(mode))
    for _ in range(4):
        done = script_run(body)
        assert_clean_exit(done)
        assert done.stdout.split() == ["exit"]


def test_a_callback_that_runs_another_runtime_to_its_end_completes():
    # A detector feeding a landmark model, with 4 x the cores frames of the first in flight: each
    # of its results runs the second runtime to its end inside the callback. While callbacks held
    # the pool's threads, the second runtime's frames found none free and the cascade hung.
    depth = 4 * (os.cpu_count() or 1)
    body = """
depth = DEPTH
second = Kestrum.AsyncRuntime(cfg(), lambda r, i, c: None)
seen = []
def first_result(result, info, context):
    second.predict(b'1', info)
    second.finish()
    seen.append(info)
first = Kestrum.AsyncRuntime(cfg(SimulateTime_ms=2), first_result, frame_queue_depth=depth)
for i in range(2 * depth):
    first.predict(b'1', str(i))
first.finish()
print(seen == [str(i) for i in range(2 * depth)])
""".replace("DEPTH", str(depth))
    done = script_run(body, timeout=120)
    assert_clean_exit(done)
    assert done.stdout.split() == ["True"]


def test_a_blocked_callback_holds_up_no_other_runtime():
    # Every frame of the first runtime has its result while its callback blocks; a frame of
    # another runtime is served meanwhile (it used to wait behind the blocked callback).
    depth = 4 * (os.cpu_count() or 1)
    released = threading.Event()
    blocked = Results()

    def blocking(result, frame_info, context):
        blocked(result, frame_info, context)
        released.wait(WAIT_S)

    slow = Kestrum.AsyncRuntime(dummy_cfg(), blocking, frame_queue_depth=depth)
    results = Results()
    other = Kestrum.AsyncRuntime(dummy_cfg(), results)
    try:
        for i in range(depth):
            slow.predict(frame_of(i), str(i))
        blocked.wait_for(1)
        started = time.monotonic()
        other.predict(frame_of("other"), "other")
        results.wait_for(1)
        served = time.monotonic() - started
        assert len(blocked.calls) == 1
    finally:
        released.set()
    slow.finish()
    other.finish()
    assert results.infos == ["other"] and blocked.infos == [str(i) for i in range(depth)]
    assert served < WAIT_S / 2


def test_a_daemon_thread_still_streaming_at_interpreter_exit_lets_the_program_end():
    # With the default time-out the exit's finish used to wait 2 x 2 frames x 180 s, as the
    # daemon thread kept a frame outstanding. The exit closes the runtime to new frames first.
    body = """
runtime = Kestrum.AsyncRuntime(cfg(SimulateTime_ms=20), lambda r, i, c: None, frame_queue_depth=2)
streaming = threading.Event()
def stream():
    while True:
        runtime.predict(b'1', 'f')
        streaming.set()
threading.Thread(target=stream, daemon=True).start()
streaming.wait(20)
print('exit')
"""
    done = script_run(body, timeout=120)
    assert_clean_exit(done)
    assert done.stdout.split() == ["exit"]
    # The daemon thread's next predict, if it came to one, was refused in these words.
    assert "Traceback" not in done.stderr or (
        "predict: the frame was not queued: the runtime is closed, as the program exits" in done.stderr
    ), done.stderr


def test_predict_inside_the_callback_on_a_full_queue_raises_at_once():
    outcome = {}
    second_queued = threading.Event()

    def callback(result, frame_info, context):
        if frame_info != "first":
            return
        # The second frame takes the only room while this callback runs; the room for a third
        # would come only from this callback's return.
        second_queued.wait(WAIT_S)
        started = time.monotonic()
        try:
            runtime.predict(frame_of(3), "third")
        except RuntimeError as error:
            outcome["error"] = str(error)
        outcome["seconds"] = time.monotonic() - started

    runtime = Kestrum.AsyncRuntime(dummy_cfg(), callback, frame_queue_depth=1, inference_timeout_ms=5000)
    runtime.predict(frame_of(1), "first")
    runtime.predict(frame_of(2), "second")
    second_queued.set()
    runtime.finish()
    assert outcome["error"].startswith(
        "[ERROR]Incorrect API usage\npredict (waiting for room in the full frame queue): "
        "not possible from inside the runtime's own result callback\n"
    ), outcome
    assert outcome["seconds"] < 1.0


def test_predict_inside_the_callback_with_room_still_queues():
    results = Results()

    def callback(result, frame_info, context):
        results(result, frame_info, context)
        if frame_info == "outer":
            runtime.predict(frame_of("inner"), "inner")

    runtime = Kestrum.AsyncRuntime(dummy_cfg(), callback, frame_queue_depth=2)
    runtime.predict(frame_of("outer"), "outer")
    results.wait_for(2)
    runtime.finish()
    assert results.infos == ["outer", "inner"]


def nested(depth):
    return "[" * depth + "]" * depth


def test_results_without_a_python_form_reach_the_callback_as_error_results():
    results = Results()
    runtime = Kestrum.AsyncRuntime(dummy_cfg(), results)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(120)
    try:
        runtime.predict(nested(200).encode(), "deep")
        runtime.finish()
    finally:
        sys.setrecursionlimit(limit)
    runtime.predict(frame_of(1), b"\xffinfo")
    runtime.finish()
    # An error result whose text quotes a byte that is not UTF-8: it stops the runtime.
    runtime.predict(b"\xfe", "bad byte")
    runtime.finish()
    assert results.infos == ["deep", "\\xffinfo", "bad byte"]
    deep, plain, bad = results.results
    assert deep["success"] is False
    assert deep["msg"].startswith("The result could not be converted to Python: RecursionError: maximum recursion depth")
    assert plain == 1
    assert bad["success"] is False and "\\xfe" in bad["msg"] and "Parsing error" in bad["msg"]
    with raises_exactly(RuntimeError, bad["msg"] + STOPPED):
        runtime.predict(frame_of(2), "after")


def test_error_texts_with_bytes_that_are_not_utf8_raise_runtime_error(tmp_path):
    # The JSON library's words about the byte, which the text quotes escaped.
    with raises_exactly(RuntimeError, "[ERROR]Parsing error\n{text}\\xff{text}\n"
                                      "qv_model_parameters.cpp: {line} [Variant>::ModelParams]\n"):
        Kestrum.ModelParams(b'{"ModelPath": "\xff"}')

    labels = tmp_path / "labels.json"
    labels.write_bytes(b'{"0": "\xfe"}')
    params = Kestrum.ModelParams(json.dumps({"ConfigVersion": 11, "POST_PROCESS": [
        {"OutputPostprocessType": "Classification", "LabelsPath": str(labels)}]}))
    with raises_exactly(RuntimeError, "[ERROR]Parsing error\n{text}\\xfe{text}\n"
                                      "qv_class_labels.cpp: {line} [QV::ClassLabelsRegistry::dictionaryGet]\n"):
        Kestrum.Postprocess(params)


@pytest.mark.parametrize("wait", ["finish", "with block", "interpreter exit"])
def test_ctrl_c_ends_a_wait_for_frames_that_never_come(wait):
    # Frames of a device that answers only after a day, without an inference time-out.
    program = (
        "import json, sys, Kestrum\n"
        "cfg = json.dumps({'ConfigVersion': 11, 'DEVICE': [{'RuntimeAgent': 'DUMMY', 'DeviceType': 'DUMMY',"
        " 'SimulateTime_ms': 86400000}], 'MODEL_PARAMETERS': [{'ModelPath': 'm'}]})\n"
        "runtime = Kestrum.AsyncRuntime(cfg, lambda r, i, c: None, frame_queue_depth=0, inference_timeout_ms=-1)\n"
        "def frames():\n"
        "    for i in range(3):\n"
        "        runtime.predict(b'1', str(i))\n"
        "    print('waiting', flush=True)\n"
        "WAIT\n"
    )
    waits = {
        "finish": "frames()\nruntime.finish()",
        "with block": "with runtime:\n    frames()",
        "interpreter exit": "frames()",
    }
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    process = subprocess.Popen([sys.executable, "-c", program.replace("WAIT", waits[wait])], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "waiting\n"
        time.sleep(0.2)
        process.send_signal(signal.SIGINT)
        interrupted = time.monotonic()
        _, stderr = process.communicate(timeout=WAIT_S)
        ended_s = time.monotonic() - interrupted
    finally:
        process.kill()
        process.wait()
    assert "KeyboardInterrupt" in stderr, stderr
    assert "terminate called" not in stderr and "Fatal Python error" not in stderr, stderr
    # The script dies of the interruption (as Python ends on an uncaught KeyboardInterrupt), or,
    # interrupted in the exit wait, ends normally after reporting it.
    assert process.returncode == (0 if wait == "interpreter exit" else -signal.SIGINT), (process.returncode, stderr)
    assert ended_s < 5.0


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_openvino_a_model_path_that_is_no_regular_file_is_refused(openvino_models, tmp_path, kind):
    if kind == "fifo":
        path = tmp_path / "model.xml"
        os.mkfifo(path)
    else:
        path = Path("/dev/zero")
    # In a process of its own, bounded: a reader that waits for a writer would never return.
    body = (
        "cfg = json.dumps({'ConfigVersion': 11, 'DEVICE': [{'RuntimeAgent': 'OPENVINO', 'DeviceType': 'CPU'}],"
        " 'PRE_PROCESS': [{'InputType': 'Tensor', 'InputRawDataType': 'QV_FLT', 'InputShape': [1, 4]}],"
        " 'MODEL_PARAMETERS': [{'ModelPath': %r}]})\n"
        "runtime = Kestrum.AsyncRuntime(cfg, lambda r, i, c: None)\n"
        "try:\n"
        "    runtime.predict(bytes(16), 'f')\n"
        "except RuntimeError as error:\n"
        "    print(str(error).split('\\n')[1])\n" % str(path)
    )
    done = script_run(body)
    assert_clean_exit(done)
    assert done.stdout.strip() == "Error reading file %s: not a regular file" % path


def test_a_cascade_left_running_at_interpreter_exit_delivers_every_frame_to_its_end():
    # A's callback passes each result on to B; the program ends with A's frames in flight. Every
    # frame B is given during the exit is taken and delivered, none refused as the program exits.
    body = """
def say(text):
    sys.stdout.write(text + '\\n')
    sys.stdout.flush()
def passed_on(result, info, context):
    try:
        last.predict(b'2', info)
    except RuntimeError as error:
        say('refused ' + str(error).splitlines()[1])
last = Kestrum.AsyncRuntime(cfg(SimulateTime_ms=5), lambda r, i, c: say('end ' + i))
first = Kestrum.AsyncRuntime(cfg(SimulateTime_ms=5), passed_on)
for i in range(40):
    first.predict(b'1', str(i))
say('exit')
"""
    done = script_run(body, timeout=120)
    assert_clean_exit(done)
    lines = done.stdout.splitlines()
    assert "exit" in lines
    assert not [line for line in lines if line.startswith("refused")], lines
    assert sorted(line for line in lines if line.startswith("end ")) == sorted("end %d" % i for i in range(40))


def test_a_callback_blocked_for_good_at_interpreter_exit_is_named_and_the_program_ends():
    # The callback puts each result into a queue no one reads: the second result blocks in it for
    # good. The exit waits for it within the runtimes' bounds, then names it and lets the program
    # end (it used to wait for the callback's return for ever). The other runtime delivers all
    # its results and is not named.
    body = """
import queue
full = queue.Queue(maxsize=1)
def stuck(result, info, context):
    full.put(info)
def say(result, info, context):
    sys.stdout.write('end ' + info + '\\n')
    sys.stdout.flush()
free = Kestrum.AsyncRuntime(cfg(SimulateTime_ms=5), say, inference_timeout_ms=1000)
blocked = Kestrum.AsyncRuntime(cfg(SimulateTime_ms=5), stuck, inference_timeout_ms=1000)
for i in range(3):
    blocked.predict(b'1', str(i))
    free.predict(b'1', str(i))
print('exit', flush=True)
"""
    started = time.monotonic()
    done = script_run(body, timeout=90)
    took = time.monotonic() - started
    assert_clean_exit(done)
    assert sorted(done.stdout.splitlines()) == ["end 0", "end 1", "end 2", "exit"], done.stdout
    named = ("at exit, the result callback stuck of the Kestrum.AsyncRuntime of model 'm' has not returned within "
             "the exit's bound: the program ends without it")
    assert done.stderr.count(named) == 1, done.stderr
    assert "the result callback say" not in done.stderr, done.stderr
    # Its finish's bound (2 x 2 frames outstanding x 1 s), the wait for its delivery and the start.
    assert took < 60, took


# A module whose finaliser, in the interpreter's teardown, sets the event `released`: a callback
# (or what it returned) blocked on it past the exit's bound comes back while the interpreter
# finalizes.
RELEASED_IN_THE_TEARDOWN = """
import types
class Releasing:
    def __del__(self):
        released.set()
        time.sleep(1)
holder = types.ModuleType('holder')
holder.releasing = Releasing()
sys.modules['holder'] = holder
del holder
"""


def test_a_callback_that_comes_back_while_the_interpreter_finalizes_does_not_crash_the_program():
    # Past the exit's bound the callback is let go by a module's finaliser in the teardown: Python
    # ended its thread by unwinding it through the module's frames, and the process crashed. The
    # thread now waits there for the process's end; the callback is named once.
    body = """
import types
blocked = threading.Event()
released = threading.Event()
def held(result, info, context):
    blocked.set()
    released.wait()
    print('returned', flush=True)
""" + RELEASED_IN_THE_TEARDOWN + """runtime = Kestrum.AsyncRuntime(cfg(), held, inference_timeout_ms=1000)
runtime.predict(b'1', '0')
assert blocked.wait(30)
print('exit', flush=True)
"""
    done = script_run(body, timeout=90)
    assert_clean_exit(done)
    assert done.stdout.splitlines() == ["exit"], done.stdout
    named = ("at exit, the result callback held of the Kestrum.AsyncRuntime of model 'm' has not returned within "
             "the exit's bound: the program ends without it")
    assert done.stderr.count(named) == 1, done.stderr


def test_a_callback_whose_returned_value_comes_back_while_the_interpreter_finalizes_does_not_crash():
    # The finaliser of what the callback returned blocks past the exit's bound and is let go in
    # the teardown: Python's unwinding of the thread ran through the module's frames (a crash).
    body = """
import types
blocked = threading.Event()
released = threading.Event()
class Slow:
    def __del__(self):
        blocked.set()
        released.wait()
        print('returned', flush=True)
""" + RELEASED_IN_THE_TEARDOWN + """runtime = Kestrum.AsyncRuntime(cfg(), lambda result, info, context: Slow(), inference_timeout_ms=1000)
runtime.predict(b'1', '0')
assert blocked.wait(30)
print('exit', flush=True)
"""
    done = script_run(body, timeout=90)
    assert_clean_exit(done)
    assert done.stdout.splitlines() == ["exit"], done.stdout
