"""Several task servers behind a real HAProxy (Debian's, installed by scripts/setup), all on
loopback: three nodes, each a TCP and an HTTP server run by the serve command in processes of
their own on an address of their own (127.0.0.21..23), HAProxy in TCP mode in front of both
ports with send-proxy-v2 from 127.0.0.10 (the servers' one trusted proxy) and health checks on
readiness. Through the balancer: pelorin streams on both transports spread over the nodes (each
node's metrics show its share); two clients of two loopback addresses each meet their own share
of the per-address connection cap, and relayed TCP streams of two addresses each hold their own
share of the bytes in flight on one node; a local-only command from a client the header names as remote
is refused; a node drained by SIGTERM while clients stream ends its streams whole and new streams
go to the others; a node killed with SIGKILL gives its clients a clear error and the health check
takes it out. Every wait is bounded; the figures of the run are printed."""

import http.client
import json
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time

import msgpack
import pytest
from prometheus_client.parser import text_string_to_metric_families

import pelorin
from server_peers import WAIT_S, Client, dummy_model, read_to_end, serve_ready

# Health checks, drains and kills are timed against each other: the test runs alone.
pytestmark = pytest.mark.serial

PROXY = "127.0.0.10"
NODES = ["127.0.0.21", "127.0.0.22", "127.0.0.23"]
PER_PEER = 10  # connections_per_peer_max of every node
HOLD_BYTES = 3 << 20  # a frame's input of the in-flight shares' check
IN_FLIGHT_PER_PEER = 4 << 20  # in_flight_bytes_per_peer_max of every node: one such frame, not two
CHECK_MS = 100  # HAProxy's health-check interval
FRAMES = 40


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Node:
    """One node: a TCP server (with its metrics port) and an HTTP server, each a serve command."""

    def __init__(self, zoo, host, serve_command):
        self.host = host
        common = [str(zoo), "--port", "0", "--host", host, "--trusted-proxies", PROXY,
                  "--limit", "connections_per_peer_max=%d" % PER_PEER,
                  "--limit", "in_flight_bytes_per_peer_max=%d" % IN_FLIGHT_PER_PEER, "--limit", "room_wait_max_ms=500",
                  "--drain-seconds", "20"]
        self.children = {protocol: serve_command(["--protocol", protocol, *common, *extra], stderr=None)
                         for protocol, extra in (("asio", ["--metrics-port", "0"]), ("http", []))}

    def ready_wait(self):
        for protocol, child in self.children.items():
            line, found = serve_ready(child)
            assert found, (protocol, line)
            if protocol == "asio":
                self.tcp_port, self.metrics_port = int(found.group(2)), int(found.group(3))
            else:
                self.http_port = int(found.group(2))

    def frames(self):
        """Frames received by transport, from the node's own metrics."""
        counts = {}
        for port in (self.metrics_port, self.http_port):
            connection = http.client.HTTPConnection(self.host, port, timeout=WAIT_S)
            connection.request("GET", "/metrics")
            for family in text_string_to_metric_families(connection.getresponse().read().decode()):
                for sample in family.samples:
                    if sample.name == "kestrum_frames_received_total":
                        counts[sample.labels["transport"]] = counts.get(sample.labels["transport"], 0) + sample.value
            connection.close()
        return counts

    def connections_settled(self):
        """The seconds until the node's TCP server holds no connection (its own metrics, bounded by
        WAIT_S); None when it still holds some then."""
        began = time.monotonic()
        while time.monotonic() - began < WAIT_S:
            connection = http.client.HTTPConnection(self.host, self.metrics_port, timeout=WAIT_S)
            connection.request("GET", "/metrics")
            text = connection.getresponse().read().decode()
            connection.close()
            if any(sample.name == "kestrum_server_connections" and sample.value == 0
                   for family in text_string_to_metric_families(text) for sample in family.samples):
                return time.monotonic() - began
            time.sleep(0.02)
        return None

    def signal(self, signum):
        for child in self.children.values():
            child.send_signal(signum)

    def wait(self):
        return {protocol: child.wait(WAIT_S) for protocol, child in self.children.items()}


