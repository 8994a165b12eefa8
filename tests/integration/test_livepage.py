"""The device page's live view in headless Chromium, driven through the DevTools protocol: the status
lines, the values pushed to a custom device in the data the plots draw, and the counts and rates of
the engine. FENLO_SCREENSHOT=path keeps a picture of the page."""

import base64
import fcntl
import json
import os
import select
import shutil
import subprocess
import tempfile
import time

import pytest

import harness

PORT = 8080
KEY = "live-key-1"
CONFIG = json.dumps({"config": "live-1", "devices": [
    {"id": "c1", "protocol": "custom", "key": KEY,
     "variables": [{"id": 1, "address": "level", "typeDesc": "int32"},
                   {"id": 2, "address": "flow", "typeDesc": "float64"}],
     "tags": [{"id": 1, "variable": 1, "interval": 5, "stableValue": True, "logEvent": "change"},
              {"id": 2, "variable": 2, "interval": 1000, "stableValue": False, "aggregator": "max"}]}]},
    separators=(",", ":"))
STATUS_LABELS = ["Registration", "Platform", "Command channel", "Logging broker", "VPN", "Data directory"]


class Chromium:
    """Headless Chromium with the DevTools protocol on the pipe of file descriptors 3 and 4."""

    def __init__(self, netns, profile):
        to_browser, self._to = os.pipe()
        self._from, from_browser = os.pipe()

        def pipes():
            # Above the numbers they go to, so dup2 always makes inheritable copies.
            high_in = fcntl.fcntl(to_browser, fcntl.F_DUPFD, 10)
            high_out = fcntl.fcntl(from_browser, fcntl.F_DUPFD, 10)
            os.dup2(high_in, 3)
            os.dup2(high_out, 4)

        chromium = shutil.which("chromium")
        assert chromium, "chromium is installed by scripts/install-deps"
        self.popen = netns.popen([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                  "--no-first-run", "--disable-background-networking",
                                  "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                                  f"--user-data-dir={profile}", "--remote-debugging-pipe", "about:blank"],
                                 preexec_fn=pipes, close_fds=False,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser)
        os.close(from_browser)
        self._buffer = b""
        self._id = 0
        self.session = None

    def call(self, method, params=None, session=True, timeout=60):
        self._id += 1
        message = {"id": self._id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self._to, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            reply = self._read(deadline)
            if reply.get("id") == self._id:
                assert "error" not in reply, reply
                return reply["result"]

    def _read(self, deadline):
        while b"\0" not in self._buffer:
            ready, _, _ = select.select([self._from], [], [], max(0, deadline - time.monotonic()))
            assert ready, "no answer from chromium"
            data = os.read(self._from, 1 << 20)
            assert data, "chromium ended"
            self._buffer += data
        raw, _, self._buffer = self._buffer.partition(b"\0")
        return json.loads(raw)

    def open(self, url, width=1100, height=900):
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        self.call("Page.navigate", {"url": url})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        assert "exceptionDetails" not in result, result
        return result["result"].get("value")

    def wait_for(self, expression, timeout=30):
        """The expression's value once it is truthy."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.2)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True})["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.call("Browser.close", session=False, timeout=10)
        except (AssertionError, OSError):
            pass
        try:
            self.popen.wait(10)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait()
        os.close(self._to)
        os.close(self._from)


@pytest.fixture
def agent(start_agent):
    a = start_agent(config={"cirrane.fenlo.webserver.port": PORT, "cirrane.dunmere.steward.config": CONFIG})
    a.wait_for_line(rf"Webserver listening on 127\.0\.0\.1:{PORT}$")
    a.wait_for_line(r"Push interface listening on 0\.0\.0\.0:9230$")
    return a


@pytest.fixture
def browser(agent):
    with tempfile.TemporaryDirectory() as profile:
        chromium = Chromium(agent.netns, profile)
        yield chromium
        chromium.close()


def push(netns, lines):
    sock = netns.connect(9230)
    sock.settimeout(10)
    reader = sock.makefile("r")
    assert reader.readline().startswith("HELO ")
    sock.sendall(f"DEVC c1 {KEY}\n".encode())
    assert reader.readline().strip() == "DEVC OK"
    for line in lines:
        sock.sendall(f"{line}\n".encode())
        # Further apart than the once-a-second sampling, so each value gets its own sample.
        time.sleep(1.2)
    sock.close()


@pytest.mark.slow
def test_browser_plots_the_pushed_values_and_shows_counts_and_status(agent, browser):
    browser.open(f"http://127.0.0.1:{PORT}/")
    assert browser.wait_for("window.fenloPlotData && window.fenloPlotData.updates > 0")
    rows = browser.evaluate("[...document.querySelectorAll('#status tr')]"
                            ".map(r => [r.cells[0].textContent, r.cells[1].textContent])")
    assert [r[0] for r in rows] == [label + ":" for label in STATUS_LABELS], rows
    assert rows[0][1] == "unregistered"
    assert "; configuration live-1, 1 devices, pull applications running 0/0" in rows[3][1], rows

    levels = [11, 22, 33, 44]
    push(agent.netns, [f"1={v}" for v in levels] + ["2=2.5"])

    plotted = browser.wait_for(
        "(function () { var d = window.fenloPlotData, t = d.tags.c1;"
        " return t && t[1] && t[1].length >= 4 && t[2] && t[2].length >= 1 ? d : null; })()")
    assert plotted, browser.evaluate("JSON.stringify(window.fenloPlotData)")
    assert [point[1] for point in plotted["tags"]["c1"]["1"]] == levels
    assert [point[1] for point in plotted["tags"]["c1"]["2"]] == [2.5]
    # What the plots draw is what the page holds: each device's canvases are there.
    assert browser.evaluate("document.querySelectorAll('section.device canvas').length") >= 2

    pushed = len(levels) + 1
    figures = browser.wait_for(
        f"(function () {{ var d = window.fenloPlotData.devices.c1;"
        f" return d && d.acceptedLastMinute >= {pushed} ? d : null; }})()")
    assert figures, browser.evaluate("JSON.stringify(window.fenloPlotData.devices)")
    assert figures["acceptedLastMinute"] == pushed
    # Without a logging broker nothing is delivered.
    assert figures["deliveredLastMinute"] == 0
    rates = browser.evaluate("window.fenloPlotData.rates.c1.accepted")
    assert rates and all(rate >= 0 for _, rate in rates) and max(rate for _, rate in rates) > 0, rates
    shown = browser.evaluate("document.querySelector('section.device .figures').textContent")
    assert shown.startswith(f"Last minute: accepted {pushed} values ("), shown

    # Each update asks only for what came after the last one.
    agent.wait_for_line(r'\[webserver\] 127\.0\.0\.1 "GET /status\.json\?since=[1-9]\d* HTTP/1\.1" 200 \d+$')
    assert agent.has_line(r'"GET /js/jquery\.flot\.min\.js HTTP/1\.1" 200 \d+$')

    picture = os.environ.get("FENLO_SCREENSHOT")
    if picture:
        browser.screenshot(picture)
