#!/usr/bin/python3
"""VPN tunnel benchmark, side by side (one run; not part of the test suite):

1. time from "CMD openvpn connect" to the "connected" event, against OpenVPN started by hand with
   the same profile until its "Initialization Sequence Completed";
2. the agent's CPU use while idle with a connected tunnel, in percent of one core.

Run as root from the repository root after a build: /usr/bin/python3 bench/vpn_bench.py
Uses the integration-test peers (tests/integration), so everything stays inside private namespaces.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))

import harness  # noqa: E402
import vpnpeers  # noqa: E402
from platformsim import PlatformSim  # noqa: E402
from test_apiclient import open_consoles, register, replies  # noqa: E402

ROUNDS = 5
IDLE_SECONDS = 30


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    work = tempfile.mkdtemp(prefix="fenlo-vpn-bench-")
    netns = harness.NetNs()
    server = vpnpeers.ServerSide(netns, os.path.join(work, "server"))
    sim = PlatformSim(netns, os.path.join(work, "platformsim"),
                      args=["--openvpn-remote", f"{vpnpeers.SERVER_ADDRESS}:{vpnpeers.VPN_PORT}"])
    agent = None
    try:
        server.openvpn_server(os.path.join(sim.state_dir, "vpn"))
        agent = harness.Agent(netns, os.path.join(work, "data"), sim.agent_config,
                              ).wait_started()
        con, events = open_consoles(agent)
        register(con, events)

        agent_times = []
        for _ in range(ROUNDS):
            after = len(events.events)
            start = time.monotonic()
            assert replies(con, 'CMD openvpn "connect"') == ["201 Command dispatched"]
            events.wait("connected", component="openvpn", args=2, after=after, timeout=30)
            agent_times.append(time.monotonic() - start)
            after = len(events.events)
            assert replies(con, 'CMD openvpn "disconnect"') == ["201 Command dispatched"]
            events.wait("stopping", component="openvpn", args=0, after=after)
            harness.wait_until(lambda: not vpnpeers.children_named("openvpn", agent.popen.pid))
            time.sleep(0.5)

        profile = os.path.join(work, "by-hand.ovpn")
        shutil.copy(os.path.join(agent.data_dir, "client.ovpn"), profile)
        hand_times = []
        for _ in range(ROUNDS):
            start = time.monotonic()
            hand = harness.Process(netns.popen(["openvpn", "--config", profile], stdout=subprocess.PIPE,
                                               stderr=subprocess.STDOUT, text=True))
            hand.wait_for_line(r"Initialization Sequence Completed", timeout=30)
            hand_times.append(time.monotonic() - start)
            hand.stop()
            time.sleep(0.5)

        after = len(events.events)
        assert replies(con, 'CMD openvpn "connect"') == ["201 Command dispatched"]
        events.wait("connected", component="openvpn", args=2, after=after, timeout=30)
        time.sleep(2)
        before, t0 = cpu_seconds(agent.popen.pid), time.monotonic()
        time.sleep(IDLE_SECONDS)
        used, elapsed = cpu_seconds(agent.popen.pid) - before, time.monotonic() - t0

        ms = lambda values: "median %.0f ms (min %.0f, max %.0f)" % (  # noqa: E731
            statistics.median(values) * 1000, min(values) * 1000, max(values) * 1000)
        print(f"connect -> connected, agent:     {ms(agent_times)}")
        print(f"openvpn by hand, same profile:  {ms(hand_times)}")
        print("agent adds:                     %.0f ms (median; goal < 500 ms)"
              % ((statistics.median(agent_times) - statistics.median(hand_times)) * 1000))
        print("idle agent, tunnel connected:   %.3f %% of one core over %d s (goal < 0.3 %%)"
              % (100.0 * used / elapsed, IDLE_SECONDS))
        con.close()
        events.console.close()
    finally:
        if agent:
            agent.stop()
        sim.stop()
        server.close()
        netns.delete()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if re.match(r"^\d", os.environ.get("FENLO_BENCH_ROUNDS", "")):
        ROUNDS = int(os.environ["FENLO_BENCH_ROUNDS"])
    main()
