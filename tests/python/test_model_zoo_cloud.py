"""AsyncRuntime on cloud models: a collection naming organisation/zoo/model is fetched from the
cloud zoo service (a loopback stand-in here), cached, and run; the DUMMY device type and
OpenVINO's CPU device."""

import json
import os
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import Kestrum

from conftest import BIN_DIR, raises_exactly

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
import qv_cloud_stand_in  # noqa: E402

sys.path.remove(str(FIXTURES))

WAIT_S = 20.0


class Results:
    def __init__(self):
        self.results = []
        self._changed = threading.Condition()

    def __call__(self, result, frame_info, context):
        with self._changed:
            self.results.append(result)
            self._changed.notify_all()


@pytest.fixture
def cloud(tmp_path, monkeypatch):
    service = qv_cloud_stand_in.StandIn(tmp_path / "cloud")
    monkeypatch.setenv("QV_CLOUD_URL", service.url)
    yield service
    service.stop()


def dummy_archive(folder, checksum):
    model = {"ConfigVersion": 11, "Checksum": checksum,
             "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
             "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}]}
    return {"entries": [{"name": "%s/%s.json" % (folder, folder), "text": json.dumps(model)},
                        {"name": "%s/dummy.model" % folder, "text": checksum}]}


def routes(service):
    return [r["route"] for r in service.requests()]


def test_a_cloud_dummy_model_is_fetched_cached_and_run(cloud, app_data_dir):
    name = "org/zoo/py_dummy"
    cloud.script_set({"models": {name: {"checksum": "v1", "archive": dummy_archive("py_dummy", "v1")}}})
    for run in range(2):
        results = Results()
        runtime = Kestrum.AsyncRuntime(json.dumps({"CloudModelName": name}), results)
        runtime.predict(json.dumps({"run": run}).encode(), "f")
        runtime.finish()
        assert results.results == [{"run": run}]
        del runtime
    # Fetched once; without update-if-newer the cached copy runs without asking the cloud.
    assert routes(cloud) == ["download"]
    folders = [p.name for p in (app_data_dir / "cloud_zoo_cache").iterdir() if p.is_dir()]
    assert any(f.endswith(".org.zoo.py_dummy") for f in folders), folders


def test_without_a_cloud_address_a_cloud_model_fails_naming_the_setting(monkeypatch):
    monkeypatch.delenv("QV_CLOUD_URL", raising=False)
    runtime = Kestrum.AsyncRuntime(json.dumps({"CloudModelName": "org/zoo/nowhere"}), Results())
    with raises_exactly(RuntimeError, "[ERROR]Incorrect value of parameter\nAI server model zoo: no cloud zoo address is "
                                      "configured for cloud model org/zoo/nowhere: set the environment variable "
                                      "QV_CLOUD_URL or \"cloud_url\" in qv.json\n"
                                      "qv_model_zoo_cloud.cpp: {line} [QV::{anonymous}::cloudAddressGet]\n"):
        runtime.predict(b"1", "f")


def _model_generate(folder):
    sys.path.insert(0, str(FIXTURES))
    try:
        import qv_model_generate
    finally:
        sys.path.remove(str(FIXTURES))
    qv_model_generate.MODELS["two_outputs.xml"](str(folder))


@pytest.mark.skipif(not sorted(BIN_DIR.glob("Tamsel--*.qvp")), reason="the OpenVINO plug-in was not built")
def test_a_cloud_openvino_model_runs_from_the_cache(cloud, tmp_path):
    models = tmp_path / "models"
    models.mkdir()
    _model_generate(models)
    name = "org/zoo/py_openvino"
    params = {"ConfigVersion": 11, "Checksum": "c1",
              "DEVICE": [{"RuntimeAgent": "OPENVINO", "DeviceType": "CPU"}],
              "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_FLT", "InputShape": [1, 4]}],
              # A directory part is dropped: the model file is looked up in the cached folder.
              "MODEL_PARAMETERS": [{"ModelPath": "/build/machine/two_outputs.xml"}]}
    archive = {"entries": [{"name": "py_openvino/py_openvino.json", "text": json.dumps(params)},
                           {"name": "py_openvino/two_outputs.xml", "file": str(models / "two_outputs.xml")},
                           {"name": "py_openvino/two_outputs.bin", "file": str(models / "two_outputs.bin")}]}
    cloud.script_set({"models": {name: {"checksum": "c1", "archive": archive}}})
    results = Results()
    runtime = Kestrum.AsyncRuntime(json.dumps({"CloudModelName": name}), results, update_if_newer=True)
    x = np.arange(4, dtype=np.float32)
    runtime.predict(x.tobytes(), "f")
    runtime.finish()
    (plus_one, total) = [record["data"] for record in results.results[0]]
    np.testing.assert_allclose(plus_one.ravel(), x + 1)
    np.testing.assert_allclose(total.ravel(), [x.sum()])
    assert routes(cloud) == ["download", "check"]


def test_a_slow_download_shows_its_progress_on_a_terminal_only(cloud, tmp_path):
    import pty
    import subprocess

    padding = "".join("%08x" % (i * 2654435761 % 2**32) for i in range(20000))
    for run, terminal in enumerate([True, False]):
        name = "org/zoo/slow%d" % run
        folder = "slow%d" % run
        archive = dummy_archive(folder, "v1")
        archive["entries"].append({"name": folder + "/padding.txt", "text": padding})
        cloud.script_set({"models": {name: {"checksum": "v1", "archive": archive}},
                          "rules": [{"route": "download", "slow_ms": 1600}]})
        program = ("import json, Kestrum\n"
                   "r = Kestrum.AsyncRuntime(json.dumps({'CloudModelName': %r}), lambda *a: None)\n"
                   "r.predict(b'1', 'f')\n"
                   "r.finish()\n" % name)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        if terminal:
            master, slave = pty.openpty()
            child = subprocess.Popen([sys.executable, "-c", program], env=env, stderr=slave, stdout=subprocess.DEVNULL)
            os.close(slave)
            shown = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # the child closed the terminal
                    break
                if not chunk:
                    break
                shown += chunk
            os.close(master)
            assert child.wait(timeout=60) == 0
            text = shown.decode(errors="replace")
            assert "Downloading %s: " % name in text
            assert text.rstrip().endswith("(100%)"), text
        else:
            done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=60)
            assert done.returncode == 0, done.stderr
            assert "Downloading" not in done.stderr
