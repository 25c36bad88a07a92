"""pelorin.AIModel and pelorin.AIModelAsync against real Kestrum task servers (TCP and HTTP) on
loopback, on DUMMY models: the result of a frame is its bytes read as JSON (one per input), and
the DUMMY device's Simulate* parameters make it slow, silent or failing."""

import json
import queue
import sys
import threading
import time
import weakref

import numpy as np
import pytest

import Kestrum
import pelorin

from helpers import raises_exactly, text_matches
from pelorin_stand_ins import child_run
from server_peers import PROTOCOLS, WAIT_S

NO_SESSION = "No active model session"
NOT_BYTES = "pybytes2Vector: input argument should be bytes array or memoryview"
A_PROMPT = ("pybytes2Vector: input {index} is a str of 4 characters: a text prompt is given as bytes, for example "
            "text.encode()")
BIG_ENDIAN = ("[ERROR]Incorrect value of parameter\npybytes2Vector: input buffer holds big-endian numbers (format "
              "'{name}'), which would be read as this machine's little-endian ones; convert it first, for example "
              "with array.astype(array.dtype.newbyteorder('='))\nqv_python_conversions.cpp: {line} "
              "[QV::checkNativeByteOrder]\n")
NOT_CONTIGUOUS = ("[ERROR]Incorrect value of parameter\npybytes2Vector: input buffer must be C-contiguous; use "
                  "numpy.ascontiguousarray() to convert it first\n"
                  "qv_python_conversions.cpp: {line} [QV::checkCContiguous]\n")
# The DUMMY model's error result for a frame that is not JSON, the JSON library's words inside.
NOT_JSON = ("[ERROR]Parsing error\n{text}\nqv_pipeline_processor_dummy.cpp: {line} "
            "[QV::CorePipelineProcessorDummy::resultMake]\nWhen running model 'dummy'")
NO_CALLBACK = "[ERROR]Incorrect API usage\ndataSend: observation callback is not installed\n"
NO_CALLBACK_SITE = {"asio": "qv_client_asio.cpp: {line} [QV::ClientAsio::dataSend]\n",
                    "http": "qv_client_http_stream.cpp: {line} [QV::ClientHttp::dataSend]\n"}
NOT_IN_ZOO = ("[ERROR]Incorrect value of parameter\nAI server model zoo: Cannot find the model in the model zoo with "
              "name = missing; the zoo serves 3 models: dummy, dummy2, labelled\n"
              "qv_model_zoo_local.cpp: {line} [QV::ModelZooLocal::modelInfoGet]\n")


def protocol_of(url):
    return url.split("://", 1)[0]


def http_wait_timed_out(url):
    """The HTTP client's text of a frame whose result did not come within 300 ms."""
    return ("[CRITICAL]Timeout detected\nTimeout 300 ms waiting for inference completion on AI server '%s' "
            "(current queue size is 1)\nqv_client_http_stream.cpp: {line} [QV::ClientHttp::waitFor]\n" % url)


@pytest.fixture(scope="module", params=PROTOCOLS)
def url(request, zoo_dir):
    """The URL of a real server of each protocol on an ephemeral loopback port."""
    srv = Kestrum.Server(0, str(zoo_dir), "" if request.param == "asio" else request.param)
    srv.start()
    yield "%s://127.0.0.1:%d" % (request.param, srv.port)
    srv.stop()


def device_params(**device):
    """Model parameters overriding the DUMMY device's entries."""
    return pelorin.ModelParams(json.dumps({"DEVICE": [device]}))


def frame(value):
    return json.dumps(value).encode()


class Collector:
    """A result callback that keeps (result, info) pairs and lets a test wait for a count."""

    def __init__(self):
        self.results = []
        self.arrived = threading.Condition()

    def __call__(self, result, info):
        with self.arrived:
            self.results.append((result, info))
            self.arrived.notify_all()

    def wait_for(self, count):
        with self.arrived:
            assert self.arrived.wait_for(lambda: len(self.results) >= count, WAIT_S), self.results
        return self.results


