"""Load on the servers: 16 pelorin.AIModelAsync clients, half over TCP and half over WebSocket,
streaming at once on loopback to servers in a process of their own, on a DUMMY model whose
result is the frame itself. Every client gets every result, in order, and the servers' resident
memory after the run stays near its level after a warm-up of the same load."""

import json
import threading
import time

import pelorin
import pytest

from server_peers import WAIT_S

# The load is the test's own: it runs when no other test does.
pytestmark = pytest.mark.serial

CLIENTS = 16
WARMUP_S = 1.0
RUN_S = 3.0
MAX_FRAMES = 20000  # per client and run: bounds the loop should the time check never trip
# Allocator caches and thread stacks settle differently from run to run; a leak of a few bytes
# per frame over the tens of thousands of frames of a run still shows far above this.
RSS_MARGIN_MIB = 30.0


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


def test_sixteen_clients_get_every_result_in_order_and_the_servers_memory_settles(server_child, zoo_dir):
    servers = server_child(zoo_dir)
    urls = ["asio://127.0.0.1:%d" % servers.tcp, "http://127.0.0.1:%d" % servers.http]
    load(urls, WARMUP_S)
    settled = servers.rss_mib()
    outcomes = load(urls, RUN_S)
    after = servers.rss_mib()
    servers.stop()
    for client, (url, sent, results) in enumerate(outcomes):
        assert sent > 0, url
        expected = [({"client": client, "frame": i}, str(i)) for i in range(sent)]
        assert results == expected, "client %d over %s: %d of %d results, first wrong at %s" % (
            client, url, len(results), sent, next((i for i, (a, b) in enumerate(zip(results, expected)) if a != b),
                                                  min(len(results), sent)))
    assert {url for url, _, _ in outcomes} == set(urls)
    assert after <= settled + RSS_MARGIN_MIB, "server memory %.1f MiB after the run, %.1f MiB after warm-up" % (
        after, settled)
