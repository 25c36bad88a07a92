"""The servers' metrics as an operator's Prometheus reads them: Debian's Prometheus scrapes a serve
command's metrics port (TCP server) and an HTTP serve command's /metrics on loopback, and the
counts of the frames pelorin sent come back through its query API; promtool's own check passes on
both expositions."""

import json
import shutil
import socket
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

import pelorin
from server_peers import serve_ready

WAIT_S = 60.0
FRAMES = {"tcp": 5, "http": 3}


def tool(name):
    path = shutil.which(name)
    assert path, "%s is not installed: run ./scripts/setup (Debian's prometheus package brings it)" % name
    return path


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def serving(dummy_zoo, serve_command):
    """A TCP serve command with a metrics port and an HTTP one: {transport: (url, metrics port)}."""
    zoo = dummy_zoo
    served = {}
    for transport, protocol, extra in (("tcp", "asio", ["--metrics-port", "0"]), ("http", "http", [])):
        child = serve_command([str(zoo), "--port", "0", "--protocol", protocol, "--host", "127.0.0.1", *extra],
                              stderr=None)
        line, found = serve_ready(child)
        assert found, line
        port = int(found.group(2))
        scheme = "asio" if protocol == "asio" else "http"
        served[transport] = ("%s://127.0.0.1:%d" % (scheme, port), int(found.group(3) or port))
    yield served
    # Drained and stopped as a service manager stops them; serve_command ends any left.
    for child in serve_command.children:
        child.terminate()
    for child in serve_command.children:
        try:
            child.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            pass


def query(port, expression):
    url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expression}))
    with urllib.request.urlopen(url, timeout=10) as reply:
        answer = json.loads(reply.read())
    assert answer["status"] == "success", answer
    return {tuple(sorted(item["metric"].items())): float(item["value"][1]) for item in answer["data"]["result"]}


def query_until(port, expression, wanted):
    """The query's answer once it is `wanted`, asked again for at most WAIT_S."""
    deadline = time.monotonic() + WAIT_S
    answer = None
    while time.monotonic() < deadline:
        try:
            answer = query(port, expression)
        except OSError:  # not listening yet
            answer = None
        if answer == wanted:
            return answer
        time.sleep(0.5)
    return answer


def test_prometheus_scrapes_both_servers_and_reads_the_frames_back(serving, tmp_path):
    for transport, (_, metrics_port) in serving.items():
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port, timeout=10) as reply:
            exposition = reply.read()
        checked = subprocess.run([tool("promtool"), "check", "metrics"], input=exposition, capture_output=True,
                                 timeout=WAIT_S)
        assert checked.returncode == 0, (transport, checked.stdout, checked.stderr)

    config = tmp_path / "prometheus.yml"
    jobs = ["  - job_name: %s\n    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % (transport, metrics_port)
            for transport, (_, metrics_port) in serving.items()]
    config.write_text("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n" + "".join(jobs))
    port = free_port()
    prometheus = subprocess.Popen([tool("prometheus"), "--config.file=%s" % config,
                                   "--storage.tsdb.path=%s" % (tmp_path / "data"),
                                   "--web.listen-address=127.0.0.1:%d" % port],
                                  stdout=subprocess.DEVNULL, stderr=open(tmp_path / "prometheus.log", "wb"))
    try:
        up = {(("__name__", "up"), ("instance", "127.0.0.1:%d" % metrics_port), ("job", transport)): 1.0
              for transport, (_, metrics_port) in serving.items()}
        assert query_until(port, "up", up) == up, (tmp_path / "prometheus.log").read_text()[-3000:]

        for transport, (url, _) in serving.items():
            with pelorin.AIModel(url, "dummy") as model:
                for i in range(FRAMES[transport]):
                    assert model.predict(json.dumps({"i": i}).encode()) == {"i": i}
        for name in ("kestrum_frames_received_total", "kestrum_results_sent_total"):
            wanted = {(("__name__", name), ("instance", "127.0.0.1:%d" % metrics_port), ("job", transport),
                       ("model", "dummy"), ("transport", "websocket" if transport == "http" else transport)):
                      float(FRAMES[transport]) for transport, (_, metrics_port) in serving.items()}
            assert query_until(port, name, wanted) == wanted
    finally:
        prometheus.terminate()
        try:
            prometheus.wait(WAIT_S)
        except subprocess.TimeoutExpired:
            prometheus.kill()
            prometheus.wait()
