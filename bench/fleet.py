#!/usr/bin/python3
"""Fleet benchmark (run by hand as root on a built tree, not part of the test suite).

--agents agents (default 200), each in its own network namespace with its own data directory and
device MAC, bridged to one hub namespace that runs the platform simulator, the command broker and the
logging broker (mosquitto, with persistence, so a subscriber's session outlives a restart). Agents
run with their built-in delays and persistent storage, and one pushed device each.

    /usr/bin/python3 bench/fleet.py [--agents 200] [--outage 30] [--idle 30]

Phases:
  * registration burst: every agent is told to register at the same moment; the time until the last
    one is registered, the simulator's peak requests per second (from its request log, which stamps
    each request in milliseconds), and the time until the last command channel is up.
  * broker restart: both brokers stop for --outage seconds and come back; meanwhile three values are
    pushed into every agent. Reported: the simulator's peak requests per second while the brokers
    are away, the command and logging brokers' peak connects per second after the return (mosquitto's
    own time stamps of "New client connected"), the time until the last agent is back on both
    (limit 120 s), the spread of the returns, and whether every pushed value (the two before and the
    three during the outage, of every agent) reached the logging subscriber.
  * idle: resident memory (VmRSS) and CPU time (utime + stime) of every agent over --idle seconds.

Binaries come from FENLO_BUILD_DIR (default build/), as in the integration tests.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))

import fleet  # noqa: E402
import harness  # noqa: E402

BACK_LIMIT = 120.0


def peak_per_second(times, start=None, end=None):
    return fleet.per_second([t for t in times if (start is None or t >= start) and (end is None or t <= end)])


def spread(times):
    return max(times) - min(times) if times else 0.0


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--agents", type=int, default=200)
    p.add_argument("--outage", type=float, default=30.0)
    p.add_argument("--idle", type=float, default=30.0)
    p.add_argument("--workers", type=int, default=8, help="agents handled at once by the script")
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="fenlo-fleet-")
    hub = fleet.Hub(os.path.join(work, "platformsim"))
    agents = None
    watcher = None
    try:
        t0 = time.monotonic()
        agents = fleet.Fleet(hub, args.agents, work, config=fleet.PERSISTENT, workers=args.workers)
        print("started %d agents in %.1f s" % (args.agents, time.monotonic() - t0), flush=True)

        # Registration burst.
        wall = time.time()
        asked = agents.register(timeout=600)
        last = max(a.times_of(fleet.REGISTERED)[0] for a in agents.agents) - asked
        agents.each(lambda a: a.wait_for_line(fleet.COMMAND_CONNECTED, timeout=600))
        channels = max(a.times_of(fleet.COMMAND_CONNECTED)[0] for a in agents.agents) - asked
        requests = fleet.request_times(hub.sim)
        print("registration: last agent registered %.1f s after the burst, last command channel up after "
              "%.1f s; simulator peak %d requests/s (%d requests)"
              % (last, channels, peak_per_second(requests, wall), len([t for t in requests if t >= wall])),
              flush=True)

        watcher = hub.logging_broker.watch(session="fleet-bench")
        agents.send_logging_config()
        agents.push([1, 2])

        def complete(expected):
            values = {}
            for topic, message in watcher.messages("data/ht"):
                got = values.setdefault(topic.split("/")[1], [])
                got.extend(v for point in message.get("points", []) for v in point.get("uint32", []))
            return sum(1 for a in agents.agents
                       if list(dict.fromkeys(values.get(agents.public_ids[a], []))) == expected)
        harness.wait_until(lambda: complete([1, 2]) == args.agents, 300, interval=1.0)

        # Broker restart.
        lost_wall = time.time()
        lost = time.monotonic()
        back = hub.restart_brokers(args.outage, during=lambda: agents.push([3, 4, 5]))
        back_wall = time.time()

        def returns(pattern):
            return [a.times_of(pattern, after=lost) for a in agents.agents]
        try:
            harness.wait_until(lambda: all(returns(fleet.COMMAND_CONNECTED)) and all(returns(fleet.LOGGING_CONNECTED)),
                               BACK_LIMIT, interval=0.5)
        except AssertionError:
            pass
        command = [t[0] - back for t in returns(fleet.COMMAND_CONNECTED) if t]
        logging = [t[0] - back for t in returns(fleet.LOGGING_CONNECTED) if t]
        print("broker restart (%.0f s away): %d/%d command channels back, the last after %.1f s (spread %.1f s); "
              "%d/%d logging connections back, the last after %.1f s (spread %.1f s)"
              % (args.outage, len(command), args.agents, max(command, default=0), spread(command),
                 len(logging), args.agents, max(logging, default=0), spread(logging)), flush=True)
        print("  command broker peak %d connects/s, logging broker peak %d connects/s; simulator peak %d "
              "requests/s while the brokers were away, %d/s after their return"
              % (fleet.per_second(fleet.broker_connect_times(hub.broker)),
                 fleet.per_second(fleet.broker_connect_times(hub.logging_broker)),
                 peak_per_second(fleet.request_times(hub.sim), lost_wall, back_wall),
                 peak_per_second(fleet.request_times(hub.sim), back_wall)), flush=True)
        try:
            harness.wait_until(lambda: complete([1, 2, 3, 4, 5]) == args.agents, 120, interval=1.0)
        except AssertionError:
            pass
        print("  values pushed before and during the outage all delivered for %d/%d agents"
              % (complete([1, 2, 3, 4, 5]), args.agents), flush=True)

        # Idle.
        time.sleep(5)
        pids = [a.popen.pid for a in agents.agents]
        before = [fleet.Sampler.cpu_seconds(pid) for pid in pids]
        time.sleep(args.idle)
        cpu = [(fleet.Sampler.cpu_seconds(pid) - b) / args.idle * 100 for pid, b in zip(pids, before)]
        rss = [fleet.Sampler.rss_kib(pid) / 1024 for pid in pids]
        print("idle: RSS per agent mean %.1f MiB, max %.1f MiB; CPU per agent mean %.3f %%, max %.3f %% of a "
              "core over %.0f s" % (statistics.mean(rss), max(rss), statistics.mean(cpu), max(cpu), args.idle),
              flush=True)
        print("load average: %s" % open("/proc/loadavg").read().strip())
    finally:
        if watcher:
            watcher.stop()
        if agents:
            agents.close()
        hub.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
