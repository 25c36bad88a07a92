"""Worker process that runs users' Python post-processors for Kestrum.

Kestrum starts this program itself, one process per worker, and talks to it over one ZeroMQ
REP socket bound on the loopback interface; every message is one MessagePack value. The user's
file defines a class ``PostProcessor``: it is built once from the model's parameters (a dict)
and its ``forward(tensors, details)`` takes the output tensors as read-only numpy arrays (and
their descriptions as dicts) and returns a JSON-able result. See the README for an example.

Replies: {"rv": "OK", "data": ...} or {"rv": "Err", "err_code": N, "msg": text} with
  1  the run was stopped (time limit)          2  unknown pp_id
  3  the user's code raised (msg: traceback)   5  malformed request
  6  request refused (not tagged by this worker's pool, or played again)

The pool's secret comes in the environment and never travels: see ``Channel``.
"""

import argparse
import hashlib
import hmac
import importlib.util
import os
import select
import signal
import sys
import threading
import traceback
import uuid

# Many workers run side by side: one arithmetic thread each is what they can use.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import msgpack  # noqa: E402
import numpy as np  # noqa: E402
import zmq  # noqa: E402

SECRET_VARIABLE = "QV_PP_WORKER_SECRET"
NONCE_FLOOR_VARIABLE = "QV_PP_WORKER_NONCE_FLOOR"
TAG_SIZE = 32
REQUEST_LABEL = b"request\0"
REPLY_LABEL = b"reply\0"

ERR_TERMINATED = 1
ERR_UNKNOWN_PP = 2
ERR_USER_CODE = 3
ERR_BAD_REQUEST = 5
ERR_REFUSED = 6


class TimeLimitExceeded(BaseException):
    """Raised into the user's code when its run takes too long; not an Exception, so a user's
    ``except Exception`` cannot swallow it."""


def _on_alarm(signum, frame):
    raise TimeLimitExceeded()


def _watch_parent(parent_pid):
    """Ends this process as soon as the process that started it is gone."""
    if os.getppid() != parent_pid:
        os._exit(0)
    try:
        fd = os.pidfd_open(parent_pid)
    except (AttributeError, OSError):
        fd = None
    if fd is not None:
        select.select([fd], [], [])
        os._exit(0)
    while True:
        threading.Event().wait(0.5)
        if os.getppid() != parent_pid:
            os._exit(0)


