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

from helpers import BIN_DIR, raises_exactly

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


# ---- the cache against other names, killed processes, limits and held locks ----

def cache_leftovers(app_data_dir):
    """What the cache holds beside models and their lock files: downloads in progress or left by
    a killed process, and folders renamed away to be removed."""
    cache = app_data_dir / "cloud_zoo_cache"
    return sorted("%s/%s" % (folder, p.name) for folder in ("__downloads", "__removing")
                  if (cache / folder).is_dir() for p in (cache / folder).iterdir())


def run_once(name):
    """One frame through an in-process runtime on the cloud model; raises what the fetch raises."""
    results = Results()
    runtime = Kestrum.AsyncRuntime(json.dumps({"CloudModelName": name}), results)
    runtime.predict(b'{"x": 1}', "f")
    runtime.finish()
    assert results.results == [{"x": 1}]


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def test_a_download_killed_midway_is_removed_by_the_next_download(cloud, app_data_dir):
    import subprocess
    import time

    padding = "".join("%08x" % (i * 2654435761 % 2**32) for i in range(40000))
    archive = dummy_archive("killed", "v1")
    archive["entries"].append({"name": "killed/padding.txt", "text": padding})
    cloud.script_set({"models": {"org/zoo/killed": {"checksum": "v1", "archive": archive},
                                 "org/zoo/next": {"checksum": "v1", "archive": dummy_archive("next", "v1")}},
                      "rules": [{"route": "download", "name": "org/zoo/killed", "slow_ms": 30000}]})
    cloud.server.handle_error = lambda request, address: None  # the killed child's connection breaks
    program = ("import json, Kestrum\n"
               "r = Kestrum.AsyncRuntime(json.dumps({'CloudModelName': 'org/zoo/killed'}), lambda *a: None)\n"
               "r.predict(b'1', 'f')\n")
    downloads = app_data_dir / "cloud_zoo_cache" / "__downloads"
    child = subprocess.Popen([sys.executable, "-c", program], env=child_env(), stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + WAIT_S
        while not any(p.stat().st_size > 0 for p in downloads.glob("*/*.zip")) and time.monotonic() < deadline:
            assert child.poll() is None
            time.sleep(0.01)
    finally:
        child.kill()
        child.wait(WAIT_S)
    left = cache_leftovers(app_data_dir)
    assert len(left) == 1 and left[0].startswith("__downloads/"), left
    # The next download's clean-up finds the folder's owner gone and removes it.
    run_once("org/zoo/next")
    assert cache_leftovers(app_data_dir) == []
    cloud.script_set({"models": {"org/zoo/killed": {"checksum": "v1", "archive": archive}}})
    run_once("org/zoo/killed")
    assert cache_leftovers(app_data_dir) == []


def test_the_names_a_client_asked_for_cost_the_cache_nothing_once_gone(cloud, app_data_dir):
    """Every name asked for makes a lock file; the clean-up of a download removes those whose model
    is absent and that no one holds, and keeps the lock files of installed models. Before, each
    name left its file for good (300 names, 300 files)."""
    cloud.script_set({"models": {name: {"checksum": "v1", "archive": dummy_archive(name.split("/")[2], "v1")}
                                 for name in ("org/zoo/locks_kept", "org/zoo/locks_next")}})
    run_once("org/zoo/locks_kept")
    cache = app_data_dir / "cloud_zoo_cache"
    for i in range(30):
        with pytest.raises(RuntimeError):
            run_once("org/zoo/locks_absent_%d" % i)
    run_once("org/zoo/locks_next")  # a download, whose clean-up runs beside it and ends before it returns
    # (The cache is the session's: other tests' models are there too.)
    assert list(cache.glob("*.org.zoo.locks_absent_*.lock")) == []
    assert len(list(cache.glob("*.org.zoo.locks_kept.lock"))) == len(list(cache.glob("*.org.zoo.locks_next.lock"))) == 1
    # The models whose lock files were kept still run, and an absent name asked for again works
    # as it did: refused, then served once the cloud has it.
    run_once("org/zoo/locks_kept")
    with pytest.raises(RuntimeError):
        run_once("org/zoo/locks_absent_0")
    cloud.script_set({"models": {"org/zoo/locks_absent_0": {"checksum": "v1",
                                                             "archive": dummy_archive("locks_absent_0", "v1")}}})
    run_once("org/zoo/locks_absent_0")
    assert cache_leftovers(app_data_dir) == []


def test_an_archive_past_a_limit_is_refused_naming_the_limit_and_its_setting(cloud, app_data_dir, tmp_path,
                                                                            monkeypatch):
    padding = "".join("%08x" % (i * 2654435761 % 2**32) for i in range(50000))
    prefix = "AI server model zoo: the archive of cloud model org/zoo/big%d from " + cloud.url + " "
    cases = [
        ({"zip_extract_limit_bytes": 1048576}, {"content_length": 68719476736},
         prefix + "announces 68719476736 bytes, past the limit of 1048576 bytes (setting zip_extract_limit_bytes "
                  "in qv.json): the download was refused"),
        ({"zip_extract_limit_bytes": 100000}, {"content_length": "omit"},
         prefix + "sent more than 100000 bytes, past the limit of 100000 bytes (setting zip_extract_limit_bytes "
                  "in qv.json): the download was stopped"),
        ({"zip_extract_entries_max": 2}, None, "': the archive holds more than 2 entries (setting "
                                               "zip_extract_entries_max)"),
    ]
    monkeypatch.chdir(tmp_path)
    for index, (settings, rule, text) in enumerate(cases):
        name = "org/zoo/big%d" % index
        archive = dummy_archive("big%d" % index, "v1")
        archive["entries"].append({"name": "big%d/padding.txt" % index, "text": padding})
        script = {"models": {name: {"checksum": "v1", "archive": archive}}}
        if rule:
            script["rules"] = [dict(rule, route="download")]
        cloud.script_set(script)
        (tmp_path / "qv.json").write_text(json.dumps(settings))
        before = len(routes(cloud))
        with pytest.raises(RuntimeError) as refused:
            run_once(name)
        assert (text % index if "%d" in text else text) in str(refused.value)
        assert routes(cloud)[before:] == ["download"]  # not tried again
        assert cache_leftovers(app_data_dir) == []
        assert not list((app_data_dir / "cloud_zoo_cache").glob("*.org.zoo.big%d" % index))


def test_names_that_once_shared_a_folder_answer_their_own_labels(cloud, app_data_dir, tmp_path):
    import http.client
    import urllib.parse

    def labelled(folder, labels):
        model = {"ConfigVersion": 11, "Checksum": folder + json.dumps(labels),
                 "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
                 "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}], "POST_PROCESS": [{"LabelsPath": "labels.json"}]}
        return {"checksum": model["Checksum"],
                "archive": {"entries": [{"name": "%s/%s.json" % (folder, folder), "text": json.dumps(model)},
                                        {"name": "%s/dummy.model" % folder, "text": "v1"},
                                        {"name": "%s/labels.json" % folder, "text": json.dumps(labels)}]}}

    models = {"team.a/zoo/det": {"0": "cat"}, "team/a.zoo/det": {"0": "dog"},
              "org/zoo/m": {"0": "sky"}, "org/zoo/m.lock": {"0": "sea"}}
    cloud.script_set({"models": {name: labelled(name.split("/")[2], labels) for name, labels in models.items()}})
    # The in-process runtimes hold each model's folder while they live.
    held = []
    for name in models:
        held.append(Kestrum.AsyncRuntime(json.dumps({"CloudModelName": name}), Results()))
        held[-1].predict(b"1", "f")
    (tmp_path / "zoo").mkdir()
    with Kestrum.Server(0, str(tmp_path / "zoo"), "http", host="127.0.0.1") as server:
        server.start()
        for name, labels in models.items():
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_S)
            connection.request("GET", "/v1/label_dictionary/" + urllib.parse.quote(name, safe=""))
            reply = connection.getresponse()
            assert (reply.status, json.loads(reply.read())) == (200, labels), name
            connection.close()
    for runtime in held:
        runtime.finish()
    assert routes(cloud).count("download") == len(models)


def labelled_model(folder, checksum, labels):
    """A DUMMY model of the cloud whose labels file tells its versions apart."""
    model = {"ConfigVersion": 11, "Checksum": checksum,
             "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
             "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}], "POST_PROCESS": [{"LabelsPath": "labels.json"}]}
    return {"checksum": checksum,
            "archive": {"entries": [{"name": "%s/%s.json" % (folder, folder), "text": json.dumps(model)},
                                    {"name": "%s/dummy.model" % folder, "text": checksum},
                                    {"name": "%s/labels.json" % folder, "text": json.dumps(labels)}]}}


def test_a_new_version_serves_new_streams_while_the_old_serves_its_user_until_it_ends(cloud, app_data_dir,
                                                                                      tmp_path):
    """Before, a stream that held the model kept every new stream on the old copy: the new one was
    downloaded for each and thrown away."""
    import gc
    import http.client
    import time
    import urllib.parse

    name = "org/zoo/py_versions"
    cache = app_data_dir / "cloud_zoo_cache"

    def folders():
        return sorted(p.name for p in cache.glob("*.org.zoo.py_versions*") if p.is_dir())

    def runtime_run(runtime, run):
        results = Results()
        runtime.set_callback(results)
        runtime.predict(json.dumps({"run": run}).encode(), "f")
        with results._changed:
            assert results._changed.wait_for(lambda: results.results, WAIT_S)
        assert results.results == [{"run": run}]

    cloud.script_set({"models": {name: labelled_model("py_versions", "v1", {"0": "v1"})}})
    first = Kestrum.AsyncRuntime(json.dumps({"CloudModelName": name}), Results(), update_if_newer=True)
    runtime_run(first, 1)
    cloud.script_set({"models": {name: labelled_model("py_versions", "v2", {"0": "v2"})}})
    (tmp_path / "zoo").mkdir()
    # (Over HTTP from this thread: the cloud stand-in's threads need the interpreter meanwhile.)
    with Kestrum.Server(0, str(tmp_path / "zoo"), "http", host="127.0.0.1") as server:
        server.start()

        def labels():
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT_S)
            connection.request("GET", "/v1/label_dictionary/" + urllib.parse.quote(name, safe=""))
            reply = connection.getresponse()
            status, body = reply.status, reply.read()
            connection.close()
            assert status == 200, body
            return json.loads(body)

        # A server's request checks the model: the new version is fetched once and served from then on.
        assert labels() == {"0": "v2"}
        second = Kestrum.AsyncRuntime(json.dumps({"CloudModelName": name}), Results(), update_if_newer=True)
        runtime_run(second, 2)
        assert labels() == {"0": "v2"}
        assert routes(cloud).count("download") == 2
        # The first stream runs on in the old version's folder, which stays while it lives.
        runtime_run(first, 3)
        assert len(folders()) == 2, folders()
        first.finish()
        del first
        gc.collect()
        deadline = time.monotonic() + WAIT_S
        while len(folders()) != 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        (kept,) = folders()
        assert json.loads((cache / kept / "labels.json").read_text()) == {"0": "v2"}
        runtime_run(second, 4)
        second.finish()
        assert labels() == {"0": "v2"}
    assert routes(cloud).count("download") == 2
    assert cache_leftovers(app_data_dir) == []


@pytest.mark.serial  # it asserts how long stop() takes
@pytest.mark.parametrize("protocol", ["asio", "http"])
def test_stop_keeps_its_second_while_another_process_holds_a_cloud_models_lock(cloud, app_data_dir, tmp_path,
                                                                            protocol):
    import subprocess
    import time

    name = "org/zoo/held_" + protocol
    cloud.script_set({"models": {name: {"checksum": "v1", "archive": dummy_archive("held_" + protocol, "v1")}}})
    run_once(name)
    (lock_file,) = (app_data_dir / "cloud_zoo_cache").glob("*.org.zoo.held_%s.lock" % protocol)
    holder = subprocess.Popen([sys.executable, "-c", "import fcntl, sys, time\n"
                               "f = open(sys.argv[1], 'a')\n"
                               "fcntl.flock(f, fcntl.LOCK_EX)\n"
                               "print('held', flush=True)\n"
                               "time.sleep(60)\n", str(lock_file)], stdout=subprocess.PIPE, text=True)
    client = None
    try:
        assert holder.stdout.readline() == "held\n"
        (tmp_path / "zoo").mkdir()
        server = Kestrum.Server(0, str(tmp_path / "zoo"), protocol, host="127.0.0.1")
        server.start()
        url = "%s://127.0.0.1:%d" % (protocol, server.port)
        client = subprocess.Popen([sys.executable, "-c", "import pelorin, sys\n"
                                   "pelorin.AIModelAsync(sys.argv[1], sys.argv[2]).label_dictionary()\n", url, name],
                                  env=child_env(), stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_S
        while not server.accounting()["process"]["connections_by_peer"] and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.3)  # the request meets the held lock
        started = time.monotonic()
        server.stop()
        assert time.monotonic() - started < 2.0
        assert client.wait(WAIT_S) != 0  # refused, not served
    finally:
        holder.kill()
        holder.wait(WAIT_S)
        if client and client.poll() is None:
            client.kill()
            client.wait(WAIT_S)