# ---- AIModel ----

def test_predict_one_frame_and_reuse_the_session(url):
    with pelorin.AIModel(url, "dummy") as model:
        for i in range(3):
            assert model.predict(frame({"frame": i})) == {"frame": i}


@pytest.mark.parametrize("make", [
    bytes, bytearray, memoryview,
    lambda data: np.frombuffer(data, np.uint8).copy(),
    lambda data: np.frombuffer(data + b" " * (-len(data) % 4), np.int32).copy(),
], ids=["bytes", "bytearray", "memoryview", "numpy", "numpy-int32"])
def test_predict_takes_the_raw_bytes_of_any_buffer(url, make):
    model = pelorin.AIModel(url, "dummy")
    assert model.predict(make(frame({"k": [1, 2]}))) == {"k": [1, 2]}


@pytest.mark.parametrize("frames", [
    lambda: [frame({"a": 1}), frame({"b": 2})],
    lambda: (bytearray(frame({"a": 1})), memoryview(frame({"b": 2}))),
], ids=["list", "tuple"])
def test_predict_list_is_one_frame_per_input(url, frames):
    assert pelorin.AIModel(url, "dummy2").predict(frames()) == [{"a": 1}, {"b": 2}]


@pytest.mark.parametrize("value, text", [
    ("text", A_PROMPT.replace("{index}", "0")),
    ([frame(1), "text"], A_PROMPT.replace("{index}", "1")),
    (5, NOT_BYTES),
    (np.arange(4, dtype=">f4"), BIG_ENDIAN),
    ([frame(1), np.arange(4, dtype=">i2")], BIG_ENDIAN),
    (np.arange(12, dtype=np.uint8).reshape(3, 4).T, NOT_CONTIGUOUS),
    (np.arange(8, dtype=np.uint8)[::-1], NOT_CONTIGUOUS),
])
def test_predict_refuses_what_is_not_a_contiguous_buffer_of_native_numbers(url, value, text):
    model = pelorin.AIModel(url, "dummy")
    with raises_exactly(RuntimeError, text):
        model.predict(value)
    assert model.predict(frame(7)) == 7


def test_model_parameters_are_sent_and_copied(url):
    params = device_params(SimulateParams=True, SimulateTime_ms=1)
    model = pelorin.AIModel(url, "dummy", params)
    params.SimulateParams = False
    assert model.predict(frame(1))["DEVICE"][0]["SimulateTime_ms"] == 1


def test_error_result_is_raised_with_the_servers_message_and_the_session_renewed(url):
    model = pelorin.AIModel(url, "dummy")
    with raises_exactly(RuntimeError, NOT_JSON):
        model.predict(b"not json")
    assert model.predict(frame({"after": True})) == {"after": True}


def test_unknown_model_is_an_error_at_each_predict(url):
    model = pelorin.AIModel(url, "missing")
    for _ in range(2):
        with raises_exactly(RuntimeError, {
            "asio": NOT_IN_ZOO,
            "http": "[ERROR]Operation failed\nError configuring model missing on AI server %s: " % url + NOT_IN_ZOO
                    + "\nqv_json_helpers.cpp: {line} [QV::JsonHelper::errorCheck]\n",
        }[protocol_of(url)]):
            model.predict(frame(1))


def test_timed_out_predict_never_hands_its_late_reply_to_the_next(url):
    # The server answers each frame after 1 s; the client gives up after 0.3 s. Once the first
    # reply has surely arrived, a second predict must not return it as its own: on a fresh stream
    # it times out as the first did (a stream kept would hand "first" over at once).
    model = pelorin.AIModel(url, "dummy", device_params(SimulateTime_ms=1000), inference_timeout_ms=300)
    timed_out = {
        "asio": "[ERROR]Operation failed\nTimeout reading packet header from socket 127.0.0.1\n"
                "qv_socket.cpp: {line} [QV::main_protocol::read_async]\n",
        "http": http_wait_timed_out(url),
    }[protocol_of(url)]
    began = time.monotonic()
    with raises_exactly(RuntimeError, timed_out):
        model.predict(frame("first"))
    assert time.monotonic() - began < WAIT_S
    time.sleep(1.2)
    with raises_exactly(RuntimeError, timed_out):
        model.predict(frame("second"))


