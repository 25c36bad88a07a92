"""Ctrl-C reaches the long waits of both modules within a fraction of a second and leaves the
server, the runtime and the connection usable: a server that only waits, a synchronous
prediction on a slow model, a stream prediction waiting for room and the end of a stream. The
signal is Python's own SIGINT handling, raised from a timer thread."""

import _thread
import threading
import time

import pytest

import Kestrum
import pelorin

from server_peers import dummy_model, zoo_make

# Long enough that a wait which ignores the signal ends far past the bound below.
SLOW_MS = 3000
INTERRUPT_AFTER_S = 0.2
# A wait that looks for signals every 100 ms raises well within this.
RAISED_WITHIN_S = 1.5


@pytest.fixture(scope="module")
def slow_zoo(tmp_path_factory):
    model = dummy_model()
    model["DEVICE"][0]["SimulateTime_ms"] = SLOW_MS
    return zoo_make(tmp_path_factory, "slow_zoo", {"slow.json": model})


@pytest.fixture(scope="module", params=["asio", "http"])
def slow_url(request, slow_zoo):
    server = Kestrum.Server(0, str(slow_zoo), "" if request.param == "asio" else "http")
    server.start()
    assert server.is_running()
    yield "%s://127.0.0.1:%d" % (request.param, server.port)
    server.stop()


def interrupted(call):
    """Runs call() with Ctrl-C arriving after INTERRUPT_AFTER_S; returns the seconds until the
    KeyboardInterrupt left it."""
    timer = threading.Timer(INTERRUPT_AFTER_S, _thread.interrupt_main)
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        timer.cancel()
        timer.join()
    return time.monotonic() - started


def test_ctrl_c_ends_a_wait_for_the_server_which_goes_on_serving(slow_zoo):
    for protocol in ("", "http"):
        server = Kestrum.Server(0, str(slow_zoo), protocol)
        server.start()
        url = "%s127.0.0.1:%d" % ("http://" if protocol else "asio://", server.port)
        # A wait that ignores the signal would end only with the server: this bounds the test.
        backstop = threading.Timer(5 * RAISED_WITHIN_S, lambda: pelorin.shutdown(url))
        backstop.start()
        try:
            assert interrupted(server.wait) < RAISED_WITHIN_S
        finally:
            backstop.cancel()
            backstop.join()
        assert server.is_running()
        assert pelorin.ping(url)
        server.stop()
        assert not server.is_running()


def test_ctrl_c_ends_a_prediction_on_a_slow_model_and_the_model_works_on(slow_url):
    model = pelorin.AIModel(slow_url, "slow")
    assert interrupted(lambda: model.predict(b'{"frame": 1}')) < RAISED_WITHIN_S
    # The interrupted frame's stream was given up: the next prediction gets its own result.
    assert model.predict(b'{"frame": 2}') == {"frame": 2}


def test_ctrl_c_ends_a_stream_prediction_waiting_for_room_and_the_stream_goes_on(slow_url):
    results = []
    model = pelorin.AIModelAsync(slow_url, "slow", frame_queue_depth=1)
    model.observe_output_stream(lambda result, info: results.append((info, result)))
    model.start_run()
    model.predict(b'{"frame": 1}', "first")
    assert interrupted(lambda: model.predict(b'{"frame": 2}', "second")) < RAISED_WITHIN_S
    # The end of the stream is waited for in the same way.
    assert interrupted(model.stop_run) < RAISED_WITHIN_S
    model.stop_run()
    assert results == [("first", {"frame": 1})]
    model.predict(b'{"frame": 3}', "third")
    model.stop_run()
    assert results[-1] == ("third", {"frame": 3})
