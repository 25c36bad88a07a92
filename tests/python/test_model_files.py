"""A model updated on disk is the model that runs: OpenVINO models made by the generator
(lru_<k> computes x + k) are replaced under the plug-in's feet, in every way users replace files,
and each run is a child process of its own, so that a crash costs only that run."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import BIN_DIR

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"

pytestmark = pytest.mark.usefixtures("openvino_plugin")

# argv: model path, then a list of steps; prints the result of every "run" step as a list of the
# output's values. Steps: ["run"]: one frame of ones through a fresh AsyncRuntime, ["runtime"]:
# make the runtime that later "frame" steps use, ["frame"]: one frame through it, ["truncate"] and
# ["restore"]: the weights cut to nothing in place and written back in place.
PROGRAM = textwrap.dedent("""
    import json, queue, sys
    import numpy as np
    import Kestrum
    model, steps = sys.argv[1], json.loads(sys.argv[2])
    cfg = json.dumps({"ConfigVersion": 13,
                      "DEVICE": [{"DeviceType": "CPU", "RuntimeAgent": "OPENVINO"}],
                      "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_FLT", "InputShape": [1, 4]}],
                      "MODEL_PARAMETERS": [{"ModelPath": model}],
                      "POST_PROCESS": [{"OutputPostprocessType": "None"}]})
    weights = model[:-len(".xml")] + ".bin"
    kept = open(weights, "rb").read()
    out, runtime, results = [], None, queue.Queue()
    def frame(rt):
        rt.predict(np.ones([1, 4], np.float32), "frame")
        result = results.get(timeout=60)
        assert Kestrum.check_error(result) == "", result
        out.append(np.asarray(result[0]["data"]).ravel().tolist())
    for step in steps:
        if step == "run":
            with Kestrum.AsyncRuntime(cfg, lambda r, info, ctx: results.put(r)) as rt:
                frame(rt)
        elif step == "runtime":
            runtime = Kestrum.AsyncRuntime(cfg, lambda r, info, ctx: results.put(r))
        elif step == "frame":
            frame(runtime)
        elif step == "truncate":
            open(weights, "wb").close()
        elif step == "restore":
            with open(weights, "wb") as f:
                f.write(kept)
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    out = tmp_path_factory.mktemp("generated")
    subprocess.run([sys.executable, str(FIXTURES / "qv_model_generate.py"), str(out), "lru_1.xml", "lru_5.xml"],
                   check=True, capture_output=True, timeout=300)
    return out


def model_copy(generated, k, target: Path):
    for ext in (".xml", ".bin"):
        shutil.copyfile(generated / ("lru_%d%s" % (k, ext)), target.with_suffix(ext))


def child(model, steps, app_data, timeout=180):
    env = dict(os.environ, APPDATA=str(app_data), PYTHONPATH=os.pathsep.join([str(BIN_DIR),
                                                                             os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", PROGRAM, str(model), json.dumps(steps)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, "exit %d: %s" % (done.returncode, done.stderr[-3000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def weights_replaced(generated, model: Path):
    """A retrained model of the same topology: only the .bin is new, written beside and renamed over."""
    shutil.copyfile(generated / "lru_5.bin", model.with_suffix(".new"))
    os.replace(model.with_suffix(".new"), model.with_suffix(".bin"))


def both_copied_keeping_times(generated, model: Path):
    """Both files copied over in place with the old modification times put back (cp -p of an
    archive with fixed times): path, size and modification time of each file stay the same."""
    times = {ext: os.stat(model.with_suffix(ext)) for ext in (".xml", ".bin")}
    for ext, old in times.items():
        shutil.copyfile(generated / ("lru_5" + ext), model.with_suffix(ext))
        os.utime(model.with_suffix(ext), ns=(old.st_atime_ns, old.st_mtime_ns))


@pytest.mark.parametrize("replace", [weights_replaced, both_copied_keeping_times], ids=lambda f: f.__name__)
def test_the_next_process_runs_the_new_weights_whatever_the_compiled_model_cache_holds(replace, generated, tmp_path):
    model = tmp_path / "model.xml"
    model_copy(generated, 1, model)
    assert child(model, ["run"], tmp_path / "appdata") == [[2.0] * 4]
    assert list((tmp_path / "appdata" / "Quorvan" / "openvino_cache").iterdir()), "the cache was not used"
    replace(generated, model)
    assert child(model, ["run"], tmp_path / "appdata") == [[6.0] * 4]


def test_weights_cut_and_rewritten_in_place_leave_the_loaded_model_running(generated, tmp_path):
    model = tmp_path / "model.xml"
    model_copy(generated, 1, model)
    steps = ["runtime", "frame", "truncate", "frame", "frame", "restore", "frame", "truncate", "frame", "restore"]
    assert child(model, steps, tmp_path / "appdata") == [[2.0] * 4] * 5
