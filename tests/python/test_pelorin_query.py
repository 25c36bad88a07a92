"""pelorin's model records, model queries and server discovery: the Python face of the records,
find_model and get_modelzoo_list against Kestrum.Server (TCP, loopback, ephemeral port) on a zoo
of DUMMY models, and discovery against stand-ins that are Python threads bound to single
127.0.0.x addresses. A stand-in in a Python thread can only answer while the call waits with the
interpreter lock released."""

import copy
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import Kestrum
import pelorin

from helpers import BIN_DIR, raises_exactly
from pelorin_stand_ins import child_run
from server_peers import ReplyPeer

# Only keeps a broken test from hanging; passing tests wait far less.
WAIT_S = 20.0


def dummy_model(**extra):
    return {"ConfigVersion": 11, "Checksum": "c0", "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
            "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}], **extra}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    zoo = tmp_path_factory.mktemp("query_zoo")
    (zoo / "Yolo_v8n_coco.json").write_text(json.dumps(dummy_model(
        MODEL_PARAMETERS=[{"ModelPath": "dummy.model", "ModelQuantEn": True}])))
    (zoo / "resnet_pruned_int8.json").write_text(json.dumps(dummy_model()))
    (zoo / "yolo_dummy.json").write_text(json.dumps(dummy_model()))
    srv = Kestrum.Server(0, str(zoo))
    srv.start()
    yield srv
    srv.stop()


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# ---- the records ----

def test_model_info_default_record_and_text_form():
    info = pelorin.ModelInfo()
    assert info.name == ""
    assert repr(info) == "ModelInfo: {'name': '', 'parameters': {}}"
    assert pelorin.ModelInfo.__init__.__doc__.endswith("ModelInfo constructor\n")
    info.name = "m"
    info.extended_params = pelorin.ModelParams('{"DEVICE": [{"DeviceType": "CPU"}], "ConfigVersion": 11}')
    assert repr(info) == """ModelInfo: {'name': 'm', 'parameters': {"ConfigVersion":11,"DEVICE":[{"DeviceType":"CPU"}]}}"""


def test_model_info_collection_is_the_records_own_and_assignment_copies():
    info = pelorin.ModelInfo()
    params = info.extended_params
    params.DeviceType = "DUMMY"
    assert info.extended_params.DeviceType == "DUMMY"
    # The collection keeps its record alive.
    del info
    params.RuntimeAgent = "DUMMY"
    assert params.RuntimeAgent == "DUMMY"

    source = pelorin.ModelParams('{"DEVICE": [{"DeviceType": "CPU"}]}')
    record = pelorin.ModelInfo()
    held = record.extended_params
    record.extended_params = source
    source.DeviceType = "GPU"
    assert record.extended_params.DeviceType == "CPU"
    # A collection taken before the assignment shows the new value: it is the record's own.
    assert held.DeviceType == "CPU"


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_model_info_copies_are_independent(copier):
    info = pelorin.ModelInfo()
    info.name = "a"
    info.extended_params.DeviceType = "DUMMY"
    twin = copier(info)
    twin.name = "b"
    twin.extended_params.DeviceType = "CPU"
    assert (info.name, info.extended_params.DeviceType) == ("a", "DUMMY")
    assert (twin.name, twin.extended_params.DeviceType) == ("b", "CPU")


def test_model_query_text_form_and_tri_states():
    assert repr(pelorin.ModelQuery()) == (
        "ModelQuery: {'model_name': '', 'device_type': '', 'runtime_agent': '', "
        "'model_quantized': 'Don`t Care', 'model_pruned': 'Don`t Care'}")
    assert "ModelQuery constructor with parameters" in pelorin.ModelQuery.__init__.__doc__
    query = pelorin.ModelQuery("yolo", "CPU", runtime_agent="OPENVINO", model_quantized=pelorin.ModelQuery.No,
                               model_pruned=0)
    assert repr(query) == (
        "ModelQuery: {'model_name': 'yolo', 'device_type': 'CPU', 'runtime_agent': 'OPENVINO', "
        "'model_quantized': 'No', 'model_pruned': 'Yes'}")
    assert query.model_pruned == pelorin.ModelQuery.TriState.Yes
    assert query.model_quantized == pelorin.ModelQuery.No
    # The members live in the enumeration and on the class.
    assert [int(pelorin.ModelQuery.TriState.__members__[name]) for name in ("Yes", "No", "Dont_care")] == [0, 1, 2]
    assert pelorin.ModelQuery.Dont_care == pelorin.ModelQuery.TriState.Dont_care
    query.model_name, query.model_quantized = "resnet", pelorin.ModelQuery.Yes
    assert (query.model_name, int(query.model_quantized)) == ("resnet", 0)
    # Integers outside the three are kept and shown as the Dont_care word.
    odd = pelorin.ModelQuery(model_quantized=7)
    assert int(odd.model_quantized) == 7 and "'model_quantized': 'Don`t Care'" in repr(odd)


@pytest.mark.parametrize("args", [(1,), ("a", "b", "c", "yes"), ("a", "b", "c", 1.5)])
def test_model_query_wrong_argument_types(args):
    with pytest.raises(TypeError):
        pelorin.ModelQuery(*args)


def test_detection_status_members_are_module_attributes():
    assert [int(pelorin.DetectionStatus.__members__[name]) for name in ("OK", "ProtocolMismatch", "HostAlive")] == [0, 1, 2]
    assert pelorin.OK == pelorin.DetectionStatus.OK
    assert pelorin.ProtocolMismatch == pelorin.DetectionStatus.ProtocolMismatch
    assert pelorin.HostAlive == pelorin.DetectionStatus.HostAlive


# ---- model list and query against a real server ----

def test_modelzoo_list_in_name_order(server):
    models = pelorin.get_modelzoo_list(f"127.0.0.1:{server.port}")
    assert [m.name for m in models] == ["Yolo_v8n_coco", "resnet_pruned_int8", "yolo_dummy"]
    assert all(isinstance(m, pelorin.ModelInfo) and m.extended_params.DeviceType == "DUMMY" for m in models)


@pytest.mark.parametrize("query, found", [
    (pelorin.ModelQuery("yolo"), "Yolo_v8n_coco"),
    (pelorin.ModelQuery("YOLO", model_quantized=pelorin.ModelQuery.No), "yolo_dummy"),
    (pelorin.ModelQuery("", "dummy", "Dummy", model_pruned=0), "resnet_pruned_int8"),
    (pelorin.ModelQuery("yolo", "cpu"), ""),
])
def test_find_model(server, query, found):
    model = pelorin.find_model(f"asio://127.0.0.1:{server.port}", query)
    assert model.name == found
    if not found:
        assert repr(model) == "ModelInfo: {'name': '', 'parameters': {}}"


def test_find_model_reads_a_query_another_thread_changes_meanwhile(server):
    # find_model searches without the interpreter lock, while another Python thread may assign
    # the query's texts: the search read the caller's object then, and the child crashed. Each
    # search now finds what one of the texts alone finds.
    run = child_run("""
import threading, time, pelorin
url = "asio://127.0.0.1:%d"
names = ["yolo", "x" * 5000, "", "resnet_pruned_int8"]
alone = {pelorin.find_model(url, pelorin.ModelQuery(name)).name for name in names}
query = pelorin.ModelQuery("yolo")
stop = threading.Event()
def change():
    n = 0
    while not stop.is_set():
        query.model_name = names[n %% len(names)]
        n += 1
changer = threading.Thread(target=change)
changer.start()
found = set()
end = time.monotonic() + 3
for _ in range(2000):
    found.add(pelorin.find_model(url, query).name)
    if time.monotonic() > end:
        break
stop.set()
changer.join(10)
print(sorted(found - alone), sorted(alone), flush=True)
""" % server.port, timeout=60)
    assert run.returncode == 0, (run.stdout[-2000:], run.stderr[-3000:])
    assert run.stdout == "[] ['', 'Yolo_v8n_coco', 'resnet_pruned_int8']\n", (run.stdout, run.stderr[-3000:])


def test_find_model_without_a_server_gives_the_empty_record():
    model = pelorin.find_model(f"127.0.0.1:{free_port()}", pelorin.ModelQuery())
    assert repr(model) == "ModelInfo: {'name': '', 'parameters': {}}"


# ---- stand-ins speaking the task protocol from Python threads ----

class StandIn:
    """Listens on one loopback address; answers each command frame with reply(command) framed,
    or, when reply gives None, hangs up."""

    def __init__(self, address, port, reply):
        self.listener = socket.create_server((address, port))
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.reply = reply
        self.accepted = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _exact(self, conn, n):
        data = b""
        while len(data) < n:
            piece = conn.recv(n - len(data))
            if not piece:
                return None
            data += piece
        return data

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            self.accepted += 1
            with conn:
                conn.settimeout(WAIT_S)
                try:
                    while True:
                        head = self._exact(conn, 4)
                        if head is None:
                            break
                        # A client of another protocol (an HTTP request read as a length) is
                        # dropped like a real task server drops it.
                        length = struct.unpack(">I", head)[0]
                        body = self._exact(conn, length) if length <= 1 << 20 else None
                        if body is None:
                            break
                        command = json.loads(body)
                        answer = self.reply(command)
                        if answer is None:
                            break
                        conn.sendall(struct.pack(">I", len(answer)) + answer)
                except OSError:
                    pass

    def close(self):
        self.stopping = True
        self.thread.join(WAIT_S)
        self.listener.close()


def task_reply(command):
    if command.get("op") == "modelzoo":
        return json.dumps({"VERSION": 4, "success": True, "modelzoo": [
            {"name": "remote_pruned", "ModelParams": json.dumps({"DEVICE": [{"DeviceType": "DUMMY"}]})}]}).encode()
    return json.dumps({"VERSION": 4, "success": True}).encode()


@pytest.fixture
def stand_ins():
    made = []

    def make(address, reply, port=0):
        made.append(StandIn(address, port, reply))
        return made[-1]

    yield make
    for stand_in in made:
        stand_in.close()


def test_list_and_find_wait_without_the_interpreter_lock(stand_ins):
    url = f"127.0.0.1:{stand_ins('127.0.0.1', task_reply).port}"
    assert [m.name for m in pelorin.get_modelzoo_list(url)] == ["remote_pruned"]
    assert pelorin.find_model(url, pelorin.ModelQuery(model_pruned=pelorin.ModelQuery.Yes)).name == "remote_pruned"


# ---- discovery ----

def test_detection_on_loopback_stand_ins(stand_ins):
    # 127.0.0.20 speaks the protocol, 127.0.0.21 answers with another one, 127.0.0.22 hangs up;
    # the rest of 127.0.0.17 to 127.0.0.22 has nothing on the port.
    speaking = stand_ins("127.0.0.20", task_reply)
    port = speaking.port
    stand_ins("127.0.0.21", lambda command: b"HTTP/1.1 400 Bad Request\r\n\r\n", port)
    stand_ins("127.0.0.22", lambda command: None, port)
    expected = [(f"127.0.0.20:{port}", pelorin.OK), (f"127.0.0.21:{port}", pelorin.ProtocolMismatch),
                (f"127.0.0.22:{port}", pelorin.ProtocolMismatch)]
    found = pelorin.detect_subnet_servers(f"127.0.0.17:{port}", "255.255.255.248")
    assert sorted(found) == expected and all(isinstance(entry, tuple) for entry in found)
    assert sorted(pelorin.detect_hostname_servers(f"127.0.0.:{port}", 17, 22, 1)) == expected
    assert sorted(pelorin.detect_hostname_servers(pattern=f"127.0.0.:{port}", range_start=19, range_end=20,
                                                  numeral_width=1)) == expected[:1]
    assert pelorin.detect_hostname_servers(f"127.0.0.23:{port}", 5, 1, 0) == []
    # The width defaults to 3.
    assert "= 3) -> list" in pelorin.detect_hostname_servers.__doc__


def test_detection_finds_a_real_server(server):
    port = server.port
    assert pelorin.detect_subnet_servers(f"127.0.0.1:{port}", "255.255.255.255") == [(f"127.0.0.1:{port}", pelorin.OK)]


@pytest.mark.parametrize("address, netmask, error, text", [
    ("192.168.1.10", "255.0.255.0", ValueError, "non-contiguous netmask"),
    ("192.168.1.10", "255.255.250.0", IndexError, "non-contiguous netmask"),
    ("10.0.0.7", "255.0.0.0", ValueError,
     "netmask 255.0.0.0 selects a /8 subnet, too large to scan: the prefix must be /16 or longer"),
    ("10.0.0.300", "255.255.255.0", ValueError, "Invalid argument"),
    ("10.0.0.7", "mask", ValueError, "Invalid argument"),
])
def test_detect_subnet_refusals(address, netmask, error, text):
    with raises_exactly(error, text):
        pelorin.detect_subnet_servers(address, netmask)


def test_detect_hostname_range_too_large():
    with raises_exactly(ValueError, "host-name range 0 to 100000 is too large to scan: at most 65536 numbers"):
        pelorin.detect_hostname_servers("node", 0, 100000)


# ---- discovery within the process's bounds ----

def _third_byte(offset):
    """A third address byte of 127.x.y.0/24 subnets that no other test scans (x is the caller's)."""
    return (os.getpid() + offset) % 250 + 1


DETECT_CODE = """
import resource, time, pelorin
resource.setrlimit(resource.RLIMIT_NOFILE, (%d, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
def peak_mib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) // 1024
before = peak_mib()
began = time.monotonic()
try:
    found = pelorin.%s
    print("found", len(found), "ok", sum(1 for _, status in found if status == pelorin.OK))
except BaseException as error:
    print("error:", type(error).__name__, error)
print("took %%.1f" %% (time.monotonic() - began), "grown_mib", peak_mib() - before, flush=True)
"""


# Each probe held some 10 descriptors, 255 at once: with the common limit of 1024 a probe met
# EMFILE, which counted as a host not there, and a /24 where every address took the connection
# reported some 150 of 254, real servers among the missing. Here every host answers the ping a
# second after it took the connection, and one of them is a real server on an address of its own.
def test_a_subnet_scan_at_1024_descriptors_finds_every_server(zoo_dir):
    subnet = "127.67.%d" % _third_byte(0)
    real = "%s.77" % subnet

    def answer(request):
        time.sleep(1)
        return task_reply(request)

    with ReplyPeer(answer, addresses=["%s.%d" % (subnet, host) for host in range(1, 255) if host != 77]) as peer, \
            Kestrum.Server(peer.port, str(zoo_dir), "", host=real) as srv:
        srv.start()
        run = child_run(DETECT_CODE % (1024, 'detect_subnet_servers("%s.1:%d", "255.255.255.0")' % (subnet, peer.port)),
                        timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    assert "found 254 ok 254" in run.stdout, run.stdout


# Ctrl-C took effect only when the whole scan had ended: 6.6 s late on a /23, 13 to 17 minutes on a
# /16 of silent hosts. Now between batches: a batch of hosts that take the connection and never
# answer lasts about 4 s, and this /21 of them (the child's own listeners, which never accept)
# would take eight.
@pytest.mark.serial
def test_ctrl_c_ends_a_scan_between_its_batches():
    network = "127.68.%d" % (_third_byte(1) // 8 * 8)
    run = child_run("""
import os, resource, signal, socket, threading, time, pelorin
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if hard != resource.RLIM_INFINITY and hard < 4096:
    print("skip: %%d descriptors" %% hard)
    raise SystemExit
resource.setrlimit(resource.RLIMIT_NOFILE, (8192 if hard == resource.RLIM_INFINITY else min(hard, 8192), hard))
base = [int(part) for part in %r.split(".")]
addresses = ["127.%%d.%%d.%%d" %% (base[1], base[2] + n // 256, n %% 256) for n in range(1, 2047)]
listeners = [socket.create_server((addresses[0], 0), backlog=8)]
port = listeners[0].getsockname()[1]
listeners += [socket.create_server((address, port), backlog=8) for address in addresses[1:]]
threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
signalled = time.monotonic() + 1.0
try:
    found = pelorin.detect_subnet_servers("%%s:%%d" %% (addresses[0], port), "255.255.248.0")
    print("no interrupt", len(found))
except KeyboardInterrupt:
    print("interrupted after %%.1f" %% (time.monotonic() - signalled))
""" % network, timeout=180)
    if run.stdout.startswith("skip"):
        pytest.skip(run.stdout)
    assert "interrupted after" in run.stdout, (run.stdout, run.stderr[-2000:])
    assert float(run.stdout.split("interrupted after ")[1].split()[0]) < 15, run.stdout


# An absent host is an expected answer: a /24 wrote 254 records to the error log, and a /16 rotated
# the application's own records out of it. A hostile host's reply to the ping is bounded too.
def test_absent_hosts_leave_no_error_record_and_hostile_ones_cost_little(tmp_path):
    subnet = "127.69.%d" % _third_byte(2)
    big = b"[" + b"{}," * (8 << 20) + b"{}]"
    hostile = ["%s.%d" % (subnet, host) for host in (2, 3, 5)]
    with ReplyPeer(lambda request: b'{"VERSION":4,"success":true,"x":' + big + b"}", addresses=hostile) as peer:
        code = DETECT_CODE % (1024, 'detect_subnet_servers("%s.1:%d", "255.255.255.248")' % (subnet, peer.port))
        run = subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=str(BIN_DIR),
                                                                      APPDATA=str(tmp_path)),
                             capture_output=True, text=True, timeout=120)
    assert "found 3 ok 0" in run.stdout, (run.stdout, run.stderr[-2000:])
    # Three replies of 24 MiB each, refused at their announced length.
    assert int(run.stdout.split("grown_mib ")[1].split()[0]) < 64, run.stdout
    logged = "".join(path.read_text(errors="replace") for path in tmp_path.rglob("qv_log.*"))
    assert "Error connecting" not in logged and "Packet payload" not in logged, logged[-2000:]


@pytest.mark.parametrize("call, error, text", [
    ('detect_subnet_servers("10.0.0.7:99999", "255.255.255.0")', ValueError,
     "port '99999' of '10.0.0.7:99999' is not a number from 1 to 65535"),
    ('detect_subnet_servers("10.0.0.7:http", "255.255.255.0")', ValueError,
     "port 'http' of '10.0.0.7:http' is not a number from 1 to 65535"),
    ('detect_hostname_servers("node:x", 1, 2)', ValueError, "port 'x' of 'node:x' is not a number from 1 to 65535"),
    ('detect_hostname_servers("node", 1, 4, 1 << 25)', ValueError,
     "host names of up to 33554436 characters (prefix of 4, numeral width 33554432): a host name has at most 253"),
])
def test_detection_refuses_ports_and_names_no_host_has(call, error, text):
    with raises_exactly(error, text):
        eval("pelorin." + call)


# One model whose parameter had another JSON kind ended the whole search: the server loads and
# serves "InputQuantEn": "no" all the same, and find_model found nothing, though a later model
# matched.
def test_find_model_skips_a_model_it_cannot_read(tmp_path):
    (tmp_path / "a_unreadable.json").write_text(json.dumps(dummy_model(PRE_PROCESS=[{"InputQuantEn": "no"}])))
    (tmp_path / "b_plain.json").write_text(json.dumps(dummy_model()))
    with Kestrum.Server(0, str(tmp_path)) as srv:
        srv.start()
        url = "127.0.0.1:%d" % srv.port
        assert [m.name for m in pelorin.get_modelzoo_list(url)] == ["a_unreadable", "b_plain"]
        # The model that cannot be read is skipped, whatever the query.
        for query, found in [(pelorin.ModelQuery(model_quantized=pelorin.ModelQuery.No), "b_plain"),
                             (pelorin.ModelQuery(), "b_plain"),
                             (pelorin.ModelQuery("a_"), "")]:
            assert pelorin.find_model(url, query).name == found, query
