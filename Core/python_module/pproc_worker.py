"""Worker process that runs users' Python post-processors for Kestrum.

Kestrum starts this program itself, one process per worker, and talks to it over one ZeroMQ
REP socket: a Unix-domain socket in a directory only this user may enter ("--protocol ipc", in
"--ipc_dir"), or a loopback port ("tcp"). A request is a MessagePack value and its tag, then for
"forward" the tensors' bytes, one frame each; a reply is a MessagePack value and its tag. The user's
file defines a class ``PostProcessor``: it is built once from the model's parameters (a dict)
and its ``forward(tensors, details)`` takes the output tensors as read-only numpy arrays (and
their descriptions as dicts) and returns a JSON-able result. See the README for an example.

Replies: {"rv": "OK", "data": ...} or {"rv": "Err", "err_code": N, "msg": text} with
  1  the run was stopped (time limit)          2  unknown pp_id
  3  the user's code raised (msg: traceback)   5  malformed request
  6  request refused (not tagged by this worker's pool, or played again)

The pool's secret comes in the environment and never travels: see ``Channel``.
"""

import _signal
import argparse
import gc
import hmac
import importlib.util
import os
import select
import signal
import sys
import threading
import time
import traceback
import uuid

# Many workers run side by side: one arithmetic thread each is what they can use.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import msgpack  # noqa: E402
import numpy as np  # noqa: E402
import zmq  # noqa: E402

try:
    # The C object behind hmac.new: its copy, update and digest are one call each, where the
    # module's wrapper makes a Python object of every copy and goes through it for each call.
    from _hashlib import hmac_new as _hmac_new
except ImportError:  # a Python without OpenSSL's hashes: the module's own
    _hmac_new = None

SECRET_VARIABLE = "QV_PP_WORKER_SECRET"
NONCE_FLOOR_VARIABLE = "QV_PP_WORKER_NONCE_FLOOR"
FRAME_LIMIT_VARIABLE = "QV_PP_WORKER_FRAME_LIMIT"
FRAME_LIMIT_DEFAULT = 1 << 30
PACKER_BUFFER = 256 << 10  # the reply packer's buffer as it starts
TAG_SIZE = 32
REQUEST_LABEL = b"request\0"
REPLY_LABEL = b"reply\0"

# A plain int: the flag's enum would be made anew by every "|" of a send.
SEND_MORE = int(zmq.SNDMORE)

ERR_TERMINATED = 1
ERR_UNKNOWN_PP = 2
ERR_USER_CODE = 3
ERR_BAD_REQUEST = 5
ERR_REFUSED = 6


# The C functions behind signal.getsignal and signal.pthread_sigmask: the wrappers turn each
# answer into an enum member, which for a Python handler means raising and catching a ValueError.
_getsignal = _signal.getsignal
_sigmask = _signal.pthread_sigmask
_ALARM = int(signal.SIGALRM)
_ALARM_SET = (_ALARM,)
_UNBLOCK = int(signal.SIG_UNBLOCK)
_alarm = _signal.alarm
_monotonic = time.monotonic

# The watchdog's look between runs, and at a run it has signalled, comes at least this many
# seconds apart: a limit far below it (any positive one holds, a fraction of a microsecond too) is
# not slept in steps of itself, which would keep the watchdog awake and taking the interpreter's
# lock without a pause. A run under such a limit is stopped at most this long after its deadline.
_WATCH_STEP_MIN_SEC = 0.01
# And at most this many apart: time.sleep refuses a span past some 292 years (the nanoseconds of
# a 64-bit count), and the watchdog that met it died, with a traceback, under a finite limit.
_WATCH_STEP_MAX_SEC = 3600.0


class TimeLimitExceeded(BaseException):
    """Raised into the user's code when its run takes too long; not an Exception, so a user's
    ``except Exception`` cannot swallow it."""