def test_time_outs_are_unsigned():
    for keywords in ({"connection_timeout_ms": -1}, {"inference_timeout_ms": -1}):
        with pytest.raises(TypeError):
            pelorin.AIModel("asio://127.0.0.1:1", "dummy", **keywords)
        with pytest.raises(TypeError):
            pelorin.AIModelAsync("asio://127.0.0.1:1", "dummy", **keywords)


def test_exception_in_a_with_block_propagates(url):
    with pytest.raises(KeyError):
        with pelorin.AIModel(url, "dummy") as model:
            assert model.predict(frame(1)) == 1
            raise KeyError("mine")


# ---- AIModelAsync ----

def test_stream_results_arrive_in_order_with_their_info(url):
    collector = Collector()
    model = pelorin.AIModelAsync(url, "dummy", frame_queue_depth=4)
    model.observe_output_stream(collector)
    with model as same:
        assert same is model
        for i in range(40):
            model.predict(frame({"i": i}), "info %d" % i)
    assert collector.results == [({"i": i}, "info %d" % i) for i in range(40)]


def test_two_input_stream_and_empty_results(url):
    collector = Collector()
    with pelorin.AIModelAsync(url, "dummy2") as model:
        model.stop_run()
        model.observe_output_stream(collector)
        model.start_run()
        model.predict([frame({"a": 1}), frame({"b": 2})])
        model.stop_run()
    with pelorin.AIModelAsync(url, "dummy") as model:
        model.stop_run()
        model.observe_output_stream(collector)
        model.start_run()
        for empty in (b"null", b"{}", b"[]"):
            model.predict(empty)
    assert collector.results == [([{"a": 1}, {"b": 2}], ""), ([], ""), ([], ""), ([], "")]


def test_frames_go_out_as_their_buffers_held_them_during_the_call(url):
    """The server must see what each buffer held when predict was called, however the caller
    reuses or drops the buffer afterwards.
    Frames of 300 KB outgrow the socket buffers, so the sending is spread over many writes."""
    pad = "x" * (300 << 10)
    reused = bytearray(frame({"i": "%04d" % 0, "pad": pad}))

    def frames(i):
        reused[:] = frame({"i": "%04d" % i, "pad": pad})
        return [reused, np.frombuffer(frame({"j": i, "pad": pad}), np.uint8).copy()]

    def seen(result):
        return [result[0]["i"], result[1]["j"], len(result[0]["pad"]) + len(result[1]["pad"])]

    expected = [["%04d" % i, i, 2 * len(pad)] for i in range(12)]
    collector = Collector()
    model = pelorin.AIModelAsync(url, "dummy2", frame_queue_depth=3)
    model.observe_output_stream(collector)
    with model:
        for i in range(12):
            model.predict(frames(i), str(i))
            reused[:] = b"!" * len(reused)  # sent after this, the frame would be no JSON at all
    assert [seen(result) + [int(info)] for result, info in collector.results] == [
        e + [i] for i, e in enumerate(expected)]
    model = pelorin.AIModel(url, "dummy2")
    for i in range(3):
        assert seen(model.predict(frames(i))) == expected[i]
        reused[:] = b"!" * len(reused)


def test_a_streams_callbacks_share_one_thread_state_that_ends_with_the_thread(url):
    """The thread that delivers results keeps one interpreter state from result to result (what
    a callback keeps in a threading.local is there at the next result), and lets it go when the
    stream's thread ends (what the local held is freed)."""
    class Held:
        pass

    local = threading.local()
    counts, held = [], []

    def callback(result, info):
        local.count = getattr(local, "count", 0) + 1
        counts.append(local.count)
        if not held:
            local.held = Held()
            held.append(weakref.ref(local.held))

    model = pelorin.AIModelAsync(url, "dummy", frame_queue_depth=2)
    model.observe_output_stream(callback)
    with model:
        for i in range(6):
            model.predict(frame(i))
    assert counts == [1, 2, 3, 4, 5, 6]
    deadline = time.monotonic() + WAIT_S
    while held[0]() is not None and time.monotonic() < deadline:
        time.sleep(0.01)
    assert held[0]() is None


