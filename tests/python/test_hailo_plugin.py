"""The Hailo plug-in Brivane through AsyncRuntime, on two simulated HAILO8 devices of the
accelerator runtime's stand-in. Each run is a fresh process: the plug-in lists its devices once,
when the core loads it."""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from helpers import BIN_DIR

BRIVANE = sorted(BIN_DIR.glob("Brivane--*.qvp"))

PROGRAM = textwrap.dedent("""
    import json, sys, threading
    import numpy as np
    import Kestrum
    cfg, frames = sys.argv[1], json.loads(sys.argv[2])
    seen = []
    done = threading.Condition()
    def callback(result, info, context):
        with done:
            seen.append((info, result))
            done.notify_all()
    runtime = Kestrum.AsyncRuntime(cfg, callback, frame_queue_depth=8)
    for i, seed in enumerate(frames):
        runtime.predict(bytes([seed]) * 12, "frame %d" % i)
    runtime.finish()
    out = []
    for info, result in seen:
        if isinstance(result, dict):
            out.append({"info": info, "error": str(result)})
        else:
            out.append({"info": info, "tensors": [{"shape": r["shape"], "dtype": str(r["data"].dtype),
                                                  "values": sorted(set(np.asarray(r["data"]).ravel().tolist()))}
                                                 for r in result]})
    print(json.dumps(out))
""")


def device(ident):
    return {"id": ident, "architecture": "HAILO8", "board_name": "Board", "serial_number": "SN",
            "part_number": "PN", "product_name": "Product", "firmware": [4, 20, 0]}


@pytest.fixture
def simulation(tmp_path):
    if not BRIVANE:
        pytest.skip("the Hailo plug-in was not built")
    devices = tmp_path / "devices.json"
    devices.write_text(json.dumps({"devices": [device("0000:01:00.0"), device("0000:02:00.0")]}))
    model = tmp_path / "small.hef"
    model.write_bytes(b"HEF")
    Path(str(model) + ".json").write_text(json.dumps({
        "async_queue_size": 1, "delay_ms": 40,
        "inputs": [{"name": "in", "type": "UINT8", "order": "NHWC", "shape": [2, 2, 3]}],
        "outputs": [{"name": "classes", "type": "UINT8", "order": "NC", "shape": [1, 1, 8]},
                    {"name": "boxes", "type": "FLOAT32", "order": "NHWC", "shape": [1, 1, 4]}],
    }))
    report = tmp_path / "starts.jsonl"
    env = dict(os.environ, QV_HAILO_STANDIN_DEVICES=str(devices), QV_HAILO_STANDIN_REPORT=str(report),
               PYTHONPATH=os.pathsep.join([str(BIN_DIR), os.environ.get("PYTHONPATH", "")]))
    return model, env, report


def hailo_cfg(model_path, device_type="HAILO8"):
    return json.dumps({
        "ConfigVersion": 11,
        "DEVICE": [{"RuntimeAgent": "HAILORT", "DeviceType": device_type}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_UINT8", "InputQuantEn": True,
                         "InputShape": [1, 2, 2, 3]}],
        "MODEL_PARAMETERS": [{"ModelPath": str(model_path)}],
    })


