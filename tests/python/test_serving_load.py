"""Load on the servers: 16 pelorin.AIModelAsync clients, half over TCP and half over WebSocket,
streaming at once on loopback to servers in a process of their own, on a DUMMY model whose
result is the frame itself. Every client gets every result, in order, and the servers' resident
memory after the run stays near its level after a warm-up of the same load."""

import json
import subprocess
import sys
import textwrap
import threading
import time

import pelorin
import pytest

from conftest import BIN_DIR
from test_server_tcp import WAIT_S, zoo_dir  # noqa: F401  (the shared zoo fixture)

# The load is the test's own: it runs when no other test does.
pytestmark = pytest.mark.serial

CLIENTS = 16
WARMUP_S = 1.0
RUN_S = 3.0
MAX_FRAMES = 20000  # per client and run: bounds the loop should the time check never trip
# Allocator caches and thread stacks settle differently from run to run; a leak of a few bytes
# per frame over the tens of thousands of frames of a run still shows far above this.
RSS_MARGIN_MIB = 30.0

SERVERS = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import Kestrum

    def rss_mib():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) / 1024.0 for line in status if line.startswith("VmRSS:"))

    tcp = Kestrum.Server(0, sys.argv[2])
    web = Kestrum.Server(0, sys.argv[2], "http")
    tcp.start()
    web.start()
    print(tcp.port, web.port, flush=True)
    for line in sys.stdin:
        print(rss_mib(), flush=True)
    web.stop()
    tcp.stop()
""")


class Servers:
    """A TCP and an HTTP server in a subprocess; `rss_mib()` asks it for its resident memory."""

    def __init__(self, zoo):
        self.child = subprocess.Popen([sys.executable, "-c", SERVERS, str(BIN_DIR), str(zoo)], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        tcp, web = map(int, self.child.stdout.readline().split())
        self.urls = ["asio://127.0.0.1:%d" % tcp, "http://127.0.0.1:%d" % web]

    def rss_mib(self):
        self.child.stdin.write("\n")
        self.child.stdin.flush()
        return float(self.child.stdout.readline())

    def stop(self):
        try:
            self.child.stdin.close()
            assert self.child.wait(WAIT_S) == 0
        finally:
            self.child.kill()
            self.child.wait()


def stream(url, client, seconds):
    """Streams frames for `seconds` (at most MAX_FRAMES); returns (frames sent, results received)."""
    results = []
    model = pelorin.AIModelAsync(url, "dummy", frame_queue_depth=8)
    model.observe_output_stream(lambda result, info: results.append((result, info)))
    sent = 0
    deadline = time.monotonic() + seconds
    with model:
        while sent < MAX_FRAMES and time.monotonic() < deadline:
            model.predict(json.dumps({"client": client, "frame": sent}).encode(), str(sent))
            sent += 1
    return sent, results


def load(urls, seconds):
    """Every client's (url, frames sent, results) after all streamed at once."""
    outcomes = [None] * CLIENTS
    failures = []

    def run(client):
        url = urls[client % len(urls)]
        try:
            outcomes[client] = (url,) + stream(url, client, seconds)
        except Exception as error:  # noqa: BLE001  (reported by the test's thread)
            failures.append((client, url, error))

    threads = [threading.Thread(target=run, args=(client,)) for client in range(CLIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(seconds + WAIT_S)
    assert not any(thread.is_alive() for thread in threads), "a client hung"
    assert not failures, failures
    return outcomes


def test_sixteen_clients_get_every_result_in_order_and_the_servers_memory_settles(zoo_dir):  # noqa: F811
    servers = Servers(zoo_dir)
    try:
        load(servers.urls, WARMUP_S)
        settled = servers.rss_mib()
        outcomes = load(servers.urls, RUN_S)
        after = servers.rss_mib()
    finally:
        servers.stop()
    for client, (url, sent, results) in enumerate(outcomes):
        assert sent > 0, url
        expected = [({"client": client, "frame": i}, str(i)) for i in range(sent)]
        assert results == expected, "client %d over %s: %d of %d results, first wrong at %s" % (
            client, url, len(results), sent, next((i for i, (a, b) in enumerate(zip(results, expected)) if a != b),
                                                  min(len(results), sent)))
    assert {url for url, _, _ in outcomes} == set(servers.urls)
    assert after <= settled + RSS_MARGIN_MIB, "server memory %.1f MiB after the run, %.1f MiB after warm-up" % (
        after, settled)
