"""Small stand-ins for AI servers that misbehave, for the client module's tests: a loopback
listener that runs a script for every connection it accepts, the TCP task protocol's framing and
the server side of a WebSocket, and a runner for client code in a child process, where a crash
shows as the exit status and a hang as the time-out."""

import os
import socket
import struct
import subprocess
import sys
import threading
import time

import msgpack

from helpers import BIN_DIR

# Every wait of a stand-in ends after this long, so a test that goes wrong cannot hang.
STAND_IN_S = 30


class Connection:
    """One accepted connection: exact reads that give up when the stand-in stops."""

    def __init__(self, sock, stopping):
        self.sock = sock
        self.stopping = stopping
        sock.settimeout(0.05)

    def read(self, count):
        """Exactly count bytes; None when the client closed or the stand-in stops first."""
        data = bytearray()
        deadline = time.monotonic() + STAND_IN_S
        while len(data) < count:
            if self.stopping.is_set() or time.monotonic() > deadline:
                return None
            try:
                piece = self.sock.recv(min(count - len(data), 1 << 20))
            except socket.timeout:
                continue
            except OSError:
                return None
            if not piece:
                return None
            data += piece
        return bytes(data)

    def send(self, data):
        """False once the client is gone or the stand-in stops."""
        view = memoryview(data)
        deadline = time.monotonic() + STAND_IN_S
        while view:
            if self.stopping.is_set() or time.monotonic() > deadline:
                return False
            try:
                sent = self.sock.send(view)
            except socket.timeout:
                continue
            except OSError:
                return False
            view = view[sent:]
        return True

    def hold(self, seconds=STAND_IN_S):
        """Keeps the connection open and unread until the stand-in stops."""
        self.stopping.wait(seconds)

    # ---- the TCP task protocol: a 4-byte big-endian length, then the payload ----

    def frame_read(self):
        header = self.read(4)
        if header is None:
            return None
        (length,) = struct.unpack(">I", header)
        return self.read(length) if length else b""

    def frame_write(self, payload):
        return self.send(struct.pack(">I", len(payload)) + payload)

    # ---- the server side of a WebSocket ----

    def http_head_read(self):
        head = bytearray()
        while not head.endswith(b"\r\n\r\n"):
            byte = self.read(1)
            if byte is None:
                return None
            head += byte
        return bytes(head)

    def ws_accept(self):
        if self.http_head_read() is None:
            return False
        return self.send(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")

    def ws_read(self):
        """(opcode, payload) of one frame from the client, unmasked; None when it closed."""
        head = self.read(2)
        if head is None:
            return None
        length = head[1] & 0x7F
        if length == 126:
            extended = self.read(2)
            length = extended and struct.unpack(">H", extended)[0]
        elif length == 127:
            extended = self.read(8)
            length = extended and struct.unpack(">Q", extended)[0]
        if length is None:
            return None
        mask = self.read(4) if head[1] & 0x80 else b"\0\0\0\0"
        payload = self.read(length) if length else b""
        if mask is None or payload is None:
            return None
        return head[0] & 0x0F, bytes(b ^ mask[i & 3] for i, b in enumerate(payload)) if length < 65536 else payload

    def ws_write(self, opcode, payload, fin=True):
        head = bytes([(0x80 if fin else 0) | opcode])
        if len(payload) < 126:
            head += bytes([len(payload)])
        elif len(payload) < 65536:
            head += bytes([126]) + struct.pack(">H", len(payload))
        else:
            head += bytes([127]) + struct.pack(">Q", len(payload))
        return self.send(head + payload)

    def ws_open(self, reply=None):
        """Completes the handshake and the opening exchange; False when the client went."""
        if not self.ws_accept() or self.ws_read() is None:
            return False
        if reply is None:
            reply = msgpack.packb({"success": True, "model_params": {}})
        return self.ws_write(2, reply)


class StandIn:
    """A loopback listener that runs script(connection) for every connection it accepts, each
    on a thread of its own; stopped (and every connection closed) when the with block ends."""

    def __init__(self, script):
        self.script = script
        self.stopping = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.05)
        self.port = self.listener.getsockname()[1]
        self.threads = []
        self.accepted = 0
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(STAND_IN_S)
        for thread in self.threads:
            thread.join(STAND_IN_S)
        self.listener.close()

    def url(self, protocol):
        return "%s://127.0.0.1:%d" % (protocol, self.port)

    def _accept(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            thread = threading.Thread(target=self._serve, args=(sock,), daemon=True)
            self.threads.append(thread)
            thread.start()

    def _serve(self, sock):
        try:
            self.script(Connection(sock, self.stopping))
        except OSError:
            pass
        finally:
            sock.close()


def tcp_stream_script(stream, command=None):
    """A TCP script: the connection whose first frame asks for a stream runs stream(connection),
    any other runs command(connection, first frame) or stays unanswered."""

    def script(connection):
        first = connection.frame_read()
        if first is None:
            return
        if b'"op":"stream"' in first:
            stream(connection)
        elif command is not None:
            command(connection, first)
        else:
            while connection.frame_read() is not None:
                pass

    return script


def deep_msgpack(levels=300000):
    """A MessagePack value nested levels deep: one-element arrays around nil."""
    return b"\x91" * levels + b"\xc0"


def child_run(code, timeout=60):
    """Runs the Python code in a child process that imports the modules of this build; returns
    the finished process. A crash is a negative return code, a hang raises TimeoutExpired."""
    env = dict(os.environ)
    env["PYTHONPATH"] = str(BIN_DIR) + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)
