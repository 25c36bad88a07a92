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

from helpers import BIN_DIR

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"

pytestmark = pytest.mark.usefixtures("openvino_plugin")

# argv: model path, then a list of steps; prints the result of every "run" and "frame" step as a
# list of the output's values, or the frame's error text. Steps: ["run"]: one frame of ones through
# a fresh AsyncRuntime, ["runtime"]: make the runtime that later "frame" steps use, ["streams"]: the
# same with a device option (the same agent, another compiled model), ["frame"]: one frame through
# it, ["truncate"] and ["restore"]: the weights cut to nothing in place and written back in place,
# ["rewrite"]: the weights overwritten in place, without a truncation, by the bytes of the file
# beside them named as they are with ".next" added, ["fill"]: a file of 1 GiB (sparse) and of an
# old time put into the compiled-model cache folder, as "old.blob".
PROGRAM = textwrap.dedent("""
    import json, os, queue, sys
    import numpy as np
    import Kestrum
    model, steps = sys.argv[1], json.loads(sys.argv[2])
    def config(device):
        return json.dumps({"ConfigVersion": 13,
                           "DEVICE": [dict(device, DeviceType="CPU", RuntimeAgent="OPENVINO")],
                           "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_FLT", "InputShape": [1, 4]}],
                           "MODEL_PARAMETERS": [{"ModelPath": model}],
                           "POST_PROCESS": [{"OutputPostprocessType": "None"}]})
    cfg = config({})
    weights = model[:-len(".xml")] + ".bin"
    kept = open(weights, "rb").read()
    out, runtime, results = [], None, queue.Queue()
    def frame(rt):
        rt.predict(np.ones([1, 4], np.float32), "frame")
        result = results.get(timeout=60)
        error = Kestrum.check_error(result)
        out.append(error if error else np.asarray(result[0]["data"]).ravel().tolist())
    for step in steps:
        if step == "run":
            with Kestrum.AsyncRuntime(cfg, lambda r, info, ctx: results.put(r)) as rt:
                frame(rt)
        elif step == "runtime":
            runtime = Kestrum.AsyncRuntime(cfg, lambda r, info, ctx: results.put(r))
        elif step == "streams":
            runtime = Kestrum.AsyncRuntime(config({"ExtraDeviceParams": {"OPENVINO_NUM_STREAMS": 1}}),
                                           lambda r, info, ctx: results.put(r))
        elif step == "frame":
            frame(runtime)
        elif step == "truncate":
            open(weights, "wb").close()
        elif step == "restore":
            with open(weights, "wb") as f:
                f.write(kept)
        elif step == "fill":
            old = os.path.join(os.environ["APPDATA"], "Quorvan", "openvino_cache", "old.blob")
            with open(old, "wb") as f:
                f.truncate(1 << 30)
            os.utime(old, (946684800, 946684800))
        elif step == "rewrite":
            with open(weights, "r+b") as f:
                f.write(open(weights + ".next", "rb").read())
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


def test_weights_rewritten_in_place_before_a_compile_of_the_taken_model_fail_the_frame_in_words(generated, tmp_path):
    """A deploy that copies new weights over the old file in place after the agent took the model:
    a runtime with another device option (the same agent, so the same files taken, but a model of
    its own to compile) never compiles what the file holds now, nor a mix of both versions: its
    frame fails naming the file, and the words say what serves the new file (a runtime made now in
    the process, as that one, has the same agent)."""
    model = tmp_path / "model.xml"
    model_copy(generated, 1, model)
    shutil.copyfile(generated / "lru_5.bin", str(model.with_suffix(".bin")) + ".next")
    seen = child(model, ["runtime", "frame", "rewrite", "streams", "frame"], tmp_path / "appdata")
    assert len(seen) == 2 and seen[0] == [2.0] * 4 and isinstance(seen[1], str), seen
    assert ("OpenVINO Model Context Manager: the model file '%s' changed after this runtime took it, so this device "
            "cannot compile the runtime's model: a runtime made after a rescan of the zoo, or in a new process, "
            "compiles the new file"
            % model.with_suffix(".bin")) in seen[1], seen


def test_the_compiled_model_cache_keeps_its_bound_as_models_are_compiled(generated, tmp_path):
    """The compiled-model cache folder stays within its 1 GiB as a running process compiles models
    into it, not only at the plug-in's start: once the folder holds more, the next model compiled
    trims it, the oldest file first, and the compiled model stays."""
    model = tmp_path / "model.xml"
    model_copy(generated, 1, model)
    cache = tmp_path / "appdata" / "Quorvan" / "openvino_cache"
    assert child(model, ["runtime", "frame", "fill", "streams", "frame"], tmp_path / "appdata") == [[2.0] * 4] * 2
    assert not (cache / "old.blob").exists()
    assert list(cache.glob("*.blob")), list(cache.iterdir())


# argv: zoo folder, folder of the new files. Serves the zoo, asks each model once through the
# server and once through a new AsyncRuntime of the same process, puts the new files in place
# atomically (written beside, renamed over), rescans, and asks again; prints both rounds.
RESCAN = textwrap.dedent("""
    import json, os, queue, shutil, sys
    import numpy as np
    import Kestrum, pelorin
    zoo, new = sys.argv[1], sys.argv[2]
    frames = {"ov": np.ones([1, 4], np.float32), "onnx": np.ones([1, 4], np.float32),
              "hailo": np.full([1, 2, 2, 3], 7, np.uint8)}
    def seen(result):
        assert Kestrum.check_error(result) == "", result
        return [[r["shape"], sorted(set(np.asarray(r["data"]).ravel().tolist()))] for r in result]
    def local(name):
        params = json.load(open(os.path.join(zoo, name + ".json")))
        model = params["MODEL_PARAMETERS"][0]
        model["ModelPath"] = os.path.join(zoo, model["ModelPath"])
        results = queue.Queue()
        with Kestrum.AsyncRuntime(json.dumps(params), lambda r, info, ctx: results.put(r)) as runtime:
            runtime.predict(frames[name], "frame")
        return seen(results.get(timeout=60))
    def round(url):
        out = {}
        for name in frames:
            with pelorin.AIModel(url, name) as model:
                out[name] = [seen(model.predict(frames[name])), local(name)]
        return out
    with Kestrum.Server(0, zoo) as server:
        server.start()
        url = "asio://127.0.0.1:%d" % server.port
        before = round(url)
        for file in sorted(os.listdir(new)):
            shutil.copyfile(os.path.join(new, file), os.path.join(zoo, file + ".new"))
            os.replace(os.path.join(zoo, file + ".new"), os.path.join(zoo, file))
        pelorin.zoo_manage(url, {"rescan": True})
        after = round(url)
    print(json.dumps({"before": before, "after": after}))
""")


def hailo_model(folder: Path, classes: int):
    """A model of the accelerator runtime's stand-in (Brivane's devices in these tests): its
    output "classes" has `classes` values, each the frame's."""
    (folder / "hailo.hef").write_bytes(b"HEF %d" % classes)
    (folder / "hailo.hef.json").write_text(json.dumps({
        "async_queue_size": 1, "delay_ms": 1,
        "inputs": [{"name": "in", "type": "UINT8", "order": "NHWC", "shape": [2, 2, 3]}],
        "outputs": [{"name": "classes", "type": "UINT8", "order": "NC", "shape": [1, 1, classes]}]}))


