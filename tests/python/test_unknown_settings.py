"""A setting the system does not know is named: unknown keys of a model's parameters (a served
zoo's file, an in-process runtime's) and of qv.json are written to the error log once each, with
the nearest known key; an unknown post-processor type is named with the known ones, its outputs
passed on as before. What holds such keys still loads and runs."""

import json
import os
import subprocess
import sys
import threading

import Kestrum
import pelorin

from server_peers import dummy_model


def error_logs(app_data_dir):
    """The text of every error log of the session's modules (each process writes its own)."""
    return "\n".join(path.read_text(errors="replace")
                     for path in sorted((app_data_dir / "traces").glob("qv_log.Kestrum*.txt")))


class Gained:
    """How often each text was written to the error logs since it was made."""

    def __init__(self, app_data_dir):
        self.app_data_dir = app_data_dir
        self.before = error_logs(app_data_dir)

    def count(self, text):
        return error_logs(self.app_data_dir).count(text) - self.before.count(text)

    def __str__(self):
        return error_logs(self.app_data_dir)[-3000:]


class Results:
    def __init__(self):
        self.results = []
        self.done = threading.Event()

    def __call__(self, result, frame_info, context):
        self.results.append(result)
        self.done.set()


def one_frame(params):
    results = Results()
    runtime = Kestrum.AsyncRuntime(json.dumps(params), results)
    runtime.predict(b'{"x": 1}', "f")
    runtime.finish()
    return results.results


def test_unknown_keys_of_a_served_model_are_named_once_and_the_model_serves(tmp_path, app_data_dir):
    model = dummy_model(OutputPostprocesType="None", POST_PROCESS=[{"OutputConfThreshhold": 0.5}])
    (tmp_path / "typo.json").write_text(json.dumps(model))
    path = tmp_path / "typo.json"
    words = [
        "Unknown model parameter 'OutputPostprocesType' (did you mean 'OutputPostprocessType' in section "
        "'POST_PROCESS'?) of model 'typo' "
        "(%s): no parameter has that name, so it is ignored" % path,
        "Unknown model parameter 'OutputConfThreshhold' in section 'POST_PROCESS[ 0 ]' (did you mean "
        "'OutputConfThreshold'?) of model 'typo' (%s): no parameter has that name, so it is ignored" % path,
    ]
    gained = Gained(app_data_dir)
    with Kestrum.Server(0, str(tmp_path)) as server:
        server.start()
        url = "asio://127.0.0.1:%d" % server.port
        assert [m.name for m in pelorin.get_modelzoo_list(url)] == ["typo"]
        pelorin.zoo_manage(url, {"rescan": True})  # a second scan of the same file says nothing new
        with pelorin.AIModel(url, "typo") as model_client:
            assert model_client.predict(b'{"x": 1}') == {"x": 1}
    for text in words:
        assert gained.count(text) == 1, gained



def test_unknown_keys_of_a_streams_overrides_are_named_once_over_either_server(dummy_zoo, app_data_dir):
    """A client's config at a stream's opening, over TCP and over the WebSocket: before, its unknown
    keys passed in silence. (A misspelling of its own: each text is written once per process.)"""
    text = ("Unknown model parameter 'OutputConfThresold' in section 'POST_PROCESS[ 0 ]' (did you mean "
            "'OutputConfThreshold'?) of a client's overrides for model 'dummy': no parameter has that name, so "
            "it is ignored")
    gained = Gained(app_data_dir)
    params = pelorin.ModelParams(json.dumps({"POST_PROCESS": [{"OutputConfThresold": 0.5}]}))
    for protocol in ("", "http"):
        with Kestrum.Server(0, str(dummy_zoo), protocol, host="127.0.0.1") as server:
            server.start()
            url = "%s://127.0.0.1:%d" % ("http" if protocol else "asio", server.port)
            for _ in range(2):
                with pelorin.AIModel(url, "dummy", params) as model:
                    assert model.predict(b'{"x": 1}') == {"x": 1}
    assert gained.count(text) == 1, gained

def test_a_runtimes_unknown_keys_and_post_processor_type_are_named_and_it_runs(app_data_dir):
    params = dummy_model(MODEL_PARAMETERS=[{"ModelPath": "dummy.model", "ModelPth": "other.model"}])
    gained = Gained(app_data_dir)
    # Twice: each text is written once per process.
    assert one_frame(params) == [{"x": 1}]
    assert one_frame(params) == [{"x": 1}]
    # A type that names no post-processor passes the outputs on as they are, as before.
    for _ in range(2):
        post = Kestrum.Postprocess(Kestrum.ModelParams(json.dumps({"POST_PROCESS": [
            {"OutputPostprocessType": "Detecton"}]})))
        assert post is not None
    key = ("Unknown model parameter 'ModelPth' in section 'MODEL_PARAMETERS[ 0 ]' (did you mean 'ModelPath'?) of a "
           "runtime's model parameters: no parameter has that name, so it is ignored")
    assert gained.count(key) == 1, gained
    kind = "Unknown post-processor type 'Detecton' (parameter 'OutputPostprocessType'): the model's outputs are " \
           "passed on as they are (did you mean 'Detection'?); the known types: None, Classification,"
    assert gained.count(kind) == 1, gained


def test_unknown_keys_of_the_settings_file_are_named_once(tmp_path, app_data_dir):
    (tmp_path / "qv.json").write_text(json.dumps({"cache_memory_byte": 1 << 30, "cloud_ur": "http://127.0.0.1:9",
                                                  "zzz": 1, "base_path": str(tmp_path)}))
    # A cloud model's address is read from the settings, twice; the misspelt address leaves none.
    program = ("import json, Kestrum\n"
               "for _ in range(2):\n"
               "    runtime = Kestrum.AsyncRuntime(json.dumps({'CloudModelName': 'org/zoo/m'}), lambda *a: None)\n"
               "    try:\n"
               "        runtime.predict(b'1', 'f')\n"
               "    except RuntimeError as e:\n"
               "        assert 'cloud_url' in str(e), e\n")
    gained = Gained(app_data_dir)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    settings = tmp_path / "qv.json"
    for text in ["Settings file %s: unknown setting 'cache_memory_byte' is ignored (did you mean "
                 "'cache_memory_bytes'?)" % settings,
                 "Settings file %s: unknown setting 'cloud_ur' is ignored (did you mean 'cloud_url'?)" % settings,
                 "Settings file %s: unknown setting 'zzz' is ignored; the known settings: base_path, "
                 "cache_memory_bytes, cloud_url, zip_extract_limit_bytes, zip_extract_entries_max, "
                 "cloud_urls_allowed" % settings]:
        assert gained.count(text) == 1, gained
    assert gained.count("unknown setting 'base_path'") == 0
