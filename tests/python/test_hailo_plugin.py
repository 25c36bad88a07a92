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

from conftest import BIN_DIR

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
