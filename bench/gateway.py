#!/usr/bin/python3
"""A gateway of many pushing devices (run by hand as root on a built tree, not part of the test suite).

In one private network namespace: the platform simulator, its command broker and logging broker, and
a registered agent given a logging configuration of --devices devices of protocol "custom" (two
variables each, a tag logging the maximum of the first over 1 s), pushed over the push interface
(port 9230). The setup of bench/logging_bench.py.

    /usr/bin/python3 bench/gateway.py [--devices 10000] [--mode memory|persistent] [--pushed 2000]

What is measured, one after the other in one agent:

  * config: from handing the configuration to the platform until the last device is selectable
    ("DEVC <id> <key>" answered "DEVC OK");
  * idle, nothing pushed yet: the agent's threads (/proc/<pid>/status), VmRSS after 10 s of quiet,
    and its CPU (utime + stime) over --idle-seconds as a share of one core;
  * delivery: --pushed devices (at most all) get one value each over their own connection, all
    connected before (push_max_connections raised for them); the time from the first value sent until every one arrived at the logging
    broker as a historical point (or --limit seconds passed).
"""

import argparse
import json
import os
import resource
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import logging_bench as lb  # noqa: E402

KEY = "gw-key"


def device_id(i):
    return "gw%05d" % i


def gateway_config(devices):
    variables = [{"id": 1, "address": "v1", "typeDesc": "uint32"}, {"id": 2, "address": "v2", "typeDesc": "float64"}]
    tags = [{"id": 1, "variable": 1, "interval": 1000, "stableValue": False, "aggregator": "max"}]
    return {"config": "gateway-%d" % devices,
            "devices": [{"id": device_id(i), "protocol": "custom", "key": KEY, "variables": variables, "tags": tags}
                        for i in range(devices)]}


def read_line(sock, buf):
    while b"\n" not in buf:
        data = sock.recv(4096)
        if not data:
            raise ConnectionError("closed")
        buf += data
    line, buf = buf.split(b"\n", 1)
    return line.decode(), buf


def select_device(index):
    """A connection with the device selected, or None when the agent does not know it (yet)."""
    s = socket.create_connection(("127.0.0.1", lb.PUSH_PORT), timeout=10)
    try:
        buf = b""
        line, buf = read_line(s, buf)
        if not line.startswith("HELO"):
            raise SystemExit("push interface said " + line)
        s.sendall(("DEVC %s %s\n" % (device_id(index), KEY)).encode())
        line, buf = read_line(s, buf)
        if line == "DEVC OK":
            return s
    except (OSError, ConnectionError):
        pass
    s.close()
    return None


def threads(pid):
    return lb.proc_status_kib(pid, "Threads")