def test_operations_that_need_a_session(url):
    model = pelorin.AIModelAsync(url, "dummy")
    model.stop_run()
    model.stop_run(True)
    for call in (lambda: model.predict(frame(1)), model.get_outstanding_results_count):
        with raises_exactly(RuntimeError, NO_SESSION):
            call()


def test_predict_without_a_callback_is_refused_by_the_client(url):
    model = pelorin.AIModelAsync(url, "dummy")
    model.start_run()
    with raises_exactly(RuntimeError, NO_CALLBACK + NO_CALLBACK_SITE[protocol_of(url)]):
        model.predict(frame(1))
    model.stop_run()


def test_stream_error_is_stored_raised_by_stop_run_and_drops_the_session(url):
    collector = Collector()
    model = pelorin.AIModelAsync(url, "dummy", frame_queue_depth=1)
    model.observe_output_stream(collector)
    model.start_run()
    model.predict(frame(0))
    model.predict(b"not json")
    error = collector.wait_for(2)[1][0]
    assert isinstance(error, dict) and error["success"] is False and error["msg"]
    model.predict(frame(2))  # dropped without a word
    assert text_matches(error["msg"], NOT_JSON)
    with raises_exactly(RuntimeError, NOT_JSON):
        model.stop_run()
    with raises_exactly(RuntimeError, NO_SESSION):
        model.get_outstanding_results_count()
    model.start_run()
    model.predict(frame(3))
    model.stop_run()
    assert [result for result, _ in collector.results][:1] == [0]
    assert collector.results[-1] == (3, "")


def test_stream_error_is_raised_at_the_end_of_a_with_block(url):
    collector = Collector()
    model = pelorin.AIModelAsync(url, "dummy")
    model.observe_output_stream(collector)
    with raises_exactly(RuntimeError, NOT_JSON):
        with model:
            model.predict(b"not json")
    with raises_exactly(RuntimeError, NO_SESSION):
        model.get_outstanding_results_count()
    # An exception of the block itself goes on in place of the stream error.
    with pytest.raises(KeyError):
        with model:
            model.predict(b"not json")
            collector.wait_for(2)
            raise KeyError("mine")


def test_callback_exception_goes_to_the_unraisable_hook_and_the_stream_goes_on(url, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append((info.exc_type, str(info.exc_value))))
    seen = []

    def callback(result, info):
        seen.append(result)
        if result == 1:
            raise ValueError("callback failed on 1")

    model = pelorin.AIModelAsync(url, "dummy")
    model.observe_output_stream(callback)
    with model:
        for i in range(4):
            model.predict(frame(i))
    assert seen == [0, 1, 2, 3]
    assert reported == [(ValueError, "callback failed on 1")]


def test_abort_returns_at_once_and_a_later_stop_waits(url):
    collector = Collector()
    model = pelorin.AIModelAsync(url, "dummy", device_params(SimulateTime_ms=700))
    model.observe_output_stream(collector)
    model.start_run()
    for i in range(3):
        model.predict(frame(i))
    began = time.monotonic()
    model.stop_run(abort=True)
    assert time.monotonic() - began < 0.7
    assert model.get_outstanding_results_count() > 0
    model.stop_run()
    assert model.get_outstanding_results_count() == 0
    assert [result for result, _ in collector.results] == [0, 1, 2]