def onnx_external(folder: Path, k: int):
    """An ONNX model "onnx.onnx" (input f32 [1,4], output x + k) whose constant lies in the external
    data file "onnx.data" beside it."""
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    graph = helper.make_graph([helper.make_node("Add", ["input", "k"], ["shifted"])], "external",
                              [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 4])],
                              [helper.make_tensor_value_info("shifted", TensorProto.FLOAT, [1, 4])],
                              [numpy_helper.from_array(np.full([1, 4], k, np.float32), "k")])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)
    onnx.save_model(model, str(folder / "onnx.onnx"), save_as_external_data=True, all_tensors_to_one_file=True,
                    location="onnx.data", size_threshold=0)


def test_a_rescan_serves_the_new_files_on_both_plugins_and_so_does_a_new_runtime(generated, tmp_path):
    brivane = sorted(BIN_DIR.glob("Brivane--*.qvp"))
    if not brivane:
        pytest.skip("the Hailo plug-in was not built")
    zoo, new = tmp_path / "zoo", tmp_path / "new"
    zoo.mkdir()
    new.mkdir()
    model_copy(generated, 1, zoo / "ov.xml")
    model_copy(generated, 5, new / "ov.xml")
    hailo_model(zoo, 8)
    hailo_model(new, 4)
    # Of the ONNX model only its external data is new.
    onnx_external(zoo, 1)
    onnx_external(new, 5)
    (new / "onnx.onnx").unlink()
    (zoo / "ov.json").write_text(json.dumps({
        "ConfigVersion": 13, "Checksum": "c1", "DEVICE": [{"DeviceType": "CPU", "RuntimeAgent": "OPENVINO"}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_FLT", "InputShape": [1, 4]}],
        "MODEL_PARAMETERS": [{"ModelPath": "ov.xml"}], "POST_PROCESS": [{"OutputPostprocessType": "None"}]}))
    (zoo / "onnx.json").write_text(json.dumps({
        "ConfigVersion": 13, "Checksum": "c3", "DEVICE": [{"DeviceType": "CPU", "RuntimeAgent": "OPENVINO"}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_FLT", "InputShape": [1, 4]}],
        "MODEL_PARAMETERS": [{"ModelPath": "onnx.onnx"}], "POST_PROCESS": [{"OutputPostprocessType": "None"}]}))
    (zoo / "hailo.json").write_text(json.dumps({
        "ConfigVersion": 11, "Checksum": "c2", "DEVICE": [{"RuntimeAgent": "HAILORT", "DeviceType": "HAILO8"}],
        "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_UINT8", "InputQuantEn": True,
                         "InputShape": [1, 2, 2, 3]}],
        "MODEL_PARAMETERS": [{"ModelPath": "hailo.hef"}]}))
    devices = tmp_path / "devices.json"
    devices.write_text(json.dumps({"devices": [{"id": "0000:01:00.0", "architecture": "HAILO8", "board_name": "B",
                                                "serial_number": "SN", "part_number": "PN", "product_name": "P",
                                                "firmware": [4, 20, 0]}]}))
    env = dict(os.environ, APPDATA=str(tmp_path / "appdata"), QV_HAILO_STANDIN_DEVICES=str(devices),
               PYTHONPATH=os.pathsep.join([str(BIN_DIR), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", RESCAN, str(zoo), str(new)], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    rounds = json.loads(done.stdout.strip().splitlines()[-1])
    old = {"ov": [[[1, 4], [2.0]]], "onnx": [[[1, 4], [2.0]]], "hailo": [[[1, 1, 1, 8], [7]]]}
    new_seen = {"ov": [[[1, 4], [6.0]]], "onnx": [[[1, 4], [6.0]]], "hailo": [[[1, 1, 1, 4], [7]]]}
    assert rounds["before"] == {name: [seen, seen] for name, seen in old.items()}
    assert rounds["after"] == {name: [seen, seen] for name, seen in new_seen.items()}


# argv: model path. One frame of ones through the wide model; prints the sum of its output and the
# process's peak resident size in KiB.
PEAK = textwrap.dedent("""
    import json, queue, sys
    import numpy as np
    import Kestrum
    cfg = json.dumps({"ConfigVersion": 13, "DEVICE": [{"DeviceType": "CPU", "RuntimeAgent": "OPENVINO"}],
                      "PRE_PROCESS": [{"InputType": "Tensor", "InputRawDataType": "QV_FLT", "InputShape": [1, 4096]}],
                      "MODEL_PARAMETERS": [{"ModelPath": sys.argv[1]}],
                      "POST_PROCESS": [{"OutputPostprocessType": "None"}]})
    results = queue.Queue()
    with Kestrum.AsyncRuntime(cfg, lambda r, info, ctx: results.put(r)) as rt:
        rt.predict(np.ones([1, 4096], np.float32), "frame")
        result = results.get(timeout=120)
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    print(json.dumps([float(np.sum(result[0]["data"])), peak]))
""")


def test_a_load_from_the_compiled_model_cache_peaks_no_higher_than_a_compilation(tmp_path):
    # Both in children of their own, one after the other with one cache folder: the first compiles
    # and fills the cache, the second loads from it. The warm load used to hold the model's weights
    # read, the cached blob read and the imported constants at once: 0.7 x the weights above the
    # compilation's peak. A tolerance of a quarter of the weights keeps allocator noise out.
    subprocess.run([sys.executable, str(FIXTURES / "qv_model_generate.py"), str(tmp_path), "wide.xml"],
                   check=True, capture_output=True, timeout=300)
    weights_kib = (tmp_path / "wide.bin").stat().st_size // 1024
    env = dict(os.environ, APPDATA=str(tmp_path / "appdata"),
               PYTHONPATH=os.pathsep.join([str(BIN_DIR), os.environ.get("PYTHONPATH", "")]))
    runs = []
    for _ in ("cold", "warm"):
        done = subprocess.run([sys.executable, "-c", PEAK, str(tmp_path / "wide.xml")], env=env, capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-3000:]
        runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
    (cold_sum, cold_peak), (warm_sum, warm_peak) = runs
    assert warm_sum == cold_sum
    assert list((tmp_path / "appdata" / "Quorvan" / "openvino_cache").iterdir()), "the cache was not used"
    assert warm_peak <= cold_peak + weights_kib // 4, (cold_peak, warm_peak, weights_kib)


def test_a_damaged_or_foreign_compiled_blob_is_compiled_again_not_run(generated, tmp_path):
    """A blob in the compiled-model cache folder that lost its end (a machine that stopped before its
    data reached the disk), that was zeroed, or that is another model's blob put under its name, is
    refused before it is read: the load compiles the model again, runs what its files say, and puts
    a whole blob in its place."""
    cache = tmp_path / "appdata" / "Quorvan" / "openvino_cache"
    model, other = tmp_path / "model.xml", tmp_path / "other.xml"
    model_copy(generated, 1, model)
    model_copy(generated, 5, other)
    assert child(model, ["run"], tmp_path / "appdata") == [[2.0] * 4]
    (blob,) = cache.glob("qv-*.blob")
    assert child(other, ["run"], tmp_path / "appdata") == [[6.0] * 4]
    (foreign,) = set(cache.glob("qv-*.blob")) - {blob}
    whole, other_blob = blob.read_bytes(), foreign.read_bytes()
    # An empty blob crashed the load (SIGSEGV), another model's ran in its stead, one cut short ran
    # as it was and was kept.
    damages = {"empty": b"", "another model's": other_blob, "short of its last byte": whole[:-1],
               "cut to half": whole[: len(whole) // 2], "zeroed": bytes(len(whole))}
    for what, damaged in damages.items():
        blob.write_bytes(damaged)
        assert child(model, ["run"], tmp_path / "appdata") == [[2.0] * 4], what
        assert blob.read_bytes() != damaged, what
        assert child(model, ["run"], tmp_path / "appdata") == [[2.0] * 4], what