class Balancer:
    """HAProxy in front of the nodes' TCP and HTTP ports, with a third front door that itself
    takes a PROXY header (accept-proxy), as a balancer behind another proxy does."""

    def __init__(self, tmp_path, nodes):
        self.tcp_port, self.http_port, self.relay_port = free_port(), free_port(), free_port()
        self.socket_path = str(tmp_path / "haproxy.sock")
        self.config = tmp_path / "haproxy.cfg"
        self.config.write_text(balancer_config(nodes, self.tcp_port, self.http_port, self.relay_port,
                                               self.socket_path))
        self.child = subprocess.Popen(["haproxy", "-db", "-f", str(self.config)], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True)

    def stats(self):
        """{(backend, server): its row} from HAProxy's statistics."""
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(WAIT_S)
            sock.connect(self.socket_path)
            sock.sendall(b"show stat\n")
            data = read_to_end(sock)
        lines = data.decode().splitlines()
        header = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(header, line.split(","))) for line in lines[1:] if line]
        return {(row["pxname"], row["svname"]): row for row in rows if row["svname"].startswith("node")}

    def states(self):
        """{(backend, server): status} from HAProxy's statistics."""
        return {key: row["status"] for key, row in self.stats().items()}

    def states_wait(self, predicate):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            try:
                states = self.states()
                if predicate(states):
                    return states
            except OSError:
                pass  # not listening yet
            time.sleep(0.05)
        raise AssertionError("HAProxy's servers did not reach the state: %r" % self.states())

    def end(self):
        self.child.terminate()
        try:
            self.child.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            self.child.kill()
            self.child.wait()


def balancer_config(nodes, tcp_port, http_port, relay_port, socket_path):
    """The configuration of the README's section "Serving several servers", with this run's ports."""
    tcp_servers = "\n".join(
        "    server node%d %s:%d send-proxy-v2 check port %d" % (i, node.host, node.tcp_port, node.metrics_port)
        for i, node in enumerate(nodes))
    http_servers = "\n".join(
        "    server node%d %s:%d send-proxy-v2 check check-send-proxy" % (i, node.host, node.http_port)
        for i, node in enumerate(nodes))
    return f"""global
    maxconn 256
    nbthread 2
    stats socket {socket_path} mode 600 level admin

defaults
    mode tcp
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    timeout check 1s
    option redispatch
    retries 2

frontend tcp_in
    bind 127.0.0.1:{tcp_port}
    default_backend tcp_servers

frontend http_in
    bind 127.0.0.1:{http_port}
    default_backend http_servers

frontend relay_in
    bind 127.0.0.1:{relay_port} accept-proxy
    default_backend tcp_servers

backend tcp_servers
    balance roundrobin
    option httpchk GET /v1/ready
    default-server inter {CHECK_MS}ms fall 1 rise 2 source {PROXY}
{tcp_servers}

backend http_servers
    balance roundrobin
    option httpchk GET /v1/ready
    default-server inter {CHECK_MS}ms fall 1 rise 2 source {PROXY}
{http_servers}
"""


class Stream(threading.Thread):
    """A pelorin stream of FRAMES frames, paced, through the balancer; its results and error kept."""

    def __init__(self, url, pace_s=0.0):
        super().__init__(daemon=True)
        self.url, self.pace_s = url, pace_s
        # Set once results come (its server serves it, not a command still on its way) or it ended.
        self.started = threading.Event()
        self.results, self.error, self.sent = [], None, 0

    def run(self):
        try:
            model = pelorin.AIModelAsync(self.url, "slow", frame_queue_depth=4, inference_timeout_ms=15000)
            model.observe_output_stream(self._result)
            with model:
                for i in range(FRAMES):
                    model.predict(json.dumps({"i": i}).encode(), str(i))
                    self.sent += 1
                    time.sleep(self.pace_s)
        except Exception as error:  # the test reads it
            self.error = str(error)
        finally:
            self.started.set()

    def _result(self, result, info):
        self.results.append((result, info))
        if len(self.results) == 3:
            self.started.set()

    def whole(self):
        return self.error is None and self.results == [({"i": i}, str(i)) for i in range(FRAMES)]


def streams_run(urls, pace_s=0.0):
    streams = [Stream(url, pace_s) for url in urls]
    for stream in streams:
        stream.start()
        time.sleep(0.05)  # one after the other, so that the balancer's turns spread them
    for stream in streams:
        stream.join(WAIT_S * 2)
    return streams


def held_stream(node, source):
    """A TCP stream relayed for source to node as the balancer relays it (from its address, with a
    version 2 PROXY header naming source), whose one frame of HOLD_BYTES is in flight while the
    model holds it."""
    sock = socket.create_connection((node.host, node.tcp_port), timeout=WAIT_S, source_address=(PROXY, 0))
    addresses = socket.inet_aton(source) + socket.inet_aton(node.host) + struct.pack(">HH", 40000, node.tcp_port)
    sock.sendall(b"\r\n\r\n\x00\r\nQUIT\n\x21\x11" + struct.pack(">H", len(addresses)) + addresses)
    client = Client.__new__(Client)
    client.sock = sock
    client.send({"op": "stream", "VERSION": 4, "name": "hold"})
    client.send(b'"' + b"x" * (HOLD_BYTES - 2) + b'"')
    client.send(b"")
    return client


