"""No secret of the agent shows where others can read it: the agent runs at log level 9 through
registration, the command channel (through a SOCKS5 proxy with credentials) and a logging configuration
with device keys and a pull application, and neither its log, its console events nor its
/proc/PID/cmdline and /proc/PID/environ hold a broker password, the proxy password, the application's
shared secret, the agent's private key or a device key."""

import os
import re

import harness
from test_apiclient import conf
from test_commandchannel import MQTT_PASSWORD, broker, sim, socks  # noqa: F401  (fixtures)
from test_logging import CONNECTED, Setup, device, document, logging_broker, pullapp_pids  # noqa: F401

PROXY_PASSWORD = "s0cks-s3cret"
SIGNAL_KEY = "signal-dev1ce-k3y"
CUSTOM_KEY = "cust0m-dev1ce-k3y"


def key_pieces(pem):
    """Stretches of the private key's text long enough that no other text holds them by chance."""
    body = re.sub(r"-----[A-Z ]+-----|\\n|\s", "", pem)
    return [body[i:i + 24] for i in range(0, len(body) - 24, 24)]


def read_proc(pid, name):
    with open(f"/proc/{pid}/{name}", "rb") as f:
        return f.read().replace(b"\0", b" ").decode(errors="replace")


def test_no_secret_reaches_the_log_the_events_or_the_process_table(start_agent, netns, sim, broker,
                                                                    logging_broker, socks):
    # The shared secret comes from the service environment, as a packaged agent takes it.
    config = {"cirrane.agentapi.application_shared_secret": ""}
    config.update({"cirrane.fenlo.wan_proxy.type": "socks5", "cirrane.fenlo.wan_proxy.host": "127.0.0.1",
                   "cirrane.fenlo.wan_proxy.port": "1080", "cirrane.fenlo.wan_proxy.authtype": "basic",
                   "cirrane.fenlo.wan_proxy.username": "fenlo",
                   "cirrane.fenlo.wan_proxy.password": PROXY_PASSWORD})
    shared_secret = sim.app_shared_secret
    os.environ["FENLO_APP_SHARED_SECRET"] = shared_secret
    try:
        setup = Setup(start_agent, netns, sim, broker, logging_broker, args=["--log-level=9"], config=config)
    finally:
        del os.environ["FENLO_APP_SHARED_SECRET"]
    try:
        signal = dict(device(), key=SIGNAL_KEY)
        custom = {"id": "c1", "protocol": "custom", "key": CUSTOM_KEY,
                  "variables": [{"id": 1, "address": "level", "typeDesc": "int32"}]}
        setup.send(document(signal, custom))
        setup.agent.wait_for_line(CONNECTED, timeout=30)
        harness.wait_until(lambda: setup.data.messages("data/ht"), 30)
        socks.wait_for_line(r"connected to 127\.0\.0\.1:8883$")

        # The pull application's own command line carries its key: the pull applications' interface
        # asks for it there. The agent never shows it.
        [pullapp] = pullapp_pids(setup.agent)
        pullapp_key = re.search(r"--device-key=(\S+)", read_proc(pullapp, "cmdline")).group(1)
        pid = setup.agent.popen.pid
        process_table = read_proc(pid, "cmdline") + read_proc(pid, "environ")
        private_key = conf(setup.agent)["cirrane.agentapi.agent_key_pair"][0]
        assert setup.agent.stop() == 0
        log = setup.agent.output()
        events = setup.events.text()

        assert "info.json=" in log and '"key":"***"' in log, "the configuration is logged, masked"
        assert re.search(r"pullapp-signal --device-id=d1 .*--device-key=\*\*\*", log), log
        secrets = {"broker password": MQTT_PASSWORD, "proxy password": PROXY_PASSWORD,
                   "shared secret": shared_secret, "device key": SIGNAL_KEY, "custom device key": CUSTOM_KEY,
                   "pull-application key": pullapp_key}
        secrets.update({"private key": piece for piece in key_pieces(private_key)[:8]})
        assert len(key_pieces(private_key)) > 8
        for where, text in (("log", log), ("events", events), ("/proc", process_table)):
            for what, secret in secrets.items():
                assert secret not in text, f"{what} in {where}"
    finally:
        setup.close()
