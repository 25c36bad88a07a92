"""The serve command: serves a model zoo folder with a Kestrum task server until SIGTERM, SIGINT or
SIGHUP, then drains it (readiness false at once, new connections and streams refused, the streams in
progress run to their end or to the drain deadline) and exits 0. What a container or a service
manager runs:

    kestrum-serve zoo --port 8778 --protocol http --trusted-proxies 127.0.0.10
    python -m kestrum_serve zoo --port 8778

The server's limits come from QV_SERVER_LIMITS (a JSON object), each --limit KEY=VALUE replacing
its key. One line on standard output says that the server is ready and how many models it serves
(the first few by name); a second signal during the drain stops the server at once."""

import argparse
import json
import math
import os
import re
import signal
import sys

# What each key of QV_SERVER_LIMITS bounds, for the help; the keys, their order and their defaults
# are the server's own (Kestrum.Server.limit_defaults), which refuses any other key.
LIMIT_WORDS = {
    "read_timeout_ms": "each MiB of a request once begun",
    "command_idle_timeout_ms": "a TCP connection without a command",
    "command_send_timeout_ms": "the reply to a TCP command leaving",
    "result_send_timeout_max_ms": "a stream's result leaving",
    "slot_wait_max_ms": "a frame waiting for its stream's queue",
    "room_wait_max_ms": "a frame waiting for room in the bytes in flight",
    "websocket_opening_timeout_ms": "a WebSocket's configuration message",
    "connections_max": "connections of both servers",
    "connections_per_peer_max": "those of one address; 0: an eighth",
    "request_bytes_budget": "bytes of requests arriving",
    "request_bytes_per_peer_max": "those of one address; 0: an eighth",
    "in_flight_bytes_max": "bytes of stream frames in flight",
    "in_flight_bytes_per_peer_max": "those of one address; 0: an eighth",
}


class _Stop(Exception):
    """A signal asked the server to stop; `count` is how many signals had come with it."""

    def __init__(self, name, count):
        super().__init__(name)
        self.count = count


# The signals that drain the server: a service manager's stop (SIGTERM), Ctrl-C (SIGINT) and the end
# of the terminal or session the command runs in (SIGHUP), which would otherwise end it mid-stream.
DRAINING_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


class _Signals:
    """The draining signals, installed first thing: each is recorded, and raises _Stop only where
    main waits for it (armed), once per arming, so that no signal ends the command anywhere else.
    Python runs a handler once for signals of one number that come before it runs; the wake-up
    pipe holds a byte for each, so that two SIGTERMs close together count as two."""

    def __init__(self):
        self.received = []
        self.armed = False
        self._pending = {}
        self._wakeup, writing = os.pipe()
        os.set_blocking(self._wakeup, False)
        os.set_blocking(writing, False)
        signal.set_wakeup_fd(writing)
        for signum in DRAINING_SIGNALS:
            signal.signal(signum, self)

    def __call__(self, signum, frame):
        try:
            for byte in os.read(self._wakeup, 4096):
                self._pending[byte] = self._pending.get(byte, 0) + 1
        except BlockingIOError:
            pass
        # None pending: an earlier call of this handler read and counted this signal's byte.
        count = self._pending.pop(signum, 0)
        name = signal.Signals(signum).name
        self.received.extend([name] * count)
        if count and self.armed:
            self.armed = False
            raise _Stop(name, len(self.received) - count + 1)

    def arm(self, seen):
        """Raises at once when more than seen signals came already."""
        if len(self.received) > seen:
            raise _Stop(self.received[seen], seen + 1)
        self.armed = True

    def ignore(self):
        """From now on (the interpreter's end too) a signal changes nothing: the server stopped."""
        self.armed = False
        for signum in DRAINING_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        """One line, exit 2."""
        self.exit(2, "%s: %s (see %s --help)\n" % (self.prog, message, self.prog))


def _port(text):
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError("the port %r is not one from 0 (one the system chooses) to 65535" % text)
    return port


def _seconds(text):
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not math.isfinite(seconds) or seconds < 0:
        raise argparse.ArgumentTypeError("%r is no number of seconds of 0 or more" % text)
    return seconds


def _limit_pair(text):
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError("a limit is KEY=VALUE, not %r" % text)
    # A value that is no JSON number, or one JSON cannot hold (1e999, NaN), goes on as its text: the
    # server names it, with its key.
    try:
        parsed = json.loads(value, parse_constant=_no_constant)
    except ValueError:
        return key, value
    if isinstance(parsed, float) and not math.isfinite(parsed):
        return key, value
    return key, parsed


def _no_constant(name):
    raise ValueError(name)


