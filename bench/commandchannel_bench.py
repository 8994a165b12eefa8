#!/usr/bin/python3
"""Command channel benchmark (run by hand as root on a built tree, not part of the test suite).

In one private network namespace (loopback only): the platform simulator, its mosquitto broker and a
registered agent. Measures, side by side in the same run:
  * command round trip: platform publishes on /execute-command (QoS 2), until the agent's
    acknowledgement arrives; the same with a plain echo client doing the agent's job, for the broker's
    own round trip;
  * an idle connected agent: CPU over 60 s (from /proc/<pid>/stat) and resident memory samples.

    /usr/bin/python3 bench/commandchannel_bench.py [--commands 2000] [--idle 60]
"""

import argparse
import os
import secrets
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "platformcmd"))

import harness  # noqa: E402
import platformcmd  # noqa: E402
import paho.mqtt.client as mqtt  # noqa: E402
from broker import Broker  # noqa: E402
from console import Console  # noqa: E402
from platformsim import PlatformSim  # noqa: E402

ECHO = r"""
import sys, json, socket, paho.mqtt.client as mqtt
conn = json.loads(sys.argv[1])
c = mqtt.Client(client_id="echo", clean_session=True, protocol=mqtt.MQTTv311)
c.username_pw_set(conn["username"], conn["password"])
c.tls_set(ca_certs=conn["cafile"])
def on_connect(c, u, f, rc):
    c.subscribe("/agents/echo/execute-command", 2)
def on_subscribe(c, u, mid, g):
    print("ready", flush=True)
def on_message(c, u, m):
    ref = m.payload.split(b";", 1)[0].split(b":", 1)[1]
    c.publish("/agents/echo/acknowledge-command", ref, qos=1)
c.on_connect, c.on_subscribe, c.on_message = on_connect, on_subscribe, on_message
c.connect(conn["host"], conn["port"])
c.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
c.loop_forever()
"""


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


class Platform:
    """A platform client inside the namespace that times command acknowledgements."""

    def __init__(self, ns, conn):
        self.acks = {}
        self.cond = threading.Condition()
        self.client = mqtt.Client(client_id="bench-" + secrets.token_hex(3), clean_session=True,
                                  protocol=mqtt.MQTTv311)
        self.client.username_pw_set(conn["username"], conn["password"])
        self.client.tls_set(ca_certs=conn["cafile"])
        self.client.on_message = self._on_message
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: subscribed.set()
        ns._inside(lambda: self.client.connect(conn["host"], conn["port"]))
        self.client.socket().setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.client.loop_start()
        self.client.subscribe("/agents/+/acknowledge-command", 1)
        subscribed.wait(10)

    def _on_message(self, c, u, m):
        now = time.perf_counter()
        with self.cond:
            self.acks[m.payload.decode()] = now
            self.cond.notify_all()

    def round_trips(self, agent, count):
        times, lost = [], 0
        for i in range(count):
            ref = "%s-%d-%s" % (agent, i, secrets.token_hex(3))
            payload = platformcmd.command_payload(ref, "__commandclient__", "sendconfig")
            start = time.perf_counter()
            self.client.publish("/agents/%s/execute-command" % agent, payload, qos=2)
            with self.cond:
                if not self.cond.wait_for(lambda: ref in self.acks, 5):
                    lost += 1
                    continue
                times.append((self.acks[ref] - start) * 1000)
        return times, lost


def proc_cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def report(name, times, lost):
    print("%-22s n=%d lost=%d p50=%.2f ms p99=%.2f ms mean=%.2f ms max=%.2f ms" % (
        name, len(times), lost, percentile(times, 50), percentile(times, 99), statistics.mean(times), max(times)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--commands", type=int, default=2000)
    p.add_argument("--idle", type=int, default=60)
    args = p.parse_args()

    ns = harness.NetNs(mac=harness.DEVICE_MAC)
    tmp = tempfile.mkdtemp(prefix="fenlo-bench-")
    sim = broker = agent = echo = platform = None
    try:
        sim = PlatformSim(ns, os.path.join(tmp, "sim"))
        broker = Broker(ns, sim)
        agent = harness.Agent(ns, os.path.join(tmp, "data"), sim.agent_config, ["--log-level=6"])
        agent.wait_started()
        con = Console(ns)
        con.greeting()
        con.replies('CMD apiclient "register 0000-0000-0000-0000-0000"')
        agent.wait_for_line(r"Connected to command server", 30)
        public_id = sim.agents()[0]["publicId"]
        conn = platformcmd.load_connection(sim.state_dir)
        echo = harness.Process(ns.popen(["/usr/bin/python3", "-c", ECHO, __import__("json").dumps(conn)],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        echo.wait_for_line("^ready$")
        platform = Platform(ns, conn)
        time.sleep(1)

        # Interleaved in blocks, so both see the same machine load.
        agent_times, echo_times, agent_lost, echo_lost = [], [], 0, 0
        block = 100
        for start in range(0, args.commands, block):
            n = min(block, args.commands - start)
            t, l = platform.round_trips(public_id, n)
            agent_times += t
            agent_lost += l
            t, l = platform.round_trips("echo", n)
            echo_times += t
            echo_lost += l
        print("command round trip over %d commands (QoS 2 command, QoS 1 acknowledgement):" % args.commands)
        report("agent", agent_times, agent_lost)
        report("broker (plain client)", echo_times, echo_lost)
        print("p50 difference: %.2f ms" % (percentile(agent_times, 50) - percentile(echo_times, 50)))

        pid = agent.popen.pid
        time.sleep(2)
        rss = [rss_kib(pid)]
        cpu0, t0 = proc_cpu_seconds(pid), time.monotonic()
        for _ in range(max(1, args.idle // 5)):
            time.sleep(5)
            rss.append(rss_kib(pid))
        cpu1, t1 = proc_cpu_seconds(pid), time.monotonic()
        print("idle connected agent over %.0f s: CPU %.3f %% of one core; RSS KiB first %d, last %d, max %d" % (
            t1 - t0, 100.0 * (cpu1 - cpu0) / (t1 - t0), rss[0], rss[-1], max(rss)))
        con.close()
    finally:
        if platform:
            platform.client.loop_stop()
        for proc in (echo, agent, broker, sim):
            if proc:
                proc.stop()
        ns.delete()


if __name__ == "__main__":
    main()