class TimeLimit:
    """The time limit of the user's runs. A run only notes its deadline; a watchdog thread,
    awake by every deadline, sends the main thread SIGALRM once a run is still under way at its
    own, and the signal's handler stops the run. So a frame arms no timer of the system: the
    watchdog sleeps until the deadline of the run it saw, or for the limit when it saw none
    (_WATCH_STEP_MIN_SEC at least, and _WATCH_STEP_MAX_SEC at most at a time), since any run that starts meanwhile ends its time after
    that. Nothing of a run's signals reaches the next: the real-time timer (SIGALRM's, which the
    user's code may arm) ends with every run, and the watchdog's signal of a run lands before
    that run's end has returned."""

    def __init__(self, seconds):
        self.seconds = seconds
        # The run under way's deadline, None between runs. A new object for each run: the
        # watchdog tells runs apart by it.
        self.deadline = None
        # Held by the watchdog from its look at the deadline until its signal is sent, and
        # passed through by each run's end, which so waits for a signal being sent to its run.
        self._sending = threading.Lock()

    def watch(self):
        threading.Thread(target=self._watch, args=(threading.main_thread().ident,), daemon=True).start()

    def _watch(self, main_thread):
        signalled = None
        while True:
            deadline = self.deadline
            if deadline is None or deadline is signalled:
                left = max(self.seconds, _WATCH_STEP_MIN_SEC)
            else:
                left = deadline - _monotonic()
            if left > 0:
                time.sleep(min(left, _WATCH_STEP_MAX_SEC))
                continue
            with self._sending:
                if self.deadline is deadline:
                    signal.pthread_kill(main_thread, _ALARM)
                    signalled = deadline  # once a run: one that goes on is Kestrum's to give up on

    def start(self):
        if self.seconds <= 0:
            return
        # Looked at before every run: a post-processor that ignored, replaced or blocked the
        # signal must not switch the limit off for the others of this worker.
        if _getsignal(_ALARM) is not _on_alarm:
            signal.signal(_ALARM, _on_alarm)
        _sigmask(_UNBLOCK, _ALARM_SET)
        self.deadline = _monotonic() + self.seconds

    def stop(self):
        # From here a SIGALRM stops nothing (a stray one, or the watchdog's of this run).
        self.deadline = None
        # A timer the user's code armed (signal.alarm, signal.setitimer's ITIMER_REAL) goes with
        # its run: its signal would otherwise come between runs or in a later one. alarm(0) ends
        # either kind, one system call, cheaper here than setitimer's.
        _alarm(0)
        # The watchdog's signal for this run, if it is being sent, lands now, not in the next run,
        # where it would break into a system call that a C extension might not take up again.
        # A with, not acquire and release: a handler that raises as the lock is taken (the user's
        # own, which the signal meets) must not leave it held, the watchdog and every later run's
        # end waiting on it for good.
        with self._sending:
            pass

    def fired(self):
        deadline = self.deadline
        if deadline is not None and _monotonic() >= deadline:
            raise TimeLimitExceeded()


# The worker's, once it has one.
_time_limit = TimeLimit(0.0)


def _on_alarm(signum, frame):
    """SIGALRM's handler: the watchdog's, or a stray one, which stops nothing before its time."""
    _time_limit.fired()


# The "ipc" socket this worker bound, once it has.
_bound_socket = []


def _parent_gone():
    """Ends this process, whose parent is gone, and its process group. The parent may have had no
    chance to remove its socket directory or to end the group (ended by os._exit or a signal, as
    multiprocessing ends its children and a service manager stops a program): each worker removes
    its own socket, and the last one the directory, once it is empty; then what the user's code
    started ends with the worker."""
    for socket_path in list(_bound_socket):
        for remove, path in ((os.unlink, socket_path), (os.rmdir, os.path.dirname(socket_path))):
            try:
                remove(path)
            except OSError:
                pass  # gone already, or another worker's socket is still there
    if os.getpgrp() == os.getpid():  # the group is this worker's own (Kestrum starts it so)
        try:
            os.killpg(os.getpid(), signal.SIGKILL)  # this process too: nothing here is left to finish
        except OSError:
            pass
    os._exit(0)


def _watch_parent(parent_pid):
    """Ends this process as soon as the process that started it is gone."""
    if os.getppid() != parent_pid:
        _parent_gone()
    try:
        fd = os.pidfd_open(parent_pid)
    except (AttributeError, OSError):
        fd = None
    if fd is not None:
        select.select([fd], [], [])
        _parent_gone()
    while True:
        threading.Event().wait(0.5)
        if os.getppid() != parent_pid:
            _parent_gone()


def _to_plain(value):
    """msgpack's fallback for numpy values in a result."""
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (set, tuple)):
        return list(value)
    raise TypeError(f"result value of type {type(value).__name__} cannot be sent")


