"""The machine's own floor under the serving benchmark: a bare loopback socket carrying the served
frame's bytes with the served framing and answering each frame with a reply of the served result's
size, so that a served side's figure is read against what loopback and the framing cost on this
machine, and what remains is what the server and the client add.

Two framings, each one connection:
- "tcp": a 4-byte big-endian length, then the payload, both ways (the TCP task protocol's frame);
- "websocket": after a minimal upgrade, each frame one masked binary client message (the payload
  XORed with a fresh 4-byte key, as a client must), unmasked by the floor's server, and each reply
  one unmasked text message.
The floor's server does nothing else with a frame: it reads it whole (and unmasks it), then writes
its reply. Its client keeps as many frames in flight as the served sides (`submit` blocks while
`depth` are out) and takes the replies on a thread of its own, handing each to `on_reply`, as the
served clients hand a result to its observer."""

import base64
import hashlib
import os
import socket
import struct
import sys
import threading

import numpy as np

TRANSPORTS = ("tcp", "websocket")
WEBSOCKET_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC11B65"


def _connection_tune(connection: socket.socket):
    # As the task servers and their clients set theirs.
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def _exactly(connection: socket.socket, view: memoryview) -> bool:
    """Fills view from the connection; false when the peer ended first."""
    got, size = 0, len(view)
    while got < size:
        n = connection.recv_into(view[got:], size - got)
        if n == 0:
            return False
        got += n
    return True


def _gathered_send(connection: socket.socket, parts):
    """Writes the parts in order with gathered writes, as the served clients write a frame."""
    views = [memoryview(p).cast("B") for p in parts]
    while views:
        sent = connection.sendmsg(views)
        while views and sent >= len(views[0]):
            sent -= len(views[0])
            views.pop(0)
        if views:
            views[0] = views[0][sent:]


def _mask_apply(data: np.ndarray, key: bytes, out: np.ndarray):
    """out = data XOR the repeated 4-byte key, as one vector operation (the tail bytes apart);
    out may be data. A buffer kept from frame to frame, as the served ends keep theirs: a fresh
    one of a large frame's size costs a page fault for each of its pages."""
    whole = len(data) - len(data) % 4
    np.bitwise_xor(data[:whole].view(np.uint32), np.frombuffer(key, np.uint32), out=out[:whole].view(np.uint32))
    np.bitwise_xor(data[whole:], np.frombuffer(key[:len(data) - whole], np.uint8), out=out[whole:len(data)])


# ---- server ----

class _TcpServerConnection:
    def __init__(self, connection: socket.socket, reply: bytes):
        self.connection = connection
        self.reply = struct.pack(">I", len(reply)) + reply
        self.header = bytearray(4)
        self.payload = bytearray()

    def serve(self):
        while _exactly(self.connection, memoryview(self.header)):
            (length,) = struct.unpack(">I", self.header)
            if length == 0:  # the stream's end
                return
            if len(self.payload) < length:
                self.payload = bytearray(length)
            if not _exactly(self.connection, memoryview(self.payload)[:length]):
                return
            self.connection.sendall(self.reply)


class _WebSocketServerConnection:
    def __init__(self, connection: socket.socket, reply: bytes):
        self.connection = connection
        length = len(reply)
        header = bytes([0x81, length]) if length < 126 else (
            bytes([0x81, 126]) + struct.pack(">H", length) if length < 65536 else
            bytes([0x81, 127]) + struct.pack(">Q", length))
        self.reply = header + reply
        self.payload = bytearray()

    def handshake(self) -> bool:
        request = b""
        while b"\r\n\r\n" not in request:
            piece = self.connection.recv(4096)
            if not piece:
                return False
            request += piece
        key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + WEBSOCKET_GUID).digest())
        self.connection.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        return True

    def serve(self):
        if not self.handshake():
            return
        head = bytearray(14)
        view = memoryview(head)
        while _exactly(self.connection, view[:2]):
            opcode, short = head[0] & 0x0F, head[1] & 0x7F
            extra = {126: 2, 127: 8}.get(short, 0)
            if not _exactly(self.connection, view[2:2 + extra + 4]):
                return
            length = short if extra == 0 else int.from_bytes(head[2:2 + extra], "big")
            key = bytes(head[2 + extra:6 + extra])
            if len(self.payload) < length:
                self.payload = bytearray(length)
            if not _exactly(self.connection, memoryview(self.payload)[:length]):
                return
            if opcode == 0x8:  # close
                return
            unmasked = np.frombuffer(self.payload, np.uint8, length)
            _mask_apply(unmasked, key, unmasked)
            self.connection.sendall(self.reply)