def share_check(port, source, command_count):
    """Opens command_count connections from source through the balancer and asks each for a sleep
    command: the replies, the connections kept open."""
    clients, replies = [], []
    for _ in range(command_count):
        client = Client(port, source)
        frame = client.ask({"op": "sleep", "VERSION": 4})
        replies.append(None if frame is None else json.loads(frame))
        clients.append(client)
    return replies, clients


@pytest.fixture
def cluster(tmp_path, serve_command):
    if shutil.which("haproxy") is None:
        pytest.fail("HAProxy is not installed: run scripts/setup")
    zoo = tmp_path / "zoo"
    zoo.mkdir()
    (zoo / "slow.json").write_text(json.dumps(dummy_model(DEVICE=[
        {"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", "SimulateTime_ms": 5}])))
    # A frame held in flight for a while: the model's time.
    (zoo / "hold.json").write_text(json.dumps(dummy_model(DEVICE=[
        {"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY", "SimulateTime_ms": 3000}])))
    # The nodes' commands end with the test (serve_command).
    nodes = [Node(zoo, host, serve_command) for host in NODES]
    balancer = None
    try:
        for node in nodes:
            node.ready_wait()
        balancer = Balancer(tmp_path, nodes)
        balancer.states_wait(lambda states: len(states) == 6 and all(s == "UP" for s in states.values()))
        yield nodes, balancer
    finally:
        if balancer is not None:
            balancer.end()