def thread_cpu(pid):
    """{thread ID: (name, nanoseconds on a CPU)}: schedstat, where utime and stime count whole ticks of
    10 ms, too coarse for a share of a core of a tenth of a percent over 20 s."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            out[tid] = (open(base + "comm").read().strip(), int(open(base + "schedstat").read().split()[0]))
        except OSError:
            pass
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--devices", type=int, default=10000)
    p.add_argument("--mode", choices=("memory", "persistent"), default="memory")
    p.add_argument("--pushed", type=int, default=2000, help="devices that get one value each")
    p.add_argument("--idle-seconds", type=int, default=20)
    p.add_argument("--limit", type=int, default=120, help="longest wait for the pushed values")
    p.add_argument("--agent-log", help="write the agent's output to this file at the end")
    args = p.parse_args()
    pushed = min(args.pushed, args.devices)
    # One connection per pushed device, here and in the agent (which inherits the limit).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, min(hard, pushed * 2 + 1024))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    import harness
    import platformcmd
    from console import Console
    from platformsim import PlatformSim
    from broker import Broker, LoggingBroker

    ns = harness.NetNs(mac=harness.DEVICE_MAC)
    tmp = tempfile.mkdtemp(prefix="fenlo-gateway-")
    sim = broker = lbroker = agent = collector = None
    rows = []
    conns = []

    def row(label, text):
        rows.append((label, text))
        print("%-52s %s" % (label, text), flush=True)

    try:
        sim = PlatformSim(ns, os.path.join(tmp, "sim"))
        broker = Broker(ns, sim)
        lbroker = LoggingBroker(ns, sim)
        config = dict(sim.agent_config)
        if args.mode == "persistent":
            config["cirrane.dunmere.steward.persistent_storage"] = "true"
        # A connection per pushing device, all from the one gateway address.
        config["cirrane.dunmere.steward.push_max_connections"] = str(pushed + 512)
        agent = harness.Agent(ns, os.path.join(tmp, "data"), config, ["--log-level=6"] + lb.AGENT_DELAYS)
        agent.wait_started()
        pid = agent.popen.pid
        con = Console(ns)
        con.greeting()
        con.replies('CMD apiclient "register 0000-0000-0000-0000-0000"')
        agent.wait_for_line(r"Connected to command server at ", 60)
        time.sleep(2)  # its subscriptions follow the connect
        public_id = sim.agents()[0]["publicId"]
        row("devices / mode", "%d / %s" % (args.devices, args.mode))

        path = os.path.join(tmp, "gateway.json")
        with open(path, "w") as f:
            f.write(json.dumps(gateway_config(args.devices), separators=(",", ":")))
        t0 = time.time()
        done = broker.tool("logging-config", public_id, path)
        if done.returncode != 0:
            raise SystemExit("logging-config failed: " + done.stderr)
        last = None
        while last is None:
            if time.time() - t0 > 300:
                raise SystemExit("the last device never became selectable")
            last = ns._inside(lambda: select_device(args.devices - 1))
            if last is None:
                time.sleep(0.1)
        row("config applied until the last device selects, s", "%.1f" % (time.time() - t0))
        last.close()
        agent.wait_for_line(r"Connected to logging server at ", 60)
        collector = lb.AgentCollector(ns, platformcmd.load_connection(sim.state_dir, "logging.json"), public_id)

        time.sleep(10)
        row("threads", "%d" % threads(pid))
        row("RSS, nothing pushed, MiB", "%.1f" % (lb.proc_status_kib(pid, "VmRSS") / 1024))
        cpu0 = thread_cpu(pid)
        ticks0 = lb.proc_cpu_seconds(pid)
        w0 = time.time()
        time.sleep(args.idle_seconds)
        window = time.time() - w0
        ticks = (lb.proc_cpu_seconds(pid) - ticks0) / window
        cpu1 = thread_cpu(pid)
        used = {tid: (name, ns - cpu0.get(tid, ("", 0))[1]) for tid, (name, ns) in cpu1.items()}
        cpu = sum(ns for _, ns in used.values()) / 1e9 / window
        row("CPU idle over %d s, %% of a core" % args.idle_seconds, "%.2f (ticks: %.2f)" % (cpu * 100, ticks * 100))
        busy = sorted(((ns, name, tid) for tid, (name, ns) in used.items()), reverse=True)
        print("idle CPU by thread, ms: " + ", ".join("%s/%s %.1f" % (name, tid, ns / 1e6) for ns, name, tid in busy[:6]))

        # Every pushed device connected and selected before the clock starts.
        step = args.devices / float(pushed)
        chosen = sorted({int(i * step) for i in range(pushed)})
        conns.extend(ns._inside(lambda: [select_device(i) for i in chosen]))
        if None in conns:
            raise SystemExit("device %s not selectable" % device_id(chosen[conns.index(None)]))
        collector.reset()
        t1 = time.time()
        for n, s in enumerate(conns):
            s.sendall(b"1=%d\n" % (n + 1))
        sent = time.time() - t1
        expected = {device_id(i) for i in chosen}
        while time.time() - t1 < args.limit:
            with collector.lock:
                arrived = expected & {d for d, values in collector.counters.items() if values}
            if len(arrived) == len(expected):
                break
            time.sleep(0.05)
        took = time.time() - t1
        row("pushed devices (one value each, sent in s)", "%d (%.2f)" % (len(chosen), sent))
        row("delivered / time until all delivered, s",
            "%d / %s" % (len(arrived), "%.1f" % took if len(arrived) == len(expected) else "not within %d" % args.limit))
        row("threads / RSS MiB after delivery", "%d / %.1f" % (threads(pid), lb.proc_status_kib(pid, "VmRSS") / 1024))
        con.close()
    finally:
        for s in conns:
            if s:
                s.close()
        if collector:
            collector.stop()
        if agent:
            agent.stop()
            if args.agent_log:
                with open(args.agent_log, "w") as f:
                    f.write(agent.output() + "\n")
        for proc in (lbroker, broker, sim):
            if proc:
                proc.stop()
        ns.delete()
    print()
    for label, text in rows:
        print("%-52s %s" % (label, text))


if __name__ == "__main__":
    main()