def test_stream_time_out_is_stored_and_raised(url):
    model = pelorin.AIModelAsync(url, "dummy", device_params(SimulateAbort=True), inference_timeout_ms=300)
    model.observe_output_stream(Collector())
    model.start_run()
    model.predict(frame(1))
    began = time.monotonic()
    with raises_exactly(RuntimeError, {
        "asio": "[CRITICAL]Timeout detected\nTimeout 300 ms waiting for response from AI server '%s'\n"
                "qv_client_asio.cpp: {line} [QV::ClientAsio::receivingThreadRun]\n" % url.split("://", 1)[1],
        "http": http_wait_timed_out(url),
    }[protocol_of(url)]):
        model.stop_run()
    assert time.monotonic() - began < WAIT_S


def test_second_start_run_reinstalls_the_observer(url):
    first, second = Collector(), Collector()
    model = pelorin.AIModelAsync(url, "dummy")
    model.observe_output_stream(first)
    model.start_run()
    model.observe_output_stream(second)  # reaches the session at the next start_run only
    model.predict(frame(1))
    first.wait_for(1)
    if url.startswith("asio"):
        with raises_exactly(RuntimeError, "[ERROR]Incorrect API usage\nresultObserve: cannot install observation "
                                          "callback while result receiving thread is running\n"
                                          "qv_client_asio.cpp: {line} [QV::ClientAsio::resultObserve]\n"):
            model.start_run()
    model.stop_run()
    model.start_run()
    model.predict(frame(2))
    model.stop_run()
    assert first.results == [(1, "")] and second.results == [(2, "")]


def test_observer_removed_during_a_run(url):
    model = pelorin.AIModelAsync(url, "dummy")
    model.observe_output_stream(Collector())
    model.start_run()
    model.observe_output_stream(None)
    with raises_exactly(RuntimeError, NO_CALLBACK + NO_CALLBACK_SITE[protocol_of(url)]):
        model.predict(frame(1))
    model.stop_run()


def test_label_dictionary_on_an_idle_object(url):
    assert pelorin.AIModelAsync(url, "labelled", connection_timeout_ms=1).label_dictionary() == {"0": "cat", "1": "dog"}
    assert pelorin.AIModelAsync(url, "dummy").label_dictionary() == {}


def test_destroying_a_streaming_object_waits_for_its_results(url):
    collector = Collector()
    model = pelorin.AIModelAsync(url, "dummy", device_params(SimulateTime_ms=50))
    model.observe_output_stream(collector)
    model.start_run()
    for i in range(5):
        model.predict(frame(i))
    del model
    assert [result for result, _ in collector.results] == [0, 1, 2, 3, 4]


def test_callbacks_run_while_the_caller_waits_without_the_lock(url):
    # The callback takes the interpreter lock on the client's thread while stop_run waits.
    results = queue.Queue()
    model = pelorin.AIModelAsync(url, "dummy", frame_queue_depth=2)
    model.observe_output_stream(lambda result, info: results.put(result))
    with model:
        for i in range(10):
            model.predict(frame(i))
    assert [results.get_nowait() for _ in range(10)] == list(range(10))


@pytest.mark.parametrize("cls", [pelorin.AIModel, pelorin.AIModelAsync])
def test_query_constructors(url, cls):
    model = cls(url, pelorin.ModelQuery(model_name="labelled"), connection_timeout_ms=5000)
    assert pelorin.AIModelAsync(url, pelorin.ModelQuery(model_name="labell")).label_dictionary() == {"0": "cat", "1": "dog"}
    del model
    query = pelorin.ModelQuery(model_name="nothing")
    for where in (url, "asio://127.0.0.1:1"):
        with raises_exactly(RuntimeError, "No model is found on server '%s' satisfying %r" % (where, query)):
            cls(where, model_query=query)


def test_query_constructor_runs_the_found_model(url):
    with pelorin.AIModel(url, pelorin.ModelQuery(model_name="dummy2")) as model:
        assert model.predict([frame(1), frame(2)]) == [1, 2]


# ---- one model shared by threads ----

THREADS, FRAMES_EACH = 4, 100


def threads_run(work):
    """Runs work(t) on THREADS threads at once and waits for them, with a bound."""
    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT_S)
    assert not any(thread.is_alive() for thread in threads)


