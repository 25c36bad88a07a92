"""What the tests of the task servers share: the servers in a child process (ServerChild, over
tests/fixtures/qv_hostile_servers.py; tests take it through conftest's server_child fixture), the
DUMMY model of the test zoos, and the independent peers that speak to the servers: raw sockets
with the TCP framing, a WebSocket by hand, http.client for the routes, with the waits they make."""

import base64
import http.client
import json
import os
import re
import resource
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import msgpack

from helpers import BIN_DIR, websocket_client_frame

FIXTURES = Path(__file__).resolve().parents[1] / "fixtures"
# Only keeps a broken test from hanging; passing tests wait far less.
WAIT_S = 20.0
MIB = 1 << 20
# The protocols of a URL: the TCP task server's and the HTTP one's.
PROTOCOLS = ["asio", "http"]
# Allocator caches, thread stacks and socket buffers of a few connections; what an unbounded
# buffer takes in these tests is several times more.
RSS_MARGIN_MIB = 24.0


def dummy_model(**extra):
    """A DUMMY-device model: its result is the frame's bytes read as JSON, one per input."""
    return {"ConfigVersion": 11, "Checksum": "c0", "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
            "MODEL_PARAMETERS": [{"ModelPath": "dummy.model"}], **extra}


def zoo_make(tmp_path_factory, prefix, files):
    """A zoo folder of a test module (named after prefix): files maps each file's path in it (a
    folder made as needed) to its JSON value, or to a text written as it is."""
    zoo = tmp_path_factory.mktemp(prefix)
    for name, content in files.items():
        path = zoo / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    return zoo


# ---- the serve command as a child process ----

# The serve command's ready line: its protocol, its port, the metrics port of a TCP server that has
# one, and what it says of its zoo's models after "; ".
SERVE_READY_LINE = re.compile(
    r"kestrum-serve: serving \S+ on (\w+) port (\d+),(?: metrics on port (\d+),)? ready(?:; (.*))?\n")


def serve_command_start(args, env=None, stderr=subprocess.PIPE):
    """kestrum-serve with args as a child process of text pipes (stderr: subprocess.PIPE, or None
    for the test's own): the build's modules, and without the test run's QV_SERVER_LIMITS unless env
    gives it. Tests start it through conftest's serve_command fixture, which ends it."""
    environment = dict(os.environ, PYTHONPATH=str(BIN_DIR), **(env or {}))
    if "QV_SERVER_LIMITS" not in (env or {}):
        environment.pop("QV_SERVER_LIMITS", None)
    return subprocess.Popen([sys.executable, "-m", "kestrum_serve", *args], stdout=subprocess.PIPE,
                            stderr=stderr, text=True, env=environment)


def serve_ready(child):
    """The child's first line and its match of SERVE_READY_LINE, None when it is no ready line."""
    line = child.stdout.readline()
    return line, SERVE_READY_LINE.fullmatch(line)


def serve_drained(child, signum=signal.SIGTERM):
    """Signals the child (SIGTERM: it drains) and waits for its end: its exit code and the lines it
    wrote after its ready line."""
    child.send_signal(signum)
    code = child.wait(WAIT_S)
    return code, child.stdout.read().splitlines()