def server_run(transport: str, reply_bytes: int, port_print):
    """Serves one connection after another on a loopback port (handed to port_print) until the
    process ends: each frame read whole is answered with reply_bytes bytes."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port_print(listener.getsockname()[1])
    reply = b"{" + b"0" * max(0, reply_bytes - 2) + b"}"
    kind = _TcpServerConnection if transport == "tcp" else _WebSocketServerConnection

    def accept_loop():
        while True:
            connection, _ = listener.accept()
            _connection_tune(connection)
            with connection:
                try:
                    kind(connection, reply).serve()
                except OSError:
                    pass

    threading.Thread(target=accept_loop, daemon=True).start()


# ---- client ----

class FloorStream:
    """The floor's client: `submit(frame)` writes one frame, blocking while `depth` frames await
    their reply; a receiving thread reads the replies and calls `on_reply()` for each; `drain()`
    waits for every reply; `close()` ends the connection."""

    def __init__(self, transport: str, port: int, depth: int, on_reply):
        self.transport = transport
        self.on_reply = on_reply
        self.connection = socket.create_connection(("127.0.0.1", port))
        _connection_tune(self.connection)
        self.slots = threading.Semaphore(depth)
        self.masked = np.empty(0, np.uint8)
        self.depth = depth
        if transport == "websocket":
            self._handshake()
        self.receiver = threading.Thread(target=self._receive, daemon=True)
        self.failure = None
        self.receiver.start()

    def _handshake(self):
        key = base64.b64encode(os.urandom(16))
        self.connection.sendall(b"GET /v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                b"Connection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            piece = self.connection.recv(4096)
            if not piece:
                raise RuntimeError("the floor's server ended the upgrade")
            answer += piece
        if not answer.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("the floor's server refused the upgrade: %r" % answer[:80])

    def _frame_make(self, payload) -> list:
        data = np.frombuffer(payload, np.uint8)
        length = len(data)
        if self.transport == "tcp":
            return [struct.pack(">I", length), data]
        key = os.urandom(4)
        header = bytes([0x82, 0x80 | length]) if length < 126 else (
            bytes([0x82, 0x80 | 126]) + struct.pack(">H", length) if length < 65536 else
            bytes([0x82, 0x80 | 127]) + struct.pack(">Q", length))
        if len(self.masked) < length:
            self.masked = np.empty(length, np.uint8)
        _mask_apply(data, key, self.masked)
        return [header + key, self.masked[:length]]

    def submit(self, frame):
        payload = frame if isinstance(frame, (bytes, bytearray)) else memoryview(frame).cast("B")
        parts = self._frame_make(payload)
        self.slots.acquire()
        _gathered_send(self.connection, parts)

    def _receive(self):
        head = bytearray(10)
        view = memoryview(head)
        body = bytearray(1 << 16)
        try:
            while True:
                if self.transport == "tcp":
                    if not _exactly(self.connection, view[:4]):
                        return
                    length = struct.unpack(">I", head[:4])[0]
                else:
                    if not _exactly(self.connection, view[:2]):
                        return
                    extra = {126: 2, 127: 8}.get(head[1] & 0x7F, 0)
                    if extra and not _exactly(self.connection, view[2:2 + extra]):
                        return
                    length = head[1] & 0x7F if extra == 0 else int.from_bytes(head[2:2 + extra], "big")
                if len(body) < length:
                    body = bytearray(length)
                if not _exactly(self.connection, memoryview(body)[:length]):
                    return
                self.slots.release()
                self.on_reply()
        except OSError as error:
            self.failure = error

    def drain(self):
        for _ in range(self.depth):
            self.slots.acquire()
        for _ in range(self.depth):
            self.slots.release()

    def close(self):
        try:
            if self.transport == "tcp":
                self.connection.sendall(struct.pack(">I", 0))
            else:
                key = os.urandom(4)
                self.connection.sendall(bytes([0x88, 0x80]) + key)
            self.connection.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.receiver.join(10.0)
        self.connection.close()


if __name__ == "__main__":
    sys.exit("run through py_serving.py")
