"""A value an error quotes is escaped as in JSON and, beyond 200 bytes, cut: a network client's
stream config with a line break, a NUL or five thousand bytes in a pre-processor's setting gets
a refusal of one line per part, whole to its raise site, and the server's error log gains no
record it did not write. Real servers in a child process with a log of their own, called through
pelorin; the in-process runtime's own texts too."""

import json

import pytest

from helpers import raises_exactly
from server_peers import PROTOCOLS, dummy_model, zoo_make

Kestrum = pytest.importorskip("Kestrum")
pelorin = pytest.importorskip("pelorin")

FORGED = "JPEG\nThu Jan  1 00:00:00 2026\n[CRITICAL]Forged record"
IMAGE_SITE = "qv_preprocess_image.cpp: {line} [QV::ImagePreprocess::configure]"
# (the client's setting, the message quoting it, its raise site); a line of its own each, as the
# log records a client's error once per raise site within ten seconds.
CASES = [
    ({"InputImgFmt": FORGED}, "Unknown image format JPEG\\nThu Jan  1 00:00:00 2026\\n[CRITICAL]Forged record",
     IMAGE_SITE),
    ({"InputColorSpace": "RG\0B \"x\""}, "Unknown image color space RG\\u0000B \\\"x\\\"", IMAGE_SITE),
    ({"InputImgFmt": "RAW", "InputRawDataType": "r" * 5000},
     "Not supported raw data type %s... (5000 bytes in all)" % ("r" * 200), IMAGE_SITE),
]


@pytest.fixture(scope="module")
def zoo(tmp_path_factory):
    return zoo_make(tmp_path_factory, "texts_zoo", {"image.json": dummy_model(
        DEVICE=[{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", "SimulatePreprocessor": True}],
        PRE_PROCESS=[{"InputType": "Image", "InputH": 8, "InputW": 8, "InputC": 3}])})


def test_a_clients_setting_is_quoted_escaped_and_cut_in_the_reply_and_the_log(server_child, zoo, tmp_path):
    servers = server_child(zoo, env={"APPDATA": str(tmp_path)})
    ports = {"asio": servers.tcp, "http": servers.http}
    for protocol in PROTOCOLS:
        url = "%s://127.0.0.1:%d" % (protocol, ports[protocol])
        for config, message, site in CASES:
            params = pelorin.ModelParams(json.dumps({"PRE_PROCESS": [config]}))
            with pelorin.AIModel(url, "image", params) as model:
                with raises_exactly(RuntimeError, "[ERROR]Incorrect value of parameter\n%s\n%s\nWhen running "
                                                  "model 'dummy'" % (message, site)):
                    model.predict(b"{}")
    servers.stop()
    log = "".join(path.read_text(errors="replace")
                  for path in (tmp_path / "Quorvan" / "traces").glob("qv_log.Kestrum*.txt"))
    assert CASES[0][1] in log and "\n[CRITICAL]Forged record" not in log
    assert "\0" not in log
    # Each refusal is a whole record: its message line, then its raise site's line.
    for _, message, site in CASES:
        assert message in log
        after = log[log.index(message) + len(message):]
        assert after.startswith("\n" + site.split(":")[0] + ": "), after[:200]


def test_in_process_texts_quote_the_value_the_same_way():
    params = Kestrum.ModelParams(json.dumps({"PRE_PROCESS": [{"InputType": "Ima\nge\0" + "e" * 300}]}))
    with raises_exactly(RuntimeError, "[ERROR]Incorrect value of parameter\nPreprocessor: unknown input type "
                                      "'Ima\\nge\\u0000%s... (307 bytes in all)'\nqv_preprocess_base.cpp: {line} "
                                      "[QV::{anonymous}::preprocessorCreate]\n" % ("e" * 193)):
        Kestrum.Preprocess(params)


@pytest.mark.parametrize("device, message, site", [
    ({"DeviceType": FORGED}, "Device type DUMMY/JPEG\\nThu Jan  1 00:00:00 2026\\n[CRITICAL]Forged record is not "
     "supported by the system", "deviceTypeGet"),
    ({"DeviceType": "D\0" + "d" * 300}, "Device type DUMMY/D\\u0000%s... (302 bytes in all) is not supported by "
     "the system" % ("d" * 198), "deviceTypeGet"),
    ({"DeviceType": "CPU\n[ERROR]x", "SupportedDeviceTypes": "DUMMY/DUMMY\n[ERROR]y"},
     "Device type DUMMY/CPU\\n[ERROR]x is not supported by model dummy\\n.model. Supported device types are: "
     "DUMMY/DUMMY\\n[ERROR]y", "deviceTypeValidate"),
])
def test_an_unknown_device_type_is_quoted_in_the_runtimes_error(device, message, site):
    entry = {"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", **device}
    config = {"ConfigVersion": 11, "DEVICE": [entry], "MODEL_PARAMETERS": [{"ModelPath": "dummy\n.model"}]}
    runtime = Kestrum.AsyncRuntime(json.dumps(config), None)
    runtime.set_callback(lambda *args: None)
    with raises_exactly(RuntimeError, "[ERROR]Incorrect value of parameter\n%s\nqv_device_type_check.cpp: {line} "
                                      "[QV::%s]\n" % (message, site)):
        runtime.predict(b"1", "f")
    runtime.finish()