class ServeCommands:
    """The serve commands a test (or a module's fixture) starts: calling it starts one, as
    serve_command_start does; end() kills each one still alive and waits for each, so that no
    child outlives the test however it ended."""

    def __init__(self):
        self.children = []

    def __call__(self, args, env=None, stderr=subprocess.PIPE):
        self.children.append(serve_command_start(args, env=env, stderr=stderr))
        return self.children[-1]

    def end(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
        for child in self.children:
            child.wait(WAIT_S)


# ---- the servers in a child process ----

class ServerChild:
    """Task servers in a child process (tests/fixtures/qv_hostile_servers.py): the ports of those it
    runs in tcp and http (None for one it does not run), port for the only one."""

    def __init__(self, zoo, servers=("tcp", "http"), limits=None, env=None, descriptors=None, trace_level=None,
                 stay=False):
        """servers: which to run; limits: the server limits scaled down (QV_SERVER_LIMITS); env:
        variables the child gets besides the test's; descriptors: the (soft, hard) limits of open
        descriptors it starts with; trace_level: the level of every trace group, set before the
        servers start; stay: the child goes on once its servers have stopped, for start()."""
        env = dict(os.environ, **(env or {}))
        if limits:
            env["QV_SERVER_LIMITS"] = json.dumps(limits)
        if trace_level is not None:
            env["QV_TEST_TRACE_LEVEL"] = str(trace_level)

        def descriptors_set():
            if descriptors:
                resource.setrlimit(resource.RLIMIT_NOFILE, descriptors)
        self.stay = stay
        self.child = subprocess.Popen([sys.executable, str(FIXTURES / "qv_hostile_servers.py"), str(BIN_DIR),
                                       str(zoo), ",".join(servers), "stay" if stay else "go"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, env=env,
                                      preexec_fn=descriptors_set if descriptors else None)
        ports = json.loads(self.child.stdout.readline() or "{}")
        assert set(ports) == set(servers), "the servers did not start: %s" % ports
        self.tcp, self.http = ports.get("tcp"), ports.get("http")
        self.port = ports[servers[0]] if len(servers) == 1 else None
        self.serving = set(servers)

    def ask(self, command):
        """The child's answer to one command line (callers that share a child take turns)."""
        self.child.stdin.write(command + "\n")
        self.child.stdin.flush()
        return json.loads(self.child.stdout.readline() or "null")

    def accounting(self):
        return self.ask("accounting")

    def end_counts(self):
        """{"tcp": table, "http": table} of how the servers' connections, streams and frames ended
        and what they refused, by kind, summed over their restarts."""
        return self.ask("end_counts")

    def stop_one(self, name):
        """Stops the one server ("tcp" or "http"), the other serving on; the seconds it took. The
        child exits with 99 once none serves."""
        took = self.ask("stop " + name)[name]
        self.serving.discard(name)
        if not self.serving and not self.stay:
            assert self.child.wait(WAIT_S) == 99
        return took

    def stop(self):
        """Stops what still serves, HTTP first; the seconds each stop() took, by server. The child
        then exits with 99, unless it stays."""
        took = self.ask("stop")
        self.serving.clear()
        if not self.stay:
            assert self.child.wait(WAIT_S) == 99
        return took

    def drain(self, seconds):
        """Drains what still serves, side by side, each drain(seconds) ending with its server
        stopped; the seconds each took, by server. A child made with stay goes on."""
        took = self.ask("drain %r" % float(seconds))
        self.serving.clear()
        if not self.stay:
            assert self.child.wait(WAIT_S) == 99
        return took

    def start(self):
        """Starts the stopped servers again on their ports (a child made with stay)."""
        started = self.ask("start")
        assert all(started[name] == getattr(self, name) for name in started), started
        self.serving.update(started)

    def alive(self):
        return self.child.poll() is None

    def _status(self, key):
        with open("/proc/%d/status" % self.child.pid) as status:
            return next(int(line.split()[1]) for line in status if line.startswith(key + ":"))

    def rss_mib(self):
        return self._status("VmRSS") / 1024.0

    def threads(self):
        return self._status("Threads")

    def close(self):
        if self.alive():
            self.child.kill()
        self.child.wait()


# ---- TCP ----

class Client:
    """A raw TCP peer: frames of the task protocol's framing (4-byte big-endian length, then the
    payload), from a loopback address of its choice."""

    def __init__(self, port, source="127.0.0.1", rcvbuf=None):
        """rcvbuf: a receive buffer this small, set before the connection so that its window stays
        small too (shrunk after it, the window already offered lets the server send past the buffer:
        the kernel drops what does not fit, and the server's backed-off resends can stall both
        directions for many seconds on a loaded machine)."""
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT_S)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))

    def send(self, payload):
        if not isinstance(payload, bytes):
            payload = json.dumps(payload).encode()
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                return None
            data += piece
        return data

    def frame(self):
        """The next frame's payload, or None when the server closed the connection."""
        head = self._exact(4)
        return None if head is None else self._exact(struct.unpack(">I", head)[0])

    def ask(self, command):
        self.send(command)
        return self.frame()

    def close(self):
        self.sock.close()


def ask(port, command):
    client = Client(port)
    try:
        return client.ask(command)
    finally:
        client.close()


def error_text(reply):
    """The message of a TCP command's error reply."""
    value = json.loads(reply)
    assert value["success"] is False and value["VERSION"] == 4, value
    return value["msg"]


# ---- HTTP and WebSocket ----

