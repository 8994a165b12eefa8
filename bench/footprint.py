#!/usr/bin/python3
"""Resident memory of the agent (run by hand as root on a built tree, not part of the test suite).

In one private network namespace: the platform simulator, its command broker and logging broker,
and a registered agent that logs devices of protocol "custom" (the configuration and the pushing
clients of bench/logging_bench.py: 5 variables per device, one change tag on a counter that is new in
every batch, interval tags, two alarms). VmRSS is read from /proc every --every seconds.

    /usr/bin/python3 bench/footprint.py [--mode memory|persistent] [--seconds 600] [--rate 20000]
                                        [--outage-seconds 120] [--every 5]

Phases, one after the other in one agent:

  * idle: registered, connected to the command broker, no logging configuration;
  * 10 devices, then 100 devices: configuration loaded, connected to the logging broker, no values;
  * steady: 100 devices x 5 variables at --rate values/s for --seconds, a subscriber taking every
    historical message (so nothing stays unread); RSS at 1 minute, at the end, and its range after
    the first minute; counter values lost or seen twice;
  * outage: the logging broker stopped, the same load for --outage-seconds, so every point stays
    unread; the growth per stored point and per device, and what a one-hour outage comes to.

--mode persistent sets persistent_storage=true, so the backlog goes to page files in the data
directory (their size is reported as well).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import logging_bench as lb  # noqa: E402


def rss_kib(pid):
    return lb.proc_status_kib(pid, "VmRSS")


def settle_rss(pid, seconds):
    """The RSS after seconds of quiet (the last of samples one second apart)."""
    value = 0
    for _ in range(int(seconds)):
        time.sleep(1)
        value = rss_kib(pid)
    return value


def dir_bytes(path):
    total = 0
    for name in os.listdir(path):
        if "." in name and name.split(".")[-1].isdigit():
            total += os.path.getsize(os.path.join(path, name))
    return total


class Pushers:
    """Generator processes of logging_bench.py at a tick that gives the rate."""

    def __init__(self, ns, devices, seconds, tick, generators):
        self.procs = []
        for g in range(generators):
            cfg = {"kind": "push", "devices": list(range(g, devices, generators)), "seconds": seconds,
                   "saturate": False, "counter": 0, "socket": None, "tick": tick}
            self.procs.append(ns.popen(["/usr/bin/python3", os.path.abspath(__file__), "--generator",
                                        json.dumps(cfg)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True))
        for p in self.procs:
            if p.stdout.readline().strip() != "ready":
                raise SystemExit("generator did not start")
        for p in self.procs:
            p.stdin.write("go\n")
            p.stdin.flush()

    def results(self):
        out = []
        for p in self.procs:
            line = p.stdout.readline()
            p.wait(60)
            out.append(json.loads(line))
        return {"values": sum(r["values"] for r in out),
                "counters": {k: v for r in out for k, v in r["counters"].items()},
                "first_counter": out[0]["first_counter"], "late_ticks": sum(r["late_ticks"] for r in out)}


def load_config(broker, public_id, tmp, name, devices):
    lb.DEVICES = devices
    config = lb.logging_config()
    config["config"] = name
    path = os.path.join(tmp, name + ".json")
    with open(path, "w") as f:
        f.write(json.dumps(config, separators=(",", ":")))
    done = broker.tool("logging-config", public_id, path)
    if done.returncode != 0:
        raise SystemExit("logging-config failed: " + done.stderr)


def sample_while(pid, seconds, every, t0, samples):
    end = time.time() + seconds
    while time.time() < end:
        time.sleep(min(every, max(0.0, end - time.time())))
        samples.append((time.time() - t0, rss_kib(pid)))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--generator":
        cfg = json.loads(sys.argv[2])
        lb.TICK = cfg["tick"]
        lb.generator_main(cfg)
        return
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--mode", choices=("memory", "persistent"), default="memory")
    p.add_argument("--seconds", type=int, default=600, help="steady load window (default 600)")
    p.add_argument("--rate", type=int, default=20000, help="values/s over 100 devices x 5 variables")
    p.add_argument("--outage-seconds", type=int, default=120, help="load with the logging broker down (0: none)")
    p.add_argument("--every", type=float, default=5.0, help="seconds between RSS samples")
    p.add_argument("--generators", type=int, default=1)
    p.add_argument("--agent-log", help="write the agent's output to this file at the end")
    args = p.parse_args()

    import harness
    import platformcmd
    from console import Console
    from platformsim import PlatformSim
    from broker import Broker, LoggingBroker

    devices = 100
    tick = devices * 5 / float(args.rate)
    ns = harness.NetNs(mac=harness.DEVICE_MAC)
    tmp = tempfile.mkdtemp(prefix="fenlo-footprint-")
    sim = broker = lbroker = agent = collector = None
    rows = []

    def row(label, text):
        rows.append((label, text))
        print("%-58s %s" % (label, text), flush=True)

    try:
        sim = PlatformSim(ns, os.path.join(tmp, "sim"))
        broker = Broker(ns, sim)
        lbroker = LoggingBroker(ns, sim)
        config = dict(sim.agent_config)
        if args.mode == "persistent":
            config["cirrane.dunmere.steward.persistent_storage"] = "true"
        data = os.path.join(tmp, "data")
        agent = harness.Agent(ns, data, config, ["--log-level=6"] + lb.AGENT_DELAYS)
        agent.wait_started()
        pid = agent.popen.pid
        con = Console(ns)
        con.greeting()
        con.replies('CMD apiclient "register 0000-0000-0000-0000-0000"')
        agent.wait_for_line(r"Connected to command server at ", 60)
        public_id = sim.agents()[0]["publicId"]
        row("mode", args.mode)
        row("idle (registered, no logging configuration), MiB", "%.1f" % (settle_rss(pid, 10) / 1024))

        load_config(broker, public_id, tmp, "fp-10", 10)
        agent.wait_for_line(r"Connected to logging server at ", 60)
        rss10 = settle_rss(pid, 10)
        row("10 devices, no values, MiB", "%.1f" % (rss10 / 1024))
        load_config(broker, public_id, tmp, "fp-100", devices)
        time.sleep(5)
        rss100 = settle_rss(pid, 10)
        row("100 devices, no values, MiB", "%.1f" % (rss100 / 1024))
        row("per device (10 -> 100 devices), KiB", "%.0f" % ((rss100 - rss10) / 90.0))

        collector = lb.AgentCollector(ns, platformcmd.load_connection(sim.state_dir, "logging.json"), public_id)
        lb.DEVICES = devices
        samples = []
        t0 = time.time()
        pushers = Pushers(ns, devices, args.seconds, tick, args.generators)
        sample_while(pid, args.seconds, args.every, t0, samples)
        r = pushers.results()
        drained = lb.wait_agent_drained(collector, r["counters"], r["first_counter"], 120, 20)
        received, lost, dup = collector.counter_check(r["counters"], r["first_counter"])
        after = [kib for t, kib in samples if t >= 60]
        at_minute = min(samples, key=lambda s: abs(s[0] - 60))[1] if samples else 0
        row("steady: values pushed/s", "%.0f" % (r["values"] / float(args.seconds)))
        row("steady: RSS at 1 min / at the end, MiB",
            "%.1f / %.1f" % (at_minute / 1024, samples[-1][1] / 1024 if samples else 0))
        if after:
            row("steady: RSS after the first minute min / max, MiB",
                "%.1f / %.1f" % (min(after) / 1024, max(after) / 1024))
        row("steady: counter values delivered / lost / duplicated", "%d / %d / %d" % (received, lost, dup))
        row("steady: backlog drained after the load, s", "%.1f" % (drained - t0 - args.seconds))
        print("steady samples (s, MiB): " + " ".join("%.0f:%.1f" % (t, k / 1024) for t, k in samples))

        if args.outage_seconds > 0:
            collector.stop()
            collector = None
            before = settle_rss(pid, 10)
            files_before = dir_bytes(data)
            lbroker.stop()
            lbroker = None
            samples = []
            t0 = time.time()
            pushers = Pushers(ns, devices, args.outage_seconds, tick, args.generators)
            sample_while(pid, args.outage_seconds, args.every, t0, samples)
            r = pushers.results()
            time.sleep(2)
            backlog = rss_kib(pid)
            # Every counter value is one historical point; the interval tags add one a second or less.
            points = sum(v - r["first_counter"] + 1 for v in r["counters"].values())
            points += devices * args.outage_seconds * 3
            files = dir_bytes(data) - files_before
            row("outage: RSS before / after %d s, MiB" % args.outage_seconds,
                "%.1f / %.1f" % (before / 1024, backlog / 1024))
            row("outage: points stored (about)", "%d" % points)
            row("outage: memory per stored point, bytes", "%.1f" % ((backlog - before) * 1024.0 / points))
            row("outage: memory per device and hour of outage, MiB",
                "%.1f" % ((backlog - before) / 1024.0 / devices * 3600 / args.outage_seconds))
            if args.mode == "persistent":
                row("outage: page files per device and hour, MiB",
                    "%.1f" % (files / 1048576.0 / devices * 3600 / args.outage_seconds))
            print("outage samples (s, MiB): " + " ".join("%.0f:%.1f" % (t, k / 1024) for t, k in samples))
            notes = [l for l in agent.output().split("\n") if "dropped page" in l]
            row("outage: pages dropped at the bound", "%d" % len(notes))
        con.close()
    finally:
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
        print("%-58s %s" % (label, text))


if __name__ == "__main__":
    main()
