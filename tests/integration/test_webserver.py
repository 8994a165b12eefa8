"""The device page: off by default, on for 127.0.0.1 with a configured port, shown by a real
browser and by curl alike."""

import html
import re
import shutil
import subprocess
import tempfile

import pytest

import harness
from conftest import run

PORT = 8080
PAGE_START = ("<html><h1>Agent application</h1><p>This agent connects to the remote server platform so "
              "your device can be accessed remotely.")


def device_name(fenlo):
    version = run([fenlo, "--version"]).stdout.rstrip("\n")
    return version[:version.index(" (libfenlo/")]


def curl(netns, url):
    """curl's result with the response undecoded, so its line ends stay as they came."""
    result = netns.run(["curl", "-sS", "-i", "--max-time", "10", url], capture_output=True, timeout=30)
    result.stdout = result.stdout.decode()
    return result


@pytest.fixture
def page_agent(start_agent):
    agent = start_agent(config={"cirrane.fenlo.webserver.port": PORT})
    agent.wait_for_line(rf"Webserver listening on 127\.0\.0\.1:{PORT}$")
    return agent


def test_page_is_off_without_a_port(start_agent, netns):
    agent = start_agent()
    agent.wait_for_line(r"TCP interface listening")
    result = curl(netns, f"http://127.0.0.1:{PORT}/")
    assert result.returncode == 7, result  # connection refused
    assert agent.stop() == 0
    assert not agent.has_line("Webserver")
    assert agent.has_line(r":Stop: Cannot join thread, not yet running$")


def test_curl_sees_status_headers_and_the_device_page(page_agent, netns, fenlo):
    result = curl(netns, f"http://127.0.0.1:{PORT}/")
    assert result.returncode == 0, result.stderr
    head, body = result.stdout.split("\r\n\r\n", 1)
    lines = head.split("\r\n")
    assert lines[0] == "HTTP/1.0 200 OK"
    assert "Content-Type: text/html; charset=UTF-8" in lines
    assert f"Content-Length: {len(body.encode())}" in lines
    assert body.startswith(PAGE_START)
    assert f"Device name: {html.escape(device_name(fenlo))}<" in body
    assert f"Device ID: {harness.DEVICE_ID}<" in body
    assert "Registration: not registered<" in body
    missing = curl(netns, f"http://127.0.0.1:{PORT}/index.html")
    assert missing.stdout.startswith("HTTP/1.0 404 NOT FOUND\r\n")
    assert missing.stdout.endswith("\r\n\r\nFile not found")
    page_agent.wait_for_line(r'\[webserver\] 127\.0\.0\.1 "GET /index\.html HTTP/1\.1" 404 14$')


@pytest.mark.slow
def test_headless_chromium_renders_the_device_page(page_agent, netns, fenlo):
    chromium = shutil.which("chromium")
    assert chromium, "chromium is installed by scripts/install-deps"
    with tempfile.TemporaryDirectory() as profile:
        result = netns.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                            "--no-first-run", "--disable-background-networking", "--disable-component-update",
                            "--disable-sync", f"--user-data-dir={profile}", "--dump-dom",
                            f"http://127.0.0.1:{PORT}/"],
                           capture_output=True, text=True, timeout=120)
    dom = result.stdout
    assert result.returncode == 0, result.stderr[-2000:]
    assert "<h1>Agent application</h1>" in dom, dom
    name = re.search(r'<p id="device-name">Device name: (.*?)</p>', dom)
    assert name and html.unescape(name.group(1)) == device_name(fenlo), dom
    assert re.search(rf'<p id="device-id">Device ID: {harness.DEVICE_ID}</p>', dom), dom
    assert '<p id="registration">Registration: not registered</p>' in dom, dom
    # The same page reached curl: the browser only added the elements HTML implies. What follows
    # the device's own lines is the status view, which its script keeps up to date.
    body = curl(netns, f"http://127.0.0.1:{PORT}/").stdout.split("\r\n\r\n", 1)[1]

    def device_text(page):
        return html.unescape(re.sub(r"<[^>]*>", "", page.split("<h2>Status</h2>")[0])).strip()
    assert device_text(body) == device_text(dom)
    page_agent.wait_for_line(r'\[webserver\] 127\.0\.0\.1 "GET / HTTP/1\.1" 200 \d+$')


def test_invalid_port_setting_stops_the_start(start_agent):
    agent = start_agent(config={"cirrane.fenlo.webserver.port": "80x"}, wait=False)
    assert agent.popen.wait(30) == 1
    assert "Invalid cirrane.fenlo.webserver.port in fenlo.conf: 80x" in agent.output()