def run(cfg, frames, env):
    done = subprocess.run([sys.executable, "-c", PROGRAM, cfg, json.dumps(frames)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_results_in_frame_order_with_frames_in_flight_on_both_devices(simulation):
    model, env, report = simulation
    frames = [10 * i + 3 for i in range(12)]
    results = run(hailo_cfg(model), frames, env)
    assert [r["info"] for r in results] == ["frame %d" % i for i in range(len(frames))]
    for seed, result in zip(frames, results):
        assert "error" not in result, result
        classes, boxes = result["tensors"]
        assert classes == {"shape": [1, 1, 1, 8], "dtype": "uint8", "values": [seed]}
        assert boxes == {"shape": [1, 1, 4], "dtype": "float32", "values": [seed + 1]}
    starts = [json.loads(line) for line in report.read_text().splitlines()]
    assert len(starts) == len(frames)
    assert {s["device"] for s in starts} == {"0000:01:00.0", "0000:02:00.0"}
    assert max(s["devices_busy"] for s in starts) == 2


def test_a_frame_the_stream_does_not_accept_comes_back_as_an_error(simulation):
    model, env, _ = simulation
    cfg = json.loads(hailo_cfg(model))
    cfg["PRE_PROCESS"][0]["InputShape"] = [1, 3, 2, 2]
    results = run(json.dumps(cfg), [1], env)
    assert len(results) == 1
    assert "Tensor shape mismatch. Expected: [1 2 2 3 ], Actual: [1 3 2 2 ]" in results[0]["error"]


DETECTIONS = textwrap.dedent("""
    import json, sys, threading
    import Kestrum
    cfg, frame_size, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    seen = []
    def callback(result, info, context):
        seen.append(result)
    runtime = Kestrum.AsyncRuntime(cfg, callback)
    for seed in range(frames):
        runtime.predict(bytes([seed]) * frame_size, "frame")
    runtime.finish()
    print(json.dumps(seen))
""")


def nms_stream(records, classes):
    """The by-class stream of already suppressed boxes: per class a count, then its records."""
    values = []
    for c in range(classes):
        boxes = records.get(c, [])
        values.append(len(boxes))
        for box in boxes:
            values.extend(box)
    return values


def test_the_accelerator_s_suppressed_boxes_become_detections(tmp_path, simulation):
    _, env, _ = simulation
    env = dict(env, APPDATA=str(tmp_path / "appdata"))
    # An 80-class detector whose device suppressed already: class 0 one box, class 2 one above
    # and one below the threshold, class 79 one box.
    records = {0: [[0.1, 0.2, 0.5, 0.6, 0.9]], 2: [[0.0, 0.0, 1.0, 0.5, 0.8], [0.2, 0.2, 0.4, 0.4, 0.2]],
               79: [[0.5, 0.5, 1.0, 1.0, 0.7]]}
    model = tmp_path / "detector.hef"
    model.write_bytes(b"HEF")
    Path(str(model) + ".json").write_text(json.dumps({
        "inputs": [{"name": "images", "type": "UINT8", "order": "NHWC", "shape": [10, 20, 3]}],
        "outputs": [{"name": "nms", "type": "FLOAT32", "order": "HAILO_NMS_BY_CLASS",
                     "nms": {"classes": 80, "max_bboxes_per_class": 2, "order": "BY_CLASS"},
                     "pattern": nms_stream(records, 80)}],
    }))
    labels = tmp_path / "labels.json"
    labels.write_text(json.dumps({"0": "person", "2": "car", "79": "toothbrush"}))

    def detections(num_classes, frames):
        post = {"OutputPostprocessType": "DetectionYoloHailo", "OutputConfThreshold": 0.3,
                "LabelsPath": str(labels)}
        if num_classes is not None:
            post["OutputNumClasses"] = num_classes
        cfg = json.dumps({
            "ConfigVersion": 11,
            "DEVICE": [{"RuntimeAgent": "HAILORT", "DeviceType": "HAILO8"}],
            "PRE_PROCESS": [{"InputType": "Image", "InputImgFmt": "RAW", "InputN": 1, "InputH": 10, "InputW": 20,
                             "InputC": 3, "InputTensorLayout": "NHWC", "InputQuantEn": True}],
            "MODEL_PARAMETERS": [{"ModelPath": str(model)}],
            "POST_PROCESS": [post],
        })
        done = subprocess.run([sys.executable, "-c", DETECTIONS, cfg, str(10 * 20 * 3), str(frames)], env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])

    def log_text():
        return "".join(p.read_text() for p in (tmp_path / "appdata").rglob("qv_log.Kestrum*.txt"))

    first, second = detections(80, 2)
    assert first == second
    # Records in class order; boxes (ymin, xmin, ymax, xmax) of the 20x10 input in pixels.
    assert [(d["category_id"], d["label"]) for d in first] == [(0, "person"), (2, "car"), (79, "toothbrush")]
    for d, (ymin, xmin, ymax, xmax, score) in zip(first, (records[0][0], records[2][0], records[79][0])):
        assert d["bbox"] == pytest.approx([xmin * 20, ymin * 10, xmax * 20, ymax * 10], abs=1e-4)
        assert d["score"] == pytest.approx(score, abs=1e-6)
    assert "OutputNumClasses" not in log_text()

    # The default 20 classes: class 79 is dropped, and the log says so.
    (first,) = detections(None, 1)
    assert [d["category_id"] for d in first] == [0, 2]
    warning = ("the suppressed-detections stream holds detections of class 79 (80 classes at least), "
               "but OutputNumClasses is 20")
    assert log_text().count(warning) == 1


REPLACED = textwrap.dedent("""
    import json, os, sys, threading
    import Kestrum
    cfg, model, second = sys.argv[1], sys.argv[2], sys.argv[3] == "second"
    seen = []
    first = threading.Event()
    lock = threading.Lock()
    def callback(result, info, context):
        with lock:
            seen.append((info, str(result) if isinstance(result, dict) else [r["shape"] for r in result]))
        first.set()
    old = Kestrum.AsyncRuntime(cfg, callback, frame_queue_depth=8)
    old.predict(bytes([1]) * 12, "old first")
    assert first.wait(60)
    # Replaced by renaming, as an installer does, once the old runtime's model is loaded.
    os.replace(model + ".json.new", model + ".json")
    os.replace(model + ".new", model)
    runtimes = [("old", old)]
    if second:  # another agent, which reads the new files
        runtimes.append(("new", Kestrum.AsyncRuntime(json.dumps(dict(json.loads(cfg), Checksum="new")), callback,
                                                     frame_queue_depth=8)))
    for i in range(12):
        for name, runtime in runtimes:
            try:
                runtime.predict(bytes([i]) * 12, "%s %d" % (name, i))
            except RuntimeError as error:  # a runtime stops at its first error result
                with lock:
                    seen.append(("%s %d" % (name, i), "not queued: " + str(error)))
    for _, runtime in runtimes:
        runtime.finish()
    print(json.dumps(seen))
""")

OLD_SHAPES = [[1, 1, 1, 8], [1, 1, 4]]
NEW_SHAPES = [[1, 1, 1, 16], [1, 1, 4]]


@pytest.mark.parametrize("devices, second", [(2, False), (1, True)], ids=["one_runtime_two_devices",
                                                                        "an_old_and_a_new_runtime"])
def test_a_replaced_model_never_mixes_with_the_one_a_runtime_loaded(simulation, devices, second):
    """The model's files replaced after a runtime's first frame: the runtime's frames run the model
    it loaded or, on a device that had not loaded it yet, end with an error naming the replaced file;
    a runtime made after the replace runs the new model beside it."""
    model, env, _ = simulation
    if devices == 1:
        Path(env["QV_HAILO_STANDIN_DEVICES"]).write_text(json.dumps({"devices": [device("0000:01:00.0")]}))
    description = json.loads(Path(str(model) + ".json").read_text())
    description["outputs"][0]["shape"] = [1, 1, 16]
    Path(str(model) + ".json.new").write_text(json.dumps(description))
    Path(str(model) + ".new").write_bytes(b"HEF")
    done = subprocess.run([sys.executable, "-c", REPLACED, hailo_cfg(model), str(model), "second" if second else ""],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    refusal = ("the model file '%s' was replaced after this runtime read it, so this device cannot load the "
               "runtime's model: a runtime made after a rescan of the zoo, or in a new process, loads the new file"
               % model)
    old = [shown for info, shown in seen if info.startswith("old")]
    new = [shown for info, shown in seen if info.startswith("new")]
    assert len(old) == 13 and len(new) == (12 if second else 0)
    assert old[0] == OLD_SHAPES
    refused = any(isinstance(shown, str) and refusal in shown for shown in old)
    for shown in old:
        if isinstance(shown, str) and shown.startswith("not queued: "):
            assert refused and "the runtime stopped at an earlier error result" in shown, shown
        elif isinstance(shown, str):
            assert refusal in shown, shown
        else:
            assert shown == OLD_SHAPES, shown
    assert all(shown == NEW_SHAPES for shown in new), new
    if second:  # the one device holds both models: the old runtime's frames all ran its own
        assert all(shown == OLD_SHAPES for shown in old), old


HELD = textwrap.dedent("""
    import sys, threading
    import Kestrum
    def resident():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * 4096
    done = threading.Event()
    before = resident()
    runtime = Kestrum.AsyncRuntime(sys.argv[1], lambda result, info, context: done.set())
    runtime.predict(bytes(12), "frame")
    assert done.wait(60)
    print(resident() - before)  # the runtime, its agent and the loaded model still alive
    runtime.finish()
""")


def test_a_runtime_keeps_no_copy_of_its_model_file(simulation):
    """The device library reads the model by its path: the agent keeps no second copy of the file
    for its whole life (a model file of 128 MiB would add as much to the process)."""
    model, env, _ = simulation
    with open(model, "wb") as hef:
        hef.truncate(128 << 20)
    done = subprocess.run([sys.executable, "-c", HELD, hailo_cfg(model)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.strip().splitlines()[-1]) < 64 << 20
