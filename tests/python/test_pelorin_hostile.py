"""The client module against servers that are broken or hostile: loopback stand-ins that send
what no real server sends, stop reading, flood or answer twice. The client code that may crash
or hang runs in a child process, so a crash shows as its exit status and a hang as a time-out;
every stand-in and every wait is bounded in time."""

import pytest

from pelorin_stand_ins import StandIn, child_run, deep_msgpack, tcp_stream_script

# How long a refusal may take where the client must refuse at once.
PROMPT_S = 5


def model_run_code(url, frames=1, **keywords):
    """Child code: one AIModelAsync run of frames predictions against url; prints each result
    and the error that ended the run, then 'done'."""
    arguments = "".join(", %s=%r" % item for item in keywords.items())
    return """
import pelorin
model = pelorin.AIModelAsync(%r, "m"%s)
model.observe_output_stream(lambda result, info: print("result", repr(result), repr(info), flush=True))
try:
    model.start_run()
    for i in range(%d):
        model.predict(b"1", "f%%d" %% i)
    model.stop_run()
except RuntimeError as error:
    print("error:", error, flush=True)
print("done", flush=True)
""" % (url, arguments, frames)


# ---- MessagePack nested deeper than the client decodes ----

def _deep_stream_result(connection):
    if connection.frame_read() is not None:
        connection.frame_write(deep_msgpack())
        connection.hold()


def _deep_open_reply(connection):
    if connection.ws_open(deep_msgpack()):
        connection.hold()


def _deep_websocket_result(connection):
    if connection.ws_open() and connection.ws_read() is not None:
        connection.ws_write(2, deep_msgpack())
        connection.hold()


@pytest.mark.parametrize("protocol, script", [
    ("asio", tcp_stream_script(_deep_stream_result)),
    ("http", _deep_open_reply),
    ("http", _deep_websocket_result),
], ids=["tcp stream result", "websocket open reply", "websocket stream result"])
def test_deep_messagepack_is_a_parse_error_not_a_crash(protocol, script):
    with StandIn(script) as server:
        run = child_run(model_run_code(server.url(protocol), inference_timeout_ms=20000))
    assert run.returncode == 0, run.stderr[-2000:]
    assert "MessagePack value nested deeper than 256 levels" in run.stdout, run.stdout
    assert "result" not in run.stdout