def test_servers_behind_haproxy(cluster):
    nodes, balancer = cluster
    tcp_url = "asio://127.0.0.1:%d" % balancer.tcp_port
    http_url = "http://127.0.0.1:%d" % balancer.http_port
    figures = {}

    # Streams on both transports spread over the nodes, each node's metrics showing its share. The
    # balancer takes turns by connection, and a TCP stream is two (its client's command connection,
    # then the stream's), which the balancer may take in either order: a round whose TCP streams
    # missed a node although the balancer turned over every server is run again, at most three
    # times, as is one in which a health check took a node down meanwhile (one slow answer does).
    rounds = []
    for _ in range(4):
        stats_before = balancer.stats()
        counts = [node.frames() for node in nodes]
        streams = streams_run([tcp_url] * 6 + [http_url] * 6)
        assert all(stream.whole() for stream in streams), [(s.url, s.error, len(s.results)) for s in streams]
        shares = [{transport: share.get(transport, 0) - earlier.get(transport, 0) for transport in ("tcp", "websocket")}
                  for share, earlier in zip((node.frames() for node in nodes), counts)]
        stats_after = balancer.stats()
        connections = {key: int(row["stot"]) - int(stats_before[key]["stot"]) for key, row in stats_after.items()}
        went_down = sorted(key for key, row in stats_after.items()
                           if int(row["chkdown"] or 0) > int(stats_before[key]["chkdown"] or 0))
        rounds.append({"frames per node (tcp, websocket)": [(s["tcp"], s["websocket"]) for s in shares],
                       "connections per server": {"%s/%s" % key: count for key, count in sorted(connections.items())},
                       "taken down by a health check": ["%s/%s" % key for key in went_down]})
        spread = all(share[transport] > 0 for share in shares for transport in ("tcp", "websocket"))
        if spread or not (went_down or all(count > 0 for count in connections.values())):
            break
    figures["spread rounds"] = rounds
    for transport in ("tcp", "websocket"):
        assert sum(share[transport] for share in shares) == 6 * FRAMES
        assert all(share[transport] > 0 for share in shares), rounds

    # Two clients of two addresses: each holds its own share on every node, not one shared share.
    first, first_clients = share_check(balancer.tcp_port, "127.0.0.2", PER_PEER * len(nodes))
    second, second_clients = share_check(balancer.tcp_port, "127.0.0.3", PER_PEER * len(nodes))
    assert all(reply == {"VERSION": 4, "success": True} for reply in first + second), first + second
    beyond = Client(balancer.tcp_port, "127.0.0.2")
    reply = json.loads(beyond.frame())
    assert reply["success"] is False and ("ASIO AI server: connection from '127.0.0.2' refused: its address holds as "
                                          "many connections as one address may (%d, connections_per_peer_max)"
                                          % PER_PEER) in reply["msg"], reply
    for client in [beyond] + first_clients + second_clients:
        client.close()
    # The proxy closes its connections of those clients as they go, and the node notices each a
    # moment later: until then it still counts them in each address's share, and a relayed stream
    # of 127.0.0.2 opened at once could be refused as one beyond it.
    settled = nodes[0].connections_settled()
    figures["seconds until node 0 held none of the share check's connections"] = settled
    assert settled is not None, "node 0 still holds connections of the share check's clients"

    # Relayed TCP streams of two addresses on one node at once: each client's frame is its own in
    # flight, not the proxy's one share; a second frame of the first client meets its own share.
    held = [held_stream(nodes[0], source) for source in ("127.0.0.2", "127.0.0.3", "127.0.0.2")]
    results = []
    for client in held:
        result = client.frame()
        results.append(msgpack.unpackb(result) if result else result)
        client.close()
    figures["relayed streams' held frames (result bytes or error)"] = [
        len(r) if isinstance(r, str) else r for r in results]
    assert [len(result) if isinstance(result, str) else None for result in results[:2]] == [HOLD_BYTES - 2] * 2
    assert results[2]["success"] is False and "its address" in results[2]["msg"], results[2]

    # A local-only command from a client the headers name as remote is refused, through both proxies.
    relayed = socket.create_connection(("127.0.0.1", balancer.relay_port), timeout=WAIT_S)
    relayed.sendall(b"PROXY TCP4 192.0.2.7 127.0.0.1 40000 80\r\n")
    remote = Client.__new__(Client)
    remote.sock = relayed
    reply = json.loads(remote.ask({"op": "shutdown", "VERSION": 4}))
    assert reply["success"] is False and "Server shutdown from remote client is prohibited" in reply["msg"], reply
    remote.close()
    assert all(child.poll() is None for node in nodes for child in node.children.values())

    # A drain while clients stream: the drained node's streams end whole, none sees an error, and
    # once the health check has taken it out new streams go to the others.
    during = [Stream(url, 0.03) for url in [tcp_url] * 3 + [http_url] * 3]
    for stream in during:
        stream.start()
        assert stream.started.wait(WAIT_S)
    before = nodes[0].frames()
    nodes[0].signal(signal.SIGTERM)
    balancer.states_wait(lambda states: states[("tcp_servers", "node0")].startswith("DOWN")
                         and states[("http_servers", "node0")].startswith("DOWN"))
    others_before = [nodes[i].frames() for i in (1, 2)]
    after = streams_run([tcp_url] * 3 + [http_url] * 3)
    for stream in during:
        stream.join(WAIT_S * 2)
    assert nodes[0].wait() == {"asio": 0, "http": 0}
    assert all(stream.whole() for stream in during + after), [
        (s.url, s.error, len(s.results)) for s in during + after]
    served_after = [nodes[i].frames() for i in (1, 2)]
    figures["drained node's frames when SIGTERM came; the others' after the new streams"] = (before, served_after)
    figures["streams during the drain, all whole"] = len(during)
    # The others' frames since the new streams began: theirs, beside the rest of the streams of the drain.
    assert sum(sum(share.values()) - sum(earlier.values())
               for share, earlier in zip(served_after, others_before)) >= 6 * FRAMES, (others_before, served_after)

    # A node killed while clients stream: its clients get an error naming the lost connection, the
    # health check takes it out, and new streams succeed on the last node.
    during = [Stream(url, 0.03) for url in [tcp_url] * 4 + [http_url] * 4]
    for stream in during:
        stream.start()
        assert stream.started.wait(WAIT_S)
    nodes[1].signal(signal.SIGKILL)
    nodes[1].wait()
    for stream in during:
        stream.join(WAIT_S * 2)
    failed = [stream for stream in during if stream.error is not None]
    figures["killed node's clients (url, error)"] = [
        (s.url, next(line for line in s.error.splitlines() if "closed the" in line)) for s in failed]
    assert failed, "no stream of the killed node failed"
    lost = {"asio": "closed the stream connection before sending all results",
            "http": "WebSocket: connection error on receive: the server closed the connection (it may have stopped)"}
    for stream in during:
        assert stream.whole() or lost[stream.url.split(":")[0]] in stream.error, stream.error
    balancer.states_wait(lambda states: states[("tcp_servers", "node1")].startswith("DOWN")
                         and states[("http_servers", "node1")].startswith("DOWN"))
    last = streams_run([tcp_url] * 2 + [http_url] * 2)
    assert all(stream.whole() for stream in last), [(s.url, s.error) for s in last]
    print("balancer figures:", json.dumps(figures, indent=1))


def test_readme_shows_the_balancer_configuration():
    """The README's HAProxy configuration is the one the test runs, with the README's ports."""
    from types import SimpleNamespace
    from readme_text import readme_section
    shown = re.search(r"```haproxy\n(.*?)```", readme_section("Serving several servers"), re.S).group(1)
    nodes = [SimpleNamespace(host=host, tcp_port=8778, metrics_port=8780, http_port=8779) for host in NODES]
    assert shown == balancer_config(nodes, 7778, 7779, 7777, "/run/haproxy-kestrum.sock")