def _to_plain(value):
    """msgpack's fallback for numpy values in a result."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (set, tuple)):
        return list(value)
    raise TypeError(f"result value of type {type(value).__name__} cannot be sent")


def _error(code, message):
    return {"rv": "Err", "err_code": code, "msg": message}


REFUSED = msgpack.packb(_error(ERR_REFUSED, "request refused"))


def _tag(key, *parts):
    mac = hmac.new(key, digestmod=hashlib.sha256)
    for part in parts:
        mac.update(part)
    return mac.digest()


class Channel:
    """Proof, both ways, that the other side holds the pool's secret, without sending it.

    A request is two frames: the MessagePack request, which carries a "nonce", and its tag,
    HMAC-SHA256 under the secret over REQUEST_LABEL, the id of the process it is meant for
    (8 bytes, big-endian) and the first frame. It counts only with the right tag and a nonce
    above the floor this process was started with and above every nonce before it, so a request
    that a process squatting a port recorded is refused by every worker, also by a later one
    that happens to get the same id. A reply is tagged over REPLY_LABEL, the request's nonce and
    the reply, so the pool believes no answer from a process without the secret."""

    def __init__(self, secret, pid, nonce_floor):
        self.key = secret.encode() if secret else b""
        self.pid = pid.to_bytes(8, "big")
        self.last_nonce = nonce_floor

    def open(self, frames):
        """The request of an authentic, fresh message, else None; nothing else is decoded."""
        if not self.key or len(frames) != 2 or len(frames[1]) != TAG_SIZE:
            return None
        body, tag = frames
        if not hmac.compare_digest(tag, _tag(self.key, REQUEST_LABEL, self.pid, body)):
            return None
        try:
            request = msgpack.unpackb(body, raw=False)
        except Exception:
            return None
        nonce = request.get("nonce") if isinstance(request, dict) else None
        if type(nonce) is not int or not self.last_nonce < nonce < 1 << 64:
            return None
        self.last_nonce = nonce
        return request

    def seal(self, request, data):
        """The frames of the reply data to an opened request."""
        return [data, _tag(self.key, REPLY_LABEL, request["nonce"].to_bytes(8, "big"), data)]


class Worker:
    def __init__(self, address, pid, time_limit_sec):
        self.address = address
        self.pid = pid
        self.time_limit_sec = time_limit_sec
        self.postprocessors = {}

    def _timed(self, function, *arguments):
        if self.time_limit_sec > 0:
            signal.setitimer(signal.ITIMER_REAL, self.time_limit_sec)
        try:
            return function(*arguments)
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)

    def handle(self, request):
        action = request.get("action")
        try:
            if action == "get_info":
                return {"rv": "OK", "data": {"pid": self.pid, "binded_addr": self.address}}
            if action == "add_pp":
                return self._add(request["pp_path"], request["json_config"])
            if action == "release_pp":
                self.postprocessors.pop(request["pp_id"], None)
                return {"rv": "OK", "data": None}
            if action == "forward":
                return self._forward(request)
        except TimeLimitExceeded:
            return _error(ERR_TERMINATED, f"time limit of {self.time_limit_sec:g} s exceeded")
        except KeyError as missing:
            return _error(ERR_BAD_REQUEST, f"request field {missing} is missing")
        except MemoryError:
            return _error(ERR_USER_CODE, "memory limit exceeded\n" + traceback.format_exc())
        except Exception:  # the user's code: its traceback is the message
            return _error(ERR_USER_CODE, traceback.format_exc())
        return _error(ERR_BAD_REQUEST, f"unknown action {action!r}")

    def _add(self, path, config):
        pp_id = uuid.uuid4().hex
        spec = importlib.util.spec_from_file_location(f"qv_user_postprocessor_{pp_id}", path)
        if spec is None or spec.loader is None:
            return _error(ERR_USER_CODE, f"cannot load Python file '{path}'")
        module = importlib.util.module_from_spec(spec)

        def build():
            spec.loader.exec_module(module)
            cls = getattr(module, "PostProcessor", None)
            if cls is None:
                raise AttributeError(f"'{path}' defines no class PostProcessor")
            return cls(config)

        self.postprocessors[pp_id] = self._timed(build)
        return {"rv": "OK", "data": {"pp_id": pp_id}}

    def _forward(self, request):
        postprocessor = self.postprocessors.get(request["pp_id"])
        if postprocessor is None:
            return _error(ERR_UNKNOWN_PP, f"unknown pp_id {request['pp_id']!r}")
        tensors = []
        for record in request["tensor_list"]:
            dtype = np.dtype(record["type"]) if record["type"] != "void" else np.uint8
            tensors.append(np.frombuffer(record["data"], dtype=dtype).reshape(record["shape"]))
        details = request["details_list"]
        return {"rv": "OK", "data": self._timed(postprocessor.forward, tensors, details)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--parent_pid", type=int, required=True)
    parser.add_argument("--port_id", type=int, required=True)
    parser.add_argument("--protocol", default="tcp")
    parser.add_argument("--ipc_dir", default="tmp")  # kept for the command line; tcp needs none
    parser.add_argument("--memory_limit_MB", type=int, default=2048)
    parser.add_argument("--time_limit_sec", type=float, default=4.0)
    arguments = parser.parse_args()

    secret = os.environ.pop(SECRET_VARIABLE, "")
    try:
        nonce_floor = int(os.environ.pop(NONCE_FLOOR_VARIABLE, "0"))
    except ValueError:
        secret = ""  # no floor known: every request could be a recorded one
    threading.Thread(target=_watch_parent, args=(arguments.parent_pid,), daemon=True).start()
    if arguments.protocol != "tcp":
        print(f"pproc_worker: protocol '{arguments.protocol}' is not supported", file=sys.stderr)
        return 2

    context = zmq.Context(1)
    socket = context.socket(zmq.REP)
    socket.setsockopt(zmq.LINGER, 0)
    address = f"tcp://127.0.0.1:{arguments.port_id}"
    try:
        socket.bind(address)  # loopback only: the requests come from this machine's Kestrum
    except zmq.ZMQError:
        return 3  # the port is taken: Kestrum moves on to another one

    if arguments.memory_limit_MB > 0:
        import resource

        limit = arguments.memory_limit_MB * 1024 * 1024
        _, hard = resource.getrlimit(resource.RLIMIT_DATA)
        if hard != resource.RLIM_INFINITY:
            limit = min(limit, hard)
        resource.setrlimit(resource.RLIMIT_DATA, (limit, hard))
    signal.signal(signal.SIGALRM, _on_alarm)

    channel = Channel(secret, os.getpid(), nonce_floor)
    worker = Worker(address, os.getpid(), arguments.time_limit_sec)
    while True:
        request = channel.open(socket.recv_multipart())
        if request is None:
            socket.send(REFUSED)
            continue
        reply = worker.handle(request)
        try:
            data = msgpack.packb(reply, default=_to_plain, use_bin_type=True)
        except Exception:
            data = msgpack.packb(_error(ERR_USER_CODE, "result cannot be sent:\n" + traceback.format_exc()))
        socket.send_multipart(channel.seal(request, data))


if __name__ == "__main__":
    sys.exit(main())