def test_threads_sharing_one_model_each_get_their_own_frames_results(url):
    model = pelorin.AIModel(url, "dummy")
    failures, strangers = [], []

    def work(t):
        for i in range(FRAMES_EACH):
            try:
                got = model.predict(frame({"t": t, "i": i}))
            except RuntimeError as error:
                failures.append(str(error))
                continue
            if got != {"t": t, "i": i}:
                strangers.append((t, i, got))

    threads_run(work)
    assert (failures[:3], strangers[:3]) == ([], [])


def test_threads_sharing_one_stream_keep_each_result_with_its_frames_info(url):
    collector = Collector()
    model = pelorin.AIModelAsync(url, "dummy", frame_queue_depth=8)
    model.observe_output_stream(collector)
    with model:
        threads_run(lambda t: [model.predict(frame({"t": t, "i": i}), "%d/%d" % (t, i)) for i in range(FRAMES_EACH)])
        results = collector.wait_for(THREADS * FRAMES_EACH)
    strangers = [(result, info) for result, info in results if info != "%d/%d" % (result["t"], result["i"])]
    assert (len(results), strangers[:3]) == (THREADS * FRAMES_EACH, [])


def test_a_connection_time_out_of_0_sets_no_bound_on_either_transport(url):
    assert pelorin.AIModel(url, "dummy", connection_timeout_ms=0).predict(frame(1)) == 1
    collector = Collector()
    model = pelorin.AIModelAsync(url, "dummy", connection_timeout_ms=0)
    model.observe_output_stream(collector)
    with model:
        model.predict(frame(2), "two")
    assert collector.wait_for(1) == [(2, "two")]


@pytest.mark.serial
def test_closing_a_model_wakes_its_connection_at_once(url):
    # The WebSocket's worker waited out a 50 ms poll before it sent the close frame.
    closes = []
    for i in range(5):
        model = pelorin.AIModel(url, "dummy")
        model.__enter__()
        assert model.predict(frame(i)) == i
        began = time.monotonic()
        model.__exit__(None, None, None)
        closes.append(time.monotonic() - began)
    assert min(closes) < 0.025, closes


# ---- callbacks and the locks of the client's threads (in child processes: a deadlock holds
# the interpreter lock, so only the exit status or the time-out can tell) ----

def _child_ok(code):
    run = child_run(code, timeout=120)
    assert run.returncode == 0, (run.stdout[-2000:], run.stderr[-3000:])
    return run.stdout


def test_observer_removed_while_a_slow_callback_runs_with_frames_in_flight(url):
    output = _child_ok("""
import time, pelorin
seen = []
def slow(result, info):
    time.sleep(0.05)
    seen.append(info)
model = pelorin.AIModelAsync(%r, "dummy", frame_queue_depth=32)
model.observe_output_stream(slow)
model.start_run()
for i in range(20):
    model.predict(b"1", str(i))
while not seen:
    time.sleep(0.01)
began = time.monotonic()
try:
    model.observe_output_stream(None)
except RuntimeError as error:  # the TCP client keeps its observer while it receives
    print("refused:", error)
print("took %%.1f" %% (time.monotonic() - began))
model.stop_run()
print("seen", len(seen), "done")
""" % url)
    took = float(output.split("took ")[1].split()[0])
    assert took < 5, output
    assert output.rstrip().endswith("done")
    assert url.startswith("asio") == ("refused:" in output), output


def test_start_predict_stop_and_observer_removal_repeated(url):
    output = _child_ok("""
import pelorin
model = pelorin.AIModelAsync(%r, "dummy")
results = []
for n in range(300):
    model.observe_output_stream(lambda result, info: results.append(result))
    model.start_run()
    for i in range(3):
        model.predict(b"1")
    model.stop_run()
    model.observe_output_stream(None)
print(len(results))
""" % url)
    assert output.split() == ["900"]


