"""The serve command: serves a model zoo folder with a Kestrum task server until SIGTERM or SIGINT,
then drains it (readiness false at once, new connections and streams refused, the streams in
progress run to their end or to the drain deadline) and exits 0. What a container or a service
manager runs:

    kestrum-serve zoo --port 8778 --protocol http --trusted-proxies 127.0.0.10
    python -m kestrum_serve zoo --port 8778

The server's limits come from QV_SERVER_LIMITS (a JSON object), each --limit KEY=VALUE replacing
its key. One line on standard output says that the server is ready and how many models it serves
(the first few by name); a second signal during the drain stops the server at once."""

import argparse
import json
import os
import signal
import sys


class _Stop(Exception):
    """A signal asked the server to stop."""


def _limit_pair(text):
    key, sep, value = text.partition("=")
    if not sep or not key:
        raise argparse.ArgumentTypeError("a limit is KEY=VALUE, not %r" % text)
    try:
        return key, json.loads(value)
    except ValueError:
        raise argparse.ArgumentTypeError("the value of the limit %s is no number: %r" % (key, value)) from None


def _arguments(argv):
    parser = argparse.ArgumentParser(prog="kestrum-serve", description=__doc__.split("\n\n")[0])
    parser.add_argument("zoo", help="the model zoo folder to serve")
    parser.add_argument("--port", type=int, default=8778, help="the port to serve on (0: one the system chooses)")
    parser.add_argument("--protocol", choices=("asio", "http"), default="asio",
                        help="asio: the TCP task protocol; http: REST and the WebSocket stream")
    parser.add_argument("--host", default="", help="the address to listen on (default: every IPv4 address)")
    parser.add_argument("--metrics-port", type=int, default=-1,
                        help="TCP server: an HTTP port for /metrics and /v1/ready (0: one the system chooses)")
    parser.add_argument("--metrics-remote", action="store_true",
                        help="let other computers read /metrics (by default only this one)")
    parser.add_argument("--trusted-proxies", default="",
                        help="comma-separated addresses or networks whose connections begin with a PROXY header")
    parser.add_argument("--limit", action="append", type=_limit_pair, default=[], metavar="KEY=VALUE",
                        help="a server limit (a key of QV_SERVER_LIMITS), repeatable")
    parser.add_argument("--drain-seconds", type=float, default=30.0,
                        help="how long the streams in progress may run on after SIGTERM or SIGINT (default 30)")
    return parser.parse_args(argv)


def _limits_apply(pairs):
    """Merges the --limit pairs into QV_SERVER_LIMITS, which the server reads when it first starts."""
    if not pairs:
        return
    text = os.environ.get("QV_SERVER_LIMITS", "")
    try:
        limits = json.loads(text) if text else {}
    except ValueError:
        sys.exit("kestrum-serve: QV_SERVER_LIMITS is no JSON object: %r" % text)
    if not isinstance(limits, dict):
        sys.exit("kestrum-serve: QV_SERVER_LIMITS is no JSON object: %r" % text)
    limits.update(dict(pairs))
    os.environ["QV_SERVER_LIMITS"] = json.dumps(limits)


def _name_shown(name):
    """A model's name as the ready line shows it: a file name may hold a line break or another
    control character, which would end the one line early or add a line of its own."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in name)


def _models_text(names, shown=5):
    """What the ready line says of the zoo: how many models, the first few names, or none."""
    if not names:
        return "the zoo serves no model (see the error log for files left out)"
    text = "%d model%s: %s" % (len(names), "" if len(names) == 1 else "s",
                               ", ".join(_name_shown(name) for name in names[:shown]))
    return text + (", ..." if len(names) > shown else "")


def _stop_raise(signum, frame):
    raise _Stop(signal.Signals(signum).name)


def main(argv=None):
    args = _arguments(sys.argv[1:] if argv is None else argv)
    _limits_apply(args.limit)
    import Kestrum  # after the limits: the server reads them once

    proxies = [entry.strip() for entry in args.trusted_proxies.split(",") if entry.strip()]
    server = Kestrum.Server(args.port, args.zoo, args.protocol, host=args.host, trusted_proxies=proxies,
                            metrics_port=args.metrics_port, metrics_remote=args.metrics_remote)
    signal.signal(signal.SIGTERM, _stop_raise)
    signal.signal(signal.SIGINT, _stop_raise)
    try:
        server.start()
        if not server.is_running():
            sys.exit("kestrum-serve: the server did not come up on port %d" % args.port)
        metrics = " metrics on port %d," % server.metrics_port if server.metrics_port else ""
        print("kestrum-serve: serving %s on %s port %d,%s ready; %s" % (args.zoo, args.protocol, server.port, metrics,
                                                                        _models_text(server.models())), flush=True)
        server.wait()  # a client's shutdown ends it
        return 0
    except _Stop as stop:
        print("kestrum-serve: %s: draining for at most %g s" % (stop, args.drain_seconds), flush=True)
        try:
            server.drain(args.drain_seconds)
        except _Stop:
            server.stop()
        print("kestrum-serve: stopped", flush=True)
        return 0


if __name__ == "__main__":
    sys.exit(main())