def _key_text(key):
    """A dict key as Python's json writes it: results travel as JSON, whose keys are texts."""
    if isinstance(key, str):
        return key
    if isinstance(key, np.generic):
        key = key.item()
    if key is True:
        return "true"
    if key is False:
        return "false"
    if key is None:
        return "null"
    if isinstance(key, int):
        return int.__repr__(key)
    if isinstance(key, float):
        if key != key:
            return "NaN"
        if key in (float("inf"), float("-inf")):
            return "Infinity" if key > 0 else "-Infinity"
        return float.__repr__(key)
    raise TypeError(f"keys must be str, int, float, bool or None, not {type(key).__name__} (key {key!r})")


# What most of a result is made of, with nothing to look into.
_PLAIN = frozenset((str, float, int, bool, type(None)))


def _text_keys(value):
    """The result with every dict key a text."""
    kind = type(value)
    if kind in _PLAIN:
        return value
    if isinstance(value, dict):
        return {key if type(key) is str else _key_text(key): item if type(item) in _PLAIN else _text_keys(item)
                for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [item if type(item) in _PLAIN else _text_keys(item) for item in value]
    return value


def _error(code, message):
    return {"rv": "Err", "err_code": code, "msg": message}


REFUSED = msgpack.packb(_error(ERR_REFUSED, "request refused"))
OUT_OF_MEMORY = msgpack.packb(_error(ERR_USER_CODE, "memory limit exceeded"))


def _mac_keyed(key, start):
    """HMAC-SHA256 under key, fed start: each tag of a kind goes on from a copy of it."""
    if _hmac_new is not None:
        return _hmac_new(key, start, digestmod="sha256")
    return hmac.new(key, start, "sha256")


def _tensor_sizes(request):
    """The byte counts of the tensor frames a request names: one per "tensor_list" record of a
    "forward"; None when the records do not say."""
    if request.get("action") != "forward":
        return []
    records = request.get("tensor_list")
    if not isinstance(records, list):
        return None
    # A plain loop: a comprehension and a generator would each cost a function call per request.
    sizes = []
    for record in records:
        size = record.get("data") if isinstance(record, dict) else None
        if type(size) is not int:
            return None
        sizes.append(size)
    return sizes


class Channel:
    """Proof, both ways, that the other side holds the pool's secret, without sending it.

    A request is the MessagePack request, which carries a "nonce", its tag, HMAC-SHA256 under
    the secret over REQUEST_LABEL, the id of the process it is meant for (8 bytes, big-endian)
    and the first frame, and for "forward" one frame per tensor record, of as many bytes as
    the record's "data" says. It counts only with the right tag, exactly those frames and a
    nonce above the floor this process was started with and above every nonce before it, so a
    request that a process squatting an endpoint recorded is refused by every worker, also by
    a later one that happens to get the same id. The tag covers the header only: what it costs
    does not grow with the tensors, which nobody but the sender can put into its connection.
    A reply is tagged over REPLY_LABEL, the request's nonce and the reply, so the pool believes
    no answer from a process without the secret."""

    def __init__(self, secret, pid, nonce_floor):
        self.key = secret.encode() if secret else b""
        self.pid = pid.to_bytes(8, "big")
        self.last_nonce = nonce_floor
        # Keyed once, over what every tag of a kind begins with: each tag goes on from a copy.
        self._request_mac = _mac_keyed(self.key, REQUEST_LABEL + self.pid) if self.key else None
        self._reply_mac = _mac_keyed(self.key, REPLY_LABEL) if self.key else None

    def _header(self, body, tag):
        """The request of an authentic, fresh header (its frame and its tag's), else None; the
        nonce is not yet taken. Both are read where 0MQ received them."""
        if not self.key or tag is None or len(tag) != TAG_SIZE:
            return None
        mac = self._request_mac.copy()
        mac.update(body)
        if not hmac.compare_digest(tag, mac.digest()):
            return None
        try:
            request = msgpack.unpackb(body, raw=False)
        except Exception:
            return None
        nonce = request.get("nonce") if isinstance(request, dict) else None
        if type(nonce) is not int or not self.last_nonce < nonce < 1 << 64:
            return None
        return request

    def receive(self, socket):
        """The next message: (request, tensor frames) when it is authentic and fresh, else
        (None, None); only its header is decoded. Every frame of the message is taken; past a
        header that is not authentic, and past the frames it names, each is dropped as it
        comes, so a stranger's message is never held whole. The request's nonce is taken once
        the frames after the header are exactly those it names."""
        body = socket.recv(copy=False)
        tag = socket.recv(copy=False) if body.more else None
        request = self._header(body, tag)
        sizes = None if request is None else _tensor_sizes(request)
        more = tag is not None and tag.more
        tensors = [] if sizes is not None else None
        while more:
            frame = socket.recv(copy=False)
            more = frame.more
            if tensors is not None and len(tensors) < len(sizes) and len(frame) == sizes[len(tensors)]:
                tensors.append(frame)
            else:
                tensors = None
        if tensors is None or len(tensors) != len(sizes):
            return None, None
        self.last_nonce = request["nonce"]
        return request, tensors

    def seal(self, request, data):
        """The frames of the reply data to an opened request."""
        mac = self._reply_mac.copy()
        mac.update(request["nonce"].to_bytes(8, "big"))
        mac.update(data)
        return data, mac.digest()


def _module_name(pp_id):
    """The name a loaded post-processor's file has in sys.modules."""
    return f"qv_user_postprocessor_{pp_id}"


_DTYPES = {"void": np.dtype(np.uint8)}


def _dtype_get(name):
    """numpy's type of a record's type name, looked up once per name."""
    dtype = _DTYPES.get(name)
    if dtype is None:
        dtype = np.dtype(name)
        if len(_DTYPES) < 64:  # the names numpy knows are few; a stranger's are never met here
            _DTYPES[name] = dtype
    return dtype


class Worker:
    def __init__(self, address, pid, time_limit):
        self.address = address
        self.pid = pid
        self.time_limit = time_limit
        self.time_limit_sec = time_limit.seconds
        self.postprocessors = {}

    def _timed(self, function, *arguments):
        self.time_limit.start()
        try:
            return function(*arguments)
        finally:
            self.time_limit.stop()

    def handle(self, request, frames):
        action = request.get("action")
        try:
            if action == "forward":  # nearly every request
                return self._forward(request, frames)
            if action == "get_info":
                return {"rv": "OK", "data": {"pid": self.pid, "binded_addr": self.address}}
            if action == "add_pp":
                return self._add(request["pp_path"], request["json_config"])
            if action == "release_pp":
                if self.postprocessors.pop(request["pp_id"], None) is not None:
                    sys.modules.pop(_module_name(request["pp_id"]), None)
                return {"rv": "OK", "data": None}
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
        name = _module_name(pp_id)
        spec = importlib.util.spec_from_file_location(name, path)
        if spec is None or spec.loader is None:
            return _error(ERR_USER_CODE, f"cannot load Python file '{path}'")
        module = importlib.util.module_from_spec(spec)

        def build():
            spec.loader.exec_module(module)
            cls = getattr(module, "PostProcessor", None)
            if cls is None:
                raise AttributeError(f"'{path}' defines no class PostProcessor")
            return cls(config)

        # Entered while loaded, as an import enters a module: what the file defines can be found
        # by its module's name (pickle, and so a multiprocessing pool over its functions).
        sys.modules[name] = module
        try:
            self.postprocessors[pp_id] = self._timed(build)
        except BaseException:
            sys.modules.pop(name, None)
            raise
        return {"rv": "OK", "data": {"pp_id": pp_id}}

    def _forward(self, request, frames):
        postprocessor = self.postprocessors.get(request["pp_id"])
        if postprocessor is None:
            return _error(ERR_UNKNOWN_PP, f"unknown pp_id {request['pp_id']!r}")
        tensors = []
        # Views of the received frames, not copies: the bytes stay where 0MQ received them.
        # The type positional and setflags: a keyword and the flags object cost more than the view.
        for record, frame in zip(request["tensor_list"], frames):
            tensor = np.frombuffer(frame, _dtype_get(record["type"])).reshape(record["shape"])
            tensor.setflags(write=False)
            tensors.append(tensor)
        details = request["details_list"]
        return {"rv": "OK", "data": _text_keys(self._timed(postprocessor.forward, tensors, details))}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--parent_pid", type=int, required=True)
    parser.add_argument("--port_id", type=int, required=True)
    parser.add_argument("--protocol", default="tcp")
    parser.add_argument("--ipc_dir", default="tmp")  # the directory of the "ipc" socket
    parser.add_argument("--memory_limit_MB", type=int, default=2048)
    parser.add_argument("--time_limit_sec", type=float, default=4.0)
    arguments = parser.parse_args()

    secret = os.environ.pop(SECRET_VARIABLE, "")
    try:
        nonce_floor = int(os.environ.pop(NONCE_FLOOR_VARIABLE, "0"))
    except ValueError:
        secret = ""  # no floor known: every request could be a recorded one
    threading.Thread(target=_watch_parent, args=(arguments.parent_pid,), daemon=True).start()
    if arguments.protocol not in ("tcp", "ipc"):
        print(f"pproc_worker: protocol '{arguments.protocol}' is not supported", file=sys.stderr)
        return 2
    try:
        frame_limit = int(os.environ.pop(FRAME_LIMIT_VARIABLE, str(FRAME_LIMIT_DEFAULT)))
    except ValueError:
        frame_limit = FRAME_LIMIT_DEFAULT

    context = zmq.Context(1)
    socket = context.socket(zmq.REP)
    socket.setsockopt(zmq.LINGER, 0)
    # A peer that sends a larger frame is dropped before the frame is read: no stranger makes
    # this process hold more than Kestrum's largest frame at a time.
    socket.setsockopt(zmq.MAXMSGSIZE, frame_limit)
    if arguments.protocol == "ipc":
        # The directory is Kestrum's, only its user may enter it: nobody else can connect.
        address = f"ipc://{arguments.ipc_dir}/{arguments.port_id}"
    else:
        address = f"tcp://127.0.0.1:{arguments.port_id}"  # loopback only: this machine's Kestrum
    try:
        socket.bind(address)
    except zmq.ZMQError:
        return 3  # the endpoint is taken: Kestrum moves on to another one
    if arguments.protocol == "ipc":
        _bound_socket.append(os.path.join(arguments.ipc_dir, str(arguments.port_id)))

    global _time_limit
    # Any positive finite number of seconds is a limit, however small; 0 or less, not a number or
    # infinite: none (a watchdog cannot sleep for ever).
    seconds = arguments.time_limit_sec
    _time_limit = TimeLimit(seconds if 0 < seconds < float("inf") else 0.0)
    if _time_limit.seconds > 0:
        _time_limit.watch()  # before the memory limit, within which its stack might not fit
    if arguments.memory_limit_MB > 0:
        import resource

        limit = arguments.memory_limit_MB * 1024 * 1024
        _, hard = resource.getrlimit(resource.RLIMIT_DATA)
        if hard != resource.RLIM_INFINITY:
            limit = min(limit, hard)
        resource.setrlimit(resource.RLIMIT_DATA, (limit, hard))
    signal.signal(signal.SIGALRM, _on_alarm)

    channel = Channel(secret, os.getpid(), nonce_floor)
    worker = Worker(address, os.getpid(), _time_limit)
    # What the imports made lives as long as the process: the collector need not walk it again
    # each time the requests' short-lived objects set it off.
    gc.freeze()
    # One packer for the replies, as packb would make one, with its buffer, for each. Its buffer
    # only grows: once a large reply has grown it, the packer is let go, so that the memory limit
    # is left whole to the runs after a large result.
    pack = None
    while True:
        request = frames = None
        try:
            request, frames = channel.receive(socket)
            if request is not None:
                if pack is None:
                    pack = msgpack.Packer(default=_to_plain, use_bin_type=True, buf_size=PACKER_BUFFER).pack
                data = pack(worker.handle(request, frames))
                if len(data) > PACKER_BUFFER:
                    pack = None
        except MemoryError:
            # Whatever ran out, a frame's buffer, the user's code or its reply, the worker goes on.
            data = OUT_OF_MEMORY
        except Exception:
            data = msgpack.packb(_error(ERR_USER_CODE, "result cannot be sent:\n" + traceback.format_exc()))
        frames = None  # the tensors' buffers go back before the next message comes
        if request is not None:
            reply, tag = channel.seal(request, data)
            socket.send(reply, SEND_MORE)
            socket.send(tag)
            continue
        try:
            while socket.getsockopt(zmq.RCVMORE):  # the rest of a message cut short by an error
                socket.recv(copy=False)
            socket.send(REFUSED)
        except zmq.ZMQError:
            pass  # nothing was received: nothing is owed


if __name__ == "__main__":
    sys.exit(main())