def test_last_reference_dropped_inside_its_own_callback(url):
    # By exit status: the sanitizer build has no Python modules (an instrumented module does not
    # load into this interpreter).
    # The server answers each frame after 100 ms, so the callback of the third result drops the
    # last reference on the client's thread, after the main thread let go of its own.
    output = _child_ok("""
import json, threading, pelorin
params = pelorin.ModelParams(json.dumps({"DEVICE": [{"SimulateTime_ms": 100}]}))
class Holder:
    pass
holder = Holder()
dropped = threading.Event()
def callback(result, info):
    if info == "2":
        holder.model = None
        dropped.set()
model = pelorin.AIModelAsync(%r, "dummy", params)
model.observe_output_stream(callback)
model.start_run()
for i in range(5):
    model.predict(b"1", str(i))
holder.model = model
del model
assert dropped.wait(30)
# The dropped session ends on a thread of its own; later sessions work.
results = []
later = pelorin.AIModelAsync(%r, "dummy")
later.observe_output_stream(lambda result, info: results.append(info))
with later:
    for i in range(3):
        later.predict(b"1", str(i))
print(results)
""" % (url, url))
    assert output.split("\n")[-2] == "['0', '1', '2']", output


def test_a_callback_that_sends_on_its_own_model_beside_another_threads_sends(url):
    # The callback's own predict does not wait for the model's call on the other thread, which
    # waits for this result to be delivered (no bound on the queue: a callback that waits for
    # room waits for itself).
    output = _child_ok("""
import json, threading, pelorin
results = []
done = threading.Event()
def callback(result, info):
    results.append(info)
    if info.startswith("main") and int(info[4:]) %% 10 == 0:
        model.predict(json.dumps(0).encode(), "echo" + info[4:])
    if len(results) == 55:
        done.set()
model = pelorin.AIModelAsync(%r, "dummy", frame_queue_depth=0)
model.observe_output_stream(callback)
with model:
    for i in range(50):
        model.predict(json.dumps(i).encode(), "main%%d" %% i)
    assert done.wait(60), len(results)
print(sorted(info for info in results if info.startswith("echo")))
""" % url)
    assert output.split("\n")[-2] == str(["echo0", "echo10", "echo20", "echo30", "echo40"]), output


# ---- a result callback blocked for good at the interpreter's exit ----

_BLOCKED_AT_EXIT = """
import atexit, threading, time
%s
import pelorin
never = threading.Event()
blocked = threading.Event()
def stuck(result, info):
    blocked.set()
    never.wait()
said = []
all_said = threading.Event()
def say(result, info):
    print("end", info, flush=True)
    said.append(info)
    if len(said) == 3:
        all_said.set()
free = pelorin.AIModelAsync(%r, "dummy")
free.observe_output_stream(say)
free.start_run()
model = pelorin.AIModelAsync(%r, "dummy")
model.observe_output_stream(stuck)
model.start_run()
for i in range(3):
    model.predict(b"1", str(i))
    free.predict(b"1", str(i))
assert blocked.wait(30)
# Counted by the callback itself: the client's count of outstanding results may drop while the
# last result's callback is still printing.
assert all_said.wait(30)
print("exit", flush=True)
"""

# How the blocked model's run is ended at exit: not at all (the interpreter's teardown keeps the
# model, which its callback's globals hold), or by the program's own handler, which atexit runs
# after pelorin's (registered first): a stop_run, or the model's last reference dropped.
_EXIT_ENDS = {
    "teardown": "",
    "atexit drop": """
atexit.register(lambda: globals().pop("model"))""",
    "atexit stop_run": """
def last():
    try:
        model.stop_run()
    except RuntimeError as error:
        print("stop_run:", str(error).split("\\n")[1], flush=True)
atexit.register(last)""",
}


