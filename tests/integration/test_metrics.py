"""GET /metrics: off by default; switched on, Debian's Prometheus scrapes it every second and reads
back through its query API what the agent took and delivered; the listener refuses oversize and
slow requests as the device page does."""

import json
import re
import subprocess
import urllib.parse

import pytest

import harness
from test_logging import CONNECTED, Setup, document, logging_broker  # noqa: F401  (fixture)
from test_commandchannel import broker, sim  # noqa: F401  (fixtures)

PORT = 9100
PROMETHEUS_PORT = 9090


def curl(netns, url):
    """curl's result with the response undecoded, so its line ends stay as they came."""
    result = netns.run(["curl", "-sS", "-i", "--max-time", "10", url], capture_output=True, timeout=30)
    result.stdout = result.stdout.decode()
    return result


def scrape(netns):
    result = curl(netns, f"http://127.0.0.1:{PORT}/metrics")
    assert result.returncode == 0, result.stderr
    head, body = result.stdout.split("\r\n\r\n", 1)
    assert head.split("\r\n")[0] == "HTTP/1.0 200 OK"
    assert "Content-Type: text/plain; version=0.0.4; charset=utf-8" in head.split("\r\n")
    return body


@pytest.fixture
def prometheus(netns, tmp_path):
    config = tmp_path / "prometheus.yml"
    config.write_text("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                      "scrape_configs:\n  - job_name: fenlo\n    static_configs:\n"
                      f"      - targets: ['127.0.0.1:{PORT}']\n")
    process = harness.Process(netns.popen(
        ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'tsdb'}",
         f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    process.wait_for_line(r"Server is ready to receive web requests", timeout=60)
    yield process
    process.stop()


def query(netns, expression):
    """The value of an instant query's single result, or None while there is none."""
    url = f"http://127.0.0.1:{PROMETHEUS_PORT}/api/v1/query?query=" + urllib.parse.quote(expression)
    result = netns.run(["curl", "-sS", "--max-time", "10", url], capture_output=True, text=True, timeout=30)
    answer = json.loads(result.stdout)
    assert answer["status"] == "success", answer
    values = answer["data"]["result"]
    assert len(values) <= 1, values
    return float(values[0]["value"][1]) if values else None


def test_the_endpoint_is_off_by_default(start_agent, netns):
    agent = start_agent()
    agent.wait_for_line(r"TCP interface listening")
    assert curl(netns, f"http://127.0.0.1:{PORT}/metrics").returncode == 7  # connection refused
    assert not agent.has_line("Webserver")


@pytest.mark.slow
def test_prometheus_reads_back_every_pushed_value_delivered_and_none_dropped(start_agent, netns, sim, broker,
                                                                             logging_broker, prometheus):
    s = Setup(start_agent, netns, sim, broker, logging_broker,
              config={"cirrane.fenlo.webserver.metrics_listen": str(PORT)})
    try:
        s.agent.wait_for_line(rf"Webserver listening on 127\.0\.0\.1:{PORT}$")
        s.send(document({"id": "c1", "protocol": "custom", "key": "c1-push-key",
                         "variables": [{"id": 1, "address": "n", "typeDesc": "uint32"}],
                         "tags": [{"id": 1, "variable": 1, "interval": 5, "stableValue": True,
                                   "logEvent": "change"}]}))
        s.agent.wait_for_line(CONNECTED, timeout=30)
        sock = netns.connect(9230, timeout=10)
        sock.settimeout(10)
        reader = sock.makefile("r")
        assert reader.readline().startswith("HELO ")
        sock.sendall(b"DEVC c1 c1-push-key\n")
        assert reader.readline() == "DEVC OK\n"
        pushed = 0
        for _ in range(25):
            # Fewer values than the stamps' lead allows within a millisecond: none waits.
            sock.sendall("".join("1=%d\n" % (pushed + i) for i in range(40)).encode() + b"INFO\n")
            assert reader.readline().startswith("INFO ")
            pushed += 40
        sock.close()
        harness.wait_until(lambda: len([p for p in s.data.points("data/ht")]) >= pushed, 60)

        device = 'device="c1"'
        harness.wait_until(lambda: query(netns, f"fenlo_values_delivered_total{{{device}}}") == pushed, 60)
        assert query(netns, f"fenlo_values_accepted_total{{{device}}}") == pushed
        assert query(netns, f"sum(fenlo_values_dropped_total{{{device}}})") == 0
        assert query(netns, f"fenlo_values_refused_total{{{device}}}") == 0
        assert query(netns, 'fenlo_channel_up{channel="logging_broker"}') == 1
        assert query(netns, "fenlo_publish_acknowledgement_seconds_count") >= 1
        assert query(netns, "process_resident_memory_bytes") > 0
        assert query(netns, 'up{job="fenlo"}') == 1

        # The same figures on the console's status line.
        status = s.agent.netns.run([harness.binary("fenloctl"), "--status"], capture_output=True, text=True,
                                   timeout=30).stdout
        assert re.search(r"; last minute \d+ values accepted, \d+ delivered; backlog 0 points\n", status), status
    finally:
        s.close()


def test_oversize_and_slow_requests_are_refused_and_the_next_is_served(start_agent, netns):
    agent = start_agent(config={"cirrane.fenlo.webserver.metrics_listen": f"127.0.0.1:{PORT}"},
                        args=["--delay=web_read=1"])
    agent.wait_for_line(rf"Webserver listening on 127\.0\.0\.1:{PORT}$")
    oversize = netns.connect(PORT, timeout=10)
    oversize.sendall(b"GET /metrics HTTP/1.1\r\nX-Filler: " + b"x" * 9000)
    assert oversize.recv(4096) == b""
    # Shorter than the built-in wait for the rest of a request (10 s): the shortened one (1 s) ends it.
    slow = netns.connect(PORT, timeout=5)
    slow.sendall(b"GET /metrics HTTP/1.1\r\n")
    assert slow.recv(4096) == b""
    assert "# TYPE process_cpu_seconds_total counter" in scrape(netns)
    assert "# TYPE fenlo_values_accepted_total counter" in scrape(netns)