def request(port, method, path, body=None, headers=None, source="127.0.0.1"):
    """One HTTP request on a connection of its own: (status, content type, headers, body)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_S, source_address=(source, 0))
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, response.getheader("Content-Type"), dict(response.getheaders()), response.read()
    finally:
        connection.close()


def error_msg(body):
    """The message of an HTTP error reply's body."""
    value = json.loads(body)
    assert value["success"] is False and set(value) == {"success", "msg"}, value
    return value["msg"]


class RawWebSocket:
    """A WebSocket client by hand: masked frames of any kind, fragments without FIN, and no
    reading unless asked."""

    def __init__(self, port, headers="", source="127.0.0.1", rcvbuf=None):
        """source: the address to connect from; rcvbuf: a receive buffer this small, set before the
        connection so that its window stays small too."""
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT_S)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%s\r\n"
                           % (port, key, headers)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            piece = self.sock.recv(4096)
            assert piece, head
            head += piece
        assert head.startswith(b"HTTP/1.1 101"), head
        self.rest = head.split(b"\r\n\r\n", 1)[1]

    frame = staticmethod(websocket_client_frame)

    def send(self, payload, opcode=2, fin=True):
        self.sock.sendall(self.frame(payload, opcode, fin))

    def _exact(self, n):
        while len(self.rest) < n:
            piece = self.sock.recv(65536)
            if not piece:
                return None
            self.rest += piece
        data, self.rest = self.rest[:n], self.rest[n:]
        return data

    def message(self):
        """The payload of the next data message, its fragments joined (control frames skipped);
        None at the end."""
        message = b""
        while True:
            head = self._exact(2)
            if head is None:
                return None
            size = head[1] & 0x7F
            if size == 126:
                size = struct.unpack(">H", self._exact(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self._exact(8))[0]
            payload = self._exact(size)
            if head[0] & 0x0F in (0, 1, 2):
                message += payload
                if head[0] & 0x80:
                    return message
            if head[0] & 0x0F == 8:
                return None

    def configure(self, config=None):
        request = {"name": "dummy"}
        if config:
            request["config"] = config
        self.send(json.dumps(request).encode(), opcode=1)
        reply = msgpack.unpackb(self.message())
        assert reply["success"] is True, reply

    def close(self):
        self.sock.close()


# ---- what a peer waits for ----

def closed_within(sock, seconds):
    """Whether the peer ended the connection (end of stream or reset) within seconds; what it
    sent before is read and dropped."""
    sock.settimeout(0.05)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            continue
        except OSError:
            return True
    return False


def read_to_end(sock):
    """Everything the peer sends until it ends the connection (the socket's own time-out bounds
    each read)."""
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            return data
        data += piece


def close_frame(ws, seconds):
    """The code and reason of the server's close frame within seconds, or None when none came."""
    ws.sock.settimeout(seconds)
    while True:
        head = ws._exact(2)
        if head is None:
            return None
        size = head[1] & 0x7F
        if size == 126:
            size = struct.unpack(">H", ws._exact(2))[0]
        elif size == 127:
            size = struct.unpack(">Q", ws._exact(8))[0]
        payload = ws._exact(size)
        if head[0] & 0x0F == 8:
            return struct.unpack(">H", payload[:2])[0], payload[2:].decode()


def send_until_stalled(sock, chunks, stall_s=0.5):
    """Sends the chunks until the peer stops taking them (stall_s without progress) or ends the
    connection; returns the bytes sent."""
    sock.settimeout(stall_s)
    sent = 0
    for chunk in chunks:
        view = memoryview(chunk)
        while view:
            try:
                n = sock.send(view)
            except (socket.timeout, BlockingIOError):
                return sent
            except OSError:
                return sent
            sent += n
            view = view[n:]
    return sent


def reset(sock):
    """Closes with a connection reset rather than an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


# ---- hostile servers: what a client meets at an address that answers wrongly ----

class ReplyPeer:
    """A hostile AI server (or status collector) on loopback: for every request it reads, a TCP
    command frame (protocol "asio") or an HTTP request ("http"), it sends answer(request): for TCP
    the payload of one frame, for HTTP (status, body), where a body that is a number is that many
    bytes sent without a length (or until the client goes); None closes the connection. The
    request is the frame's JSON value, or (method, path, body) for HTTP. Listens on one port of
    each address given, every connection on a thread of its own; all of it ends with the with
    block."""

    def __init__(self, answer, protocol="asio", addresses=("127.0.0.1",)):
        self.answer, self.protocol = answer, protocol
        self.stopping = threading.Event()
        self.listeners = [socket.create_server((addresses[0], 0))]
        self.port = self.listeners[0].getsockname()[1]
        self.listeners += [socket.create_server((address, self.port)) for address in addresses[1:]]
        self.requests = 0
        self.threads = []

    def __enter__(self):
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(WAIT_S)
        for thread in self.threads:
            thread.join(WAIT_S)
        for listener in self.listeners:
            listener.close()

    def url(self, address="127.0.0.1"):
        return "%s://%s:%d" % (self.protocol, address, self.port)

    def _accept(self):
        with selectors.DefaultSelector() as selector:
            for listener in self.listeners:
                selector.register(listener, selectors.EVENT_READ)
            while not self.stopping.is_set():
                for key, _ in selector.select(0.05):
                    try:
                        sock, _ = key.fileobj.accept()
                    except OSError:
                        continue
                    thread = threading.Thread(target=self._serve, args=(sock,), daemon=True)
                    self.threads.append(thread)
                    thread.start()

    def _exact(self, sock, n):
        data = b""
        while len(data) < n and not self.stopping.is_set():
            try:
                piece = sock.recv(min(n - len(data), MIB))
            except socket.timeout:
                continue
            if not piece:
                return None
            data += piece
        return data if len(data) == n else None

    def _request(self, sock):
        if self.protocol == "asio":
            head = self._exact(sock, 4)
            size = head and struct.unpack(">I", head)[0]
            body = self._exact(sock, size) if head and 0 < size <= MIB else None
            return None if body is None else json.loads(body)
        head = b""
        while b"\r\n\r\n" not in head:
            piece = self._exact(sock, 1)
            if piece is None:
                return None
            head += piece
        lines = head.decode("latin-1").split("\r\n")
        length = next((int(line.split(":", 1)[1]) for line in lines if line.lower().startswith("content-length:")), 0)
        body = self._exact(sock, length) if length else b""
        if body is None:
            return None
        return tuple(lines[0].split(" ")[:2]) + (body,)

    def _send(self, sock, data, deadline):
        """False once the client is gone, the time is up or the peer stops."""
        view = memoryview(data)
        while view:
            if time.monotonic() > deadline or self.stopping.is_set():
                return False
            try:
                view = view[sock.send(view):]
            except socket.timeout:
                continue
        return True

    def _serve(self, sock):
        sock.settimeout(0.05)
        deadline = time.monotonic() + WAIT_S
        try:
            while time.monotonic() < deadline:
                request = self._request(sock)
                if request is None:
                    return
                self.requests += 1
                answer = self.answer(request)
                if answer is None:
                    return
                if self.protocol == "asio":
                    data = struct.pack(">I", len(answer)) + answer
                elif isinstance(answer[1], int):
                    self._send(sock, b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\n\r\n" % answer[0], deadline)
                    piece, left = b" " * MIB, answer[1]
                    while left > 0 and self._send(sock, piece[:left], deadline):
                        left -= MIB
                    return
                else:
                    status, body = answer
                    data = (b"HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                            % (status, len(body))) + body
                self._send(sock, data, deadline)
        except OSError:
            pass
        finally:
            sock.close()


class ProxyRelay:
    """A trusted proxy on loopback: relays every connection it accepts to the server's port from
    the proxy's own address, a PROXY header naming client (an address of another computer) first,
    so that the server serves it as that remote client. Every relay ends with the with block."""

    def __init__(self, server_port, proxy="127.0.0.10", client="192.0.2.7"):
        self.server_port, self.proxy, self.client = server_port, proxy, client
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]

    def __enter__(self):
        self.threads[0].start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for thread in list(self.threads):
            thread.join(WAIT_S)
        self.listener.close()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                inbound, _ = self.listener.accept()
            except OSError:
                continue
            outbound = socket.socket()
            outbound.bind((self.proxy, 0))
            outbound.connect(("127.0.0.1", self.server_port))
            outbound.sendall(("PROXY TCP4 %s 127.0.0.1 40000 %d\r\n" % (self.client, self.server_port)).encode())
            for source, target in ((inbound, outbound), (outbound, inbound)):
                thread = threading.Thread(target=self._pump, args=(source, target), daemon=True)
                self.threads.append(thread)
                thread.start()

    def _pump(self, source, target):
        source.settimeout(0.05)
        deadline = time.monotonic() + WAIT_S
        try:
            while not self.stopping.is_set() and time.monotonic() < deadline:
                try:
                    data = source.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass
        for sock in (source, target):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