@pytest.mark.parametrize("ending", _EXIT_ENDS)
def test_a_callback_blocked_for_good_at_exit_is_named_and_the_program_ends(url, ending):
    # The exit used to wait for the callback's return for ever, in the gate and then in the end
    # of the blocked model's run. Now it waits the exit's bound, names the callback and leaves
    # its session open; the other model delivers all its results and is not named.
    began = time.monotonic()
    run = child_run(_BLOCKED_AT_EXIT % (_EXIT_ENDS[ending], url, url), timeout=90)
    took = time.monotonic() - began
    assert run.returncode == 0, (run.stdout[-2000:], run.stderr[-3000:])
    assert sorted(run.stdout.splitlines()) == sorted(
        ["end 0", "end 1", "end 2", "exit"] +
        (["stop_run: the run of model 'dummy' is not stopped: the program exits while its result callback has not "
          "returned; its session is left open"] if ending == "atexit stop_run" else [])), run.stdout
    named = ("at exit, the result callback stuck of the pelorin.AIModelAsync of model 'dummy' on AI server '%s' has "
             "not returned within the exit's bound: the program ends without it" % url)
    assert run.stderr.count(named) == 1, run.stderr
    assert "the result callback say" not in run.stderr, run.stderr
    # The exit's bound (2 s) and the child's start.
    assert took < 45, took
    # The server serves on.
    assert pelorin.AIModel(url, "dummy").predict(frame(1)) == 1


# A callback that the exit's bound gave up on, held in one of two ways: it comes back while the
# interpreter finalizes (a module's finaliser in the teardown lets it go and waits a second),
# or it dropped its model's last reference before it blocked for good (the session's end, handed
# over to the thread that ends such sessions, waits for the callback).
_GIVEN_UP_AT_EXIT = """
import sys, threading, time, types
import pelorin
blocked = threading.Event()
released = threading.Event()
models = []
def held(result, info):
    %s
    blocked.set()
    %s.wait()
    print("returned", flush=True)
class Releasing:
    def __del__(self):
        released.set()
        time.sleep(1)
holder = types.ModuleType("holder")
holder.releasing = Releasing()
sys.modules["holder"] = holder
del holder
models.append(pelorin.AIModelAsync(%r, "dummy"))
models[0].observe_output_stream(held)
models[0].start_run()
models[0].predict(b"1", "0")
assert blocked.wait(30)
print("exit", flush=True)
"""

_GIVEN_UP = {
    "returning in the teardown": ("pass", "released"),
    "its model dropped inside it": ("models.clear()", "threading.Event()"),
}


@pytest.mark.parametrize("case", _GIVEN_UP)
def test_a_callback_given_up_at_exit_neither_crashes_nor_holds_the_program(url, case):
    # The callback that came back in the teardown was ended by Python through this module's
    # frames, and the process crashed; the session of the dropped model was being ended on a
    # thread the module's end joined, and the process hung after the interpreter's end.
    began = time.monotonic()
    run = child_run(_GIVEN_UP_AT_EXIT % (_GIVEN_UP[case] + (url,)), timeout=90)
    took = time.monotonic() - began
    assert run.returncode == 0, (run.stdout[-2000:], run.stderr[-3000:])
    assert run.stdout.splitlines() == ["exit"], run.stdout
    named = ("at exit, the result callback held of the pelorin.AIModelAsync of model 'dummy' on AI server '%s' has "
             "not returned within the exit's bound: the program ends without it" % url)
    assert run.stderr.count(named) == 1, run.stderr
    assert "Fatal" not in run.stderr and "FATAL" not in run.stderr, run.stderr
    assert took < 45, took



def test_a_callback_whose_returned_value_is_given_up_at_exit_does_not_crash_the_program(url):
    # The callback returned, but the finaliser of what it returned blocked past the exit's bound
    # and came back in the teardown: Python's unwinding of the thread ran through this module's
    # frames, and the process crashed.
    given_up = _GIVEN_UP_AT_EXIT.replace("def held(result, info):", (
        "class Slow:\n    def __del__(self):\n        blocked.set()\n        released.wait()\n"
        "def held(result, info):\n    return Slow()\ndef unused():"))
    run = child_run(given_up % ("pass", "released", url), timeout=90)
    assert run.returncode == 0, (run.stdout[-2000:], run.stderr[-3000:])
    assert run.stdout.splitlines() == ["exit"], run.stdout