def _arguments(argv):
    import Kestrum  # its defaults only: the limits are read when a server is made
    epilog = ("the keys of --limit (and of QV_SERVER_LIMITS), with their defaults: " +
              "; ".join("%s=%d (%s)" % (key, value, LIMIT_WORDS.get(key, "see the README"))
                        for key, value in Kestrum.Server.limit_defaults()) +
              ". Times are in milliseconds, the rest counts of connections or bytes.")
    parser = _Parser(prog="kestrum-serve", description=__doc__.split("\n\n")[0], epilog=epilog)
    parser.add_argument("zoo", help="the model zoo folder to serve")
    parser.add_argument("--port", type=_port, default=8778, help="the port to serve on (0: one the system chooses)")
    parser.add_argument("--protocol", choices=("asio", "http"), default="asio",
                        help="asio: the TCP task protocol; http: REST and the WebSocket stream, with /metrics and "
                             "/v1/ready on its own port")
    parser.add_argument("--host", default="", help="the address to listen on (default: every IPv4 address)")
    parser.add_argument("--metrics-port", type=_port, default=None,
                        help="TCP server only: an HTTP port for /metrics and /v1/ready (0: one the system chooses)")
    parser.add_argument("--metrics-remote", action="store_true",
                        help="let other computers read /metrics (by default only this one)")
    parser.add_argument("--trusted-proxies", default="",
                        help="comma-separated addresses or networks whose connections begin with a PROXY header")
    parser.add_argument("--limit", action="append", type=_limit_pair, default=[], metavar="KEY=VALUE",
                        help="a server limit (a key of QV_SERVER_LIMITS, listed below), repeatable")
    parser.add_argument("--drain-seconds", type=_seconds, default=30.0,
                        help="how long the streams in progress may run on after SIGTERM, SIGINT or SIGHUP (default 30)")
    args = parser.parse_args(argv)
    if args.metrics_port is not None and args.protocol == "http":
        parser.error("--metrics-port is for --protocol asio: the HTTP server answers /metrics and /v1/ready on "
                     "its own port")
    return args


def _limits_apply(pairs):
    """Merges the --limit pairs into QV_SERVER_LIMITS, which the server reads when it first starts.
    A variable that holds no JSON object is left as it is, for the server to refuse."""
    if not pairs:
        return
    text = os.environ.get("QV_SERVER_LIMITS", "")
    try:
        limits = json.loads(text) if text else {}
    except ValueError:
        return
    if isinstance(limits, dict):
        limits.update(dict(pairs))
        os.environ["QV_SERVER_LIMITS"] = json.dumps(limits)


def _error_line(error):
    """The message of the module's error text alone: without its tag line and its source places."""
    lines = [line for line in str(error).splitlines()
             if line.strip() and not re.match(r"\[[A-Z]+\]", line) and not re.match(r"\S+\.(cpp|h): \S+ \[", line)]
    return "; ".join(lines) or str(error)


def _name_shown(name):
    """A model's name as the ready line shows it: a file name may hold a line break or another
    control character, which would end the one line early or add a line of its own."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in name)


def _models_text(names, left_out, log, shown=5):
    """What the ready line says of the zoo: how many models, the first few names, or none, and
    how many files it left out, each named in the error log at log."""
    if not names:
        text = "the zoo serves no model"
    else:
        text = "%d model%s: %s" % (len(names), "" if len(names) == 1 else "s",
                                   ", ".join(_name_shown(name) for name in names[:shown]))
        text += ", ..." if len(names) > shown else ""
    if left_out:
        text += "; %d file%s left out, the error log %s says why" % (left_out, "" if left_out == 1 else "s",
                                                                     _name_shown(log))
    return text


def main(argv=None):
    signals = _Signals()
    args = _arguments(sys.argv[1:] if argv is None else argv)
    _limits_apply(args.limit)
    import Kestrum  # after the limits: the server reads them once

    if not os.path.isdir(args.zoo):
        said = ("the zoo %r is a file, not a folder: give the folder that holds the models' JSON files" % args.zoo
                if os.path.exists(args.zoo) else "the zoo folder %r does not exist" % args.zoo)
        print("kestrum-serve: %s" % said, file=sys.stderr, flush=True)
        return 1
    proxies = [entry.strip() for entry in args.trusted_proxies.split(",") if entry.strip()]
    try:
        server = Kestrum.Server(args.port, args.zoo, args.protocol, host=args.host, trusted_proxies=proxies,
                                metrics_port=-1 if args.metrics_port is None else args.metrics_port,
                                metrics_remote=args.metrics_remote)
    except (RuntimeError, ValueError) as error:
        print("kestrum-serve: %s" % _error_line(error), file=sys.stderr, flush=True)
        return 2
    stop = None
    try:
        signals.arm(0)
        server.start()
        metrics = " metrics on port %d," % server.metrics_port if args.protocol == "asio" and server.metrics_port else ""
        models = _models_text(server.models(), server.models_left_out(), Kestrum.error_log_path())
        if server.is_ready():
            print("kestrum-serve: serving %s on %s port %d,%s ready; %s" % (args.zoo, args.protocol, server.port,
                                                                            metrics, models), flush=True)
        else:
            print("kestrum-serve: serving %s on %s port %d,%s not ready: no model of the zoo can be served; %s"
                  % (args.zoo, args.protocol, server.port, metrics, models), flush=True)
        server.wait()  # a client's shutdown ends it
        signals.armed = False
        print("kestrum-serve: a client's shutdown command stopped the server", flush=True)
    except _Stop as stopping:
        stop = stopping
    except RuntimeError as error:
        signals.ignore()
        print("kestrum-serve: %s" % _error_line(error), file=sys.stderr, flush=True)
        return 1
    if stop is not None:
        seen = stop.count
        print("kestrum-serve: %s: draining for at most %g s" % (stop, args.drain_seconds), flush=True)
        try:
            signals.arm(seen)  # a second signal stops the server at once
            server.drain(args.drain_seconds)
            signals.armed = False
        except _Stop:
            server.stop()
        except RuntimeError as error:
            signals.ignore()
            print("kestrum-serve: %s" % _error_line(error), file=sys.stderr, flush=True)
            return 1
    signals.ignore()
    if stop is not None:
        print("kestrum-serve: stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
