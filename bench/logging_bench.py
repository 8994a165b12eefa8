#!/usr/bin/python3
"""Data-logging ingest benchmark (run by hand as root on a built tree, not part of the test suite).

In one private network namespace (loopback only): the platform simulator, its command broker and
logging broker, and a registered agent that logs 100 devices of protocol "custom". Values enter over
the push interface (port 9230) and leave as MQTT messages on the logging broker. Next to it, in the
same run and against the same logging broker, collectd 5.12 takes the same values through its
unixsock plugin (PUTVAL) and publishes them with its mqtt plugin. The two daemons run one after the
other, never at once.

    /usr/bin/python3 bench/logging_bench.py [--seconds 60] [--saturation-seconds 20]
                                            [--daemons agent,collectd] [--generators 1]
    /usr/bin/python3 bench/logging_bench.py --metrics-cost [--rate 20000] [--seconds 60]

--metrics-cost runs the agent's sustained leg twice in one run, without and with GET /metrics
switched on and scraped every second, and prints the CPU per value of both and their ratio.

Phases, each for both daemons:

  * sustained: 100 devices x 5 variables x 100 values/s = 50,000 values/s, pushed in one batch per
    device every 10 ms (one line per value) from non-blocking generator processes (--generators),
    for --seconds. The agent's configuration has a change tag on a counter that is new in every
    batch (so every pushed counter value must come out as exactly one historical point), interval
    tags with aggregation on three variables, a change-free interval tag and two boolean alarms.
    Real time is switched on by "RT" on the agent's meta real-time topic every 10 s; one variable
    carries the wall-clock time of its batch in ms, and for every real-time point the latency is
    its receipt time at the broker minus that value. Every historical message is collected with a
    paho-mqtt subscriber until the backlog has drained; counter values missing or seen twice are
    reported. For collectd the same values are PUTVAL lines (one value each, an explicit time stamp
    per value) on 100 unix-socket connections, published with QoS 1, one message per value; the
    messages are counted with mosquitto_sub (a Python client cannot keep up with one message per
    value) and the latency is taken from the messages of the time-carrying variable.
  * saturation: the same connections, lines pushed as fast as each daemon reads them for
    --saturation-seconds (real time off for the agent). Like for like: one value per line on both
    sides (no multi-value PUTVAL), the same number of connections, the same value texts. Unless
    --saturation-shape mixed, the agent first takes a second configuration in which every variable
    is logged by a change tag (an interval of 5 ms, so the hourly limit is 720,000 values), and
    every variable carries the batch's counter: every value accepted must come out once, and each
    device's tags are checked for values missing, duplicated or out of order as they arrive.

The daemon runs on core --daemon-cpu (default 0), everything else (generators, brokers, simulator,
subscriber) on the other cores.

What is counted:
  * values accepted: value lines the generators wrote whose processing the daemon confirmed — for
    the agent an "INFO" sent after the last line on every connection is answered, so every earlier
    line went through the push interface into the engine's queues; for collectd every PUTVAL was
    answered "0 Success". The accepted rate is values over the time from the first line to the last
    confirmation.
  * delivered: what arrived at the logging broker's subscriber until everything expected came, or
    nothing came for --quiet seconds (the backlog drained or stuck). Agent: the tag values of the
    historical points (each counter value is one point; interval tags deliver one aggregate per
    bucket, so fewer values leave than enter) and, separately, the counter values. collectd: one
    message per value. collectd's mqtt plugin moves its client's queue only while it publishes, so
    what is queued when the input stops stays there until the broker drops the idle session; such
    values count as lost.
  * CPU: utime + stime of the daemon (/proc/<pid>/stat). Sustained: over the load window, as a share
    of one core and per value accepted. Saturation: while accepting, as a share of one core, and
    from the first line until the last delivery, per value accepted and per value delivered. Resident memory: VmRSS sampled every 0.5 s (peak) and VmHWM.
  * load averages at start and end, since the machine (2 cores) is shared.

Goals: sustained real-time p99 under 600 ms at under one core with no historical value lost or
duplicated; at saturation more values per second than collectd at less CPU per value.

Binaries come from FENLO_BUILD_DIR (default build/), as in the integration tests.
"""

import argparse
import json
import math
import re
import os
import secrets
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "integration"))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "platformcmd"))

DEVICES = 100
TICK = 0.01
# The sustained phase's tick as chosen with --rate.
SUSTAINED_TICK = TICK
PUSH_PORT = 9230
# Variable (and tag) ID -> type; tag N logs variable N.
TYPES = {1: "uint32", 2: "float64", 3: "uint64", 4: "int32", 5: "float32"}
COUNTER, CLOCK = 1, 3
SATURATION_COUNTER_BASE = 10_000_000
# Drop and refusal sums are reported within a second, so each leg's lines are in when it is read.
AGENT_DELAYS = ["--delay=api_retry=1", "--delay=command_retry=1", "--delay=logging_retry=1",
                "--delay=drop_report=1"]

# The agent's lines that count values it did not take or did not keep: (label, pattern of the count).
REFUSED_LINES = [("refused: faster than one value per ms and variable (INVL Too many values)",
                  re.compile(r"Push interface: refused (\d+) values? of device \S+ pushed faster than"))]
DROPPED_LINES = [("dropped: full queue", re.compile(r" full, dropped the oldest (\d+) entr")),
                 ("dropped: change tags at their hourly limit",
                  re.compile(r"Change tags of device \S+ at their hourly limit, dropped (\d+) value")),
                 ("dropped: storage memory limit", re.compile(r"Memory limit reached, dropped page .* with (\d+) unread")),
                 ("dropped: storage disk limit", re.compile(r"Disk limit reached, dropped page .* with (\d+) unread")),
                 ("dropped: unpublishable message", re.compile(r"Transmission thread dropped a message with (\d+) points"))]


def count_lines(lines, patterns):
    """label -> sum of the counts the lines report."""
    return {label: sum(int(m.group(1)) for l in lines for m in [rx.search(l)] if m) for label, rx in patterns}


def device_id(i):
    return "dev%03d" % i


def device_key(i):
    return "bench-key-%03d" % i


def logging_config():
    variables = [{"id": v, "address": "v%d" % v, "typeDesc": t} for v, t in TYPES.items()]
    tags = [{"id": 1, "variable": 1, "interval": 5, "stableValue": True, "logEvent": "change"},
            {"id": 2, "variable": 2, "interval": 1000, "stableValue": False, "aggregator": "avg"},
            {"id": 3, "variable": 3, "interval": 1000, "stableValue": False, "aggregator": "max"},
            {"id": 4, "variable": 4, "interval": 1000, "stableValue": False, "aggregator": "min"},
            {"id": 5, "variable": 5, "interval": 5000, "stableValue": False, "aggregator": "last"}]
    alarms = [{"id": "counter-high", "type": "boolean", "formula": "$1 500 >", "normalValue": False},
              {"id": "level-high", "type": "boolean", "formula": "$5 0.5 >", "normalValue": False,
               "onDelay": 1000}]
    # The registry keeps one device per address and port, and two devices without either count as
    # the same, so every device gets a port of its own; clients select them by ID.
    devices = [{"id": device_id(i), "protocol": "custom", "key": device_key(i), "ipAddress": "127.0.0.1",
                "port": 20000 + i, "variables": variables, "tags": tags, "alarms": alarms}
               for i in range(DEVICES)]
    return {"config": "bench-1", "devices": devices}


def saturation_config():
    """The saturation leg's shape: every variable's value logged by a change tag, with an hourly limit
    (720,000 at the shortest interval, 5 ms) that a leg of minutes at one value per millisecond and
    variable cannot reach, and the same alarms."""
    config = logging_config()
    tags = [{"id": v, "variable": v, "interval": 5, "stableValue": True, "logEvent": "change"} for v in TYPES]
    for device in config["devices"]:
        device["tags"] = tags
    config["config"] = "bench-2"
    return config


# ---------------------------------------------------------------------------------------------------
# Generator: a separate process (this script with --generator) inside the namespace. It connects,
# prints "ready", waits for "go" on standard input, pushes, confirms and prints one JSON line.

# Saturation: every variable carries the counter (the float64 with a quarter added), so every value
# is a change and each tag's values can be checked for loss, duplicates and order. Exact in float32
# below 2**24.
SATURATION_BATCH = "1=%d\n2=%d.25\n3=%d\n4=%d\n5=%d.0\n"


def _batch_push(c, ms):
    # Counter new every batch; the wave, the clock, a saw tooth and a slow square wave (period 20 s
    # at 100 batches/s) that switches the level alarm.
    return "1=%d\n2=%d.25\n3=%d\n4=%d\n5=%d.0\n" % (c, c % 997, ms, c % 100, (c // 1000) % 2)


def _batch_putval(host, c, ms, ts):
    # One value per PUTVAL, like one value per push line; the time stamps strictly increase per
    # identifier (collectd drops a value not newer than the last one it cached).
    return ("PUTVAL %s/fenlo/gauge-v1 %.6f:%d\nPUTVAL %s/fenlo/gauge-v2 %.6f:%d.25\n"
            "PUTVAL %s/fenlo/gauge-v3 %.6f:%d\nPUTVAL %s/fenlo/gauge-v4 %.6f:%d\n"
            "PUTVAL %s/fenlo/gauge-v5 %.6f:%d.0\n") % (
        host, ts, c, host, ts + 1e-6, c % 997, host, ts + 2e-6, ms, host, ts + 3e-6, c % 100,
        host, ts + 4e-6, (c // 1000) % 2)


class GenConn:
    def __init__(self, sock, index, counter):
        self.sock = sock
        self.index = index
        self.host = device_id(index)
        self.counter = counter
        self.last_ts = 0.0
        self.out = bytearray()
        self.written = 0  # value lines fully handed to the socket
        self.inbuf = b""
        self.answers = 0  # "0 Success" (collectd)
        self.errors = []
        self.confirmed = False

    def saturation_batches(self, n):
        """n batches of the saturation shape at once (formatting them one by one would cost the
        generator more than the agent spends on them)."""
        first = self.counter + 1
        self.counter += n
        self.out += "".join([SATURATION_BATCH % (c, c, c, c, c) for c in range(first, first + n)]).encode()

    def batch(self, kind, now):
        self.counter += 1
        ms = int(now * 1000)
        if kind == "push":
            text = _batch_push(self.counter, ms)
        else:
            ts = max(now, self.last_ts + 1e-5)
            self.last_ts = ts + 4e-6
            text = _batch_putval(self.host, self.counter, ms, ts)
        self.out += text.encode()

    def flush(self):
        if not self.out:
            return
        try:
            n = self.sock.send(self.out)
        except BlockingIOError:
            return
        self.written += self.out.count(b"\n", 0, n)
        del self.out[:n]

    def receive(self, kind):
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                return
            if not data:
                raise SystemExit("generator: %s closed the connection" % self.host)
            lines = (self.inbuf + data).split(b"\n")
            self.inbuf = lines.pop()
            for line in lines:
                if kind == "putval":
                    if line.startswith(b"0 "):
                        self.answers += 1
                    elif len(self.errors) < 5:
                        self.errors.append(line.decode(errors="replace"))
                elif line.startswith(b"INFO "):
                    self.confirmed = True
                elif line.startswith((b"EROR", b"INVL", b"TGNF")) and len(self.errors) < 5:
                    self.errors.append(line.decode(errors="replace"))


def _read_line(sock, buf):
    while b"\n" not in buf:
        data = sock.recv(4096)
        if not data:
            raise SystemExit("generator: connection closed during the handshake")
        buf += data
    line, buf = buf.split(b"\n", 1)
    return line.decode(), buf


def generator_main(cfg):
    kind = cfg["kind"]
    conns = []
    for i in cfg["devices"]:
        if kind == "push":
            s = socket.create_connection(("127.0.0.1", PUSH_PORT), timeout=10)
            if cfg["saturate"]:
                # What waits in the kernel is offered, not accepted: keep it small, so that the leg
                # ends soon after its time.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
            buf = b""
            line, buf = _read_line(s, buf)
            assert line.startswith("HELO"), line
            s.sendall(("DEVC %s %s\n" % (device_id(i), device_key(i))).encode())
            while True:
                line, buf = _read_line(s, buf)
                if line == "DEVC OK":
                    break
                if line.startswith("EROR"):
                    raise SystemExit("generator: %s: %s" % (device_id(i), line))
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(cfg["socket"])
        s.setblocking(False)
        conns.append(GenConn(s, i, cfg["counter"]))
    print("ready", flush=True)
    sys.stdin.readline()
    cpu0 = os.times()
    start = time.time()
    end = start + cfg["seconds"]
    late_ticks = max_lag = 0
    if cfg["saturate"]:
        # Keep every socket's queue full; 100 batches at a time keeps formatting cheap.
        while time.time() < end:
            for c in conns:
                if len(c.out) < 32768:
                    if cfg.get("all_change"):
                        c.saturation_batches(100)
                    else:
                        now = time.time()
                        for _ in range(100):
                            c.batch(kind, now)
                c.flush()
                c.receive(kind)
            if all(c.out for c in conns):
                select.select([], [c.sock for c in conns], [], 0.05)
    else:
        tick = 0
        while True:
            due = start + tick * cfg.get("tick", TICK)
            now = time.time()
            if due >= end:
                break
            if due > now:
                time.sleep(due - now)
                now = time.time()
            lag = now - due
            max_lag = max(max_lag, lag)
            if lag > cfg.get("tick", TICK):
                late_ticks += 1
            for c in conns:
                c.batch(kind, now)
                c.flush()
                c.receive(kind)
            tick += 1
    sent_end = time.time()
    # Everything still queued, then a confirmation that the daemon processed it all.
    deadline = sent_end + 300
    if kind == "push":
        for c in conns:
            c.out += b"INFO\n"
    while time.time() < deadline:
        pending = [c for c in conns if c.out]
        for c in pending:
            c.flush()
        for c in conns:
            c.receive(kind)
        if kind == "push":
            done = all(c.confirmed for c in conns)
        else:
            done = all(c.answers + len(c.errors) >= c.written for c in conns)
        if done and not pending:
            break
        select.select([c.sock for c in conns], [c.sock for c in pending], [], 0.05)
    accepted_end = time.time()
    for c in conns:
        c.written -= 1 if kind == "push" else 0  # the INFO line
    cpu1 = os.times()
    result = {"start": start, "sent_end": sent_end, "accepted_end": accepted_end,
              "values": sum(c.written for c in conns),
              "answers": sum(c.answers for c in conns),
              "confirmed": all(c.confirmed for c in conns) if kind == "push" else
              all(c.answers >= c.written for c in conns),
              "errors": [e for c in conns for e in c.errors][:10],
              "counters": {device_id(c.index): c.counter for c in conns},
              "first_counter": cfg["counter"] + 1,
              "late_ticks": late_ticks, "max_lag_ms": max_lag * 1000,
              "cpu": (cpu1.user - cpu0.user) + (cpu1.system - cpu0.system)}
    for c in conns:
        try:
            if kind == "push":
                c.sock.setblocking(True)
                c.sock.sendall(b"EXIT\n")
            c.sock.close()
        except OSError:
            pass
    print(json.dumps(result), flush=True)


# ---------------------------------------------------------------------------------------------------
# Measuring side.

def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def proc_cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status_kib(pid, key):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def loadavg():
    return " ".join(open("/proc/loadavg").read().split()[:3])


class RssSampler:
    """Peak VmRSS of a process, sampled every 0.5 s while running."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, proc_status_kib(self.pid, "VmRSS"))
            except OSError:
                return
            self._stop.wait(0.5)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


class Generators:
    """`count` generator processes sharing the devices, started and released together."""

    def __init__(self, ns, count, kind, seconds, saturate, counter=0, socket_path=None, tick=TICK,
                 all_change=False):
        self.procs = []
        for g in range(count):
            cfg = {"kind": kind, "devices": list(range(g, DEVICES, count)), "seconds": seconds,
                   "saturate": saturate, "counter": counter, "socket": socket_path, "tick": tick,
                   "all_change": all_change}
            self.procs.append(ns.popen(["/usr/bin/python3", os.path.abspath(__file__), "--generator",
                                        json.dumps(cfg)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       text=True))
        for p in self.procs:
            line = p.stdout.readline().strip()
            if line != "ready":
                raise SystemExit("generator did not start: %r" % line)

    def go(self):
        for p in self.procs:
            p.stdin.write("go\n")
            p.stdin.flush()

    def results(self):
        out = []
        for p in self.procs:
            line = p.stdout.readline()
            p.wait(30)
            if not line:
                raise SystemExit("generator ended without a result")
            out.append(json.loads(line))
        merged = {"start": min(r["start"] for r in out), "sent_end": max(r["sent_end"] for r in out),
                  "accepted_end": max(r["accepted_end"] for r in out),
                  "values": sum(r["values"] for r in out), "answers": sum(r["answers"] for r in out),
                  "confirmed": all(r["confirmed"] for r in out),
                  "errors": [e for r in out for e in r["errors"]][:10],
                  "counters": {k: v for r in out for k, v in r["counters"].items()},
                  "first_counter": out[0]["first_counter"],
                  "late_ticks": sum(r["late_ticks"] for r in out),
                  "max_lag_ms": max(r["max_lag_ms"] for r in out), "cpu": sum(r["cpu"] for r in out)}
        return merged


def point_values(point, types):
    """{id: value} of a point: walk "tags" and take the next element of the array of each ID's type."""
    taken, values = {}, {}
    for tag in point["tags"]:
        t = types[tag]
        i = taken.get(t, 0)
        values[tag] = point[t][i]
        taken[t] = i + 1
    return values


class AgentCollector:
    """paho-mqtt subscriber to the agent's topics on the logging broker; historical counter values
    are decoded as they come, real-time and alarm messages kept with their receipt time."""

    def __init__(self, ns, conn, public_id):
        import paho.mqtt.client as mqtt
        self.prefix = "lodrin/%s/" % public_id
        self.lock = threading.Lock()
        self.reset()
        self.client = mqtt.Client(client_id="bench-" + secrets.token_hex(3), clean_session=True,
                                  protocol=mqtt.MQTTv311)
        self.client.username_pw_set(conn["username"], conn["password"])
        self.client.tls_set(ca_certs=conn["cafile"])
        self.client.on_message = self._on_message
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: subscribed.set()
        ns._inside(lambda: self.client.connect(conn["host"], conn["port"], keepalive=60))
        self.client.loop_start()
        self.client.subscribe(self.prefix + "#", 1)
        if not subscribed.wait(10):
            raise SystemExit("no subscription on the logging broker")

    def reset(self, all_tags_from=None):
        """all_tags_from: the first counter value of a leg in which every tag carries the counter;
        each (device, tag) is then checked as it comes, without keeping the values."""
        with self.lock:
            self.all_tags_from = all_tags_from
            self.sequences = {}  # (device, tag) -> [last value, in order, duplicated or back, skipped]
            self.counters = {}  # device -> [counter values, in arrival order]
            self.counter_times = {}  # device -> {counter value: point time}
            self.ht_messages = self.ht_points = self.ht_values = 0
            self.ht_arrivals = []  # (receipt time, values) of every historical message
            self.rt = []  # (receipt time in ms, payload)
            self.alarms = 0
            self.last_ht = self.last_rt = time.time()
            self.meta = []

    def _on_message(self, client, userdata, message):
        now = time.time()
        kind = message.topic[len(self.prefix):]
        if kind.startswith("data/ht/"):
            device = kind[8:]
            points = json.loads(message.payload)["points"]
            if self.all_tags_from is not None:
                self._check_sequences(device, points, now)
                return
            found = [(point_values(p, TYPES).get(COUNTER), p["time"]) for p in points]
            with self.lock:
                self.ht_messages += 1
                self.ht_points += len(points)
                self.ht_values += sum(len(p["tags"]) for p in points)
                self.ht_arrivals.append((now, sum(len(p["tags"]) for p in points)))
                self.counters.setdefault(device, []).extend(c for c, _ in found if c is not None)
                self.counter_times.setdefault(device, {}).update((c, t) for c, t in found if c is not None)
                self.last_ht = now
        elif kind.startswith("data/rt/"):
            with self.lock:
                self.rt.append((now * 1000.0, message.payload))
                self.last_rt = now
        elif kind.startswith("data/al/"):
            with self.lock:
                self.alarms += len(json.loads(message.payload).get("alarms", []))
        elif kind == "meta":
            with self.lock:
                self.meta.append(message.payload)

    def _check_sequences(self, device, points, now):
        values = 0
        with self.lock:
            seqs = self.sequences
            for p in points:
                for tag, v in point_values(p, TYPES).items():
                    v = int(v)
                    values += 1
                    st = seqs.get((device, tag))
                    if st is None:
                        st = seqs[(device, tag)] = [self.all_tags_from - 1, 0, 0, 0]
                    if v == st[0] + 1:
                        st[0] = v
                        st[1] += 1
                    elif v <= st[0]:
                        st[2] += 1
                    else:
                        st[3] += v - st[0] - 1
                        st[0] = v
                        st[1] += 1
            self.ht_messages += 1
            self.ht_points += len(points)
            self.ht_values += values
            self.ht_arrivals.append((now, values))
            self.last_ht = now

    def sequence_check(self, sent, first):
        """(in order once, missing, duplicated or out of order) over every tag of every device, for
        counter values first..sent[device]."""
        with self.lock:
            good = back = 0
            for (device, tag), st in self.sequences.items():
                good += st[1]
                back += st[2]
            expected = sum(last - first + 1 for last in sent.values()) * len(TYPES)
            return good, expected - good, back

    def ask_realtime(self):
        self.client.publish(self.prefix + "meta/rt", b"RT", qos=0)

    def counter_check(self, sent, first):
        """(received, lost, duplicated) of counter values first..sent[device] per device."""
        if self.all_tags_from is not None:
            with self.lock:
                received = sum(st[1] for (d, tag), st in self.sequences.items() if tag == COUNTER)
                dup = sum(st[2] for (d, tag), st in self.sequences.items() if tag == COUNTER)
            return received, sum(last - first + 1 for last in sent.values()) - received, dup
        with self.lock:
            received = lost = dup = 0
            for device, last in sent.items():
                seen = {}
                for c in self.counters.get(device, []):
                    if first <= c <= last:
                        seen[c] = seen.get(c, 0) + 1
                received += len(seen)
                lost += (last - first + 1) - len(seen)
                dup += sum(n - 1 for n in seen.values())
            return received, lost, dup

    def tail_missing(self, sent):
        """Whether the last pushed counter value of some device never arrived."""
        if self.all_tags_from is not None:
            with self.lock:
                return any(self.sequences.get((device, COUNTER), [0])[0] != last for device, last in sent.items())
        with self.lock:
            return any(last not in self.counter_times.get(device, {}) for device, last in sent.items())

    def gap_report(self, sent, first):
        """How the missing counter values lie: runs by length, devices hit, and the time between the
        points on either side of a run (a run whose neighbours share a millisecond or two was merged
        into the next point, which keeps one value per tag and millisecond)."""
        if self.all_tags_from is not None:
            with self.lock:
                short = sorted((sent[d] - st[0], d, tag) for (d, tag), st in self.sequences.items() if st[0] != sent[d])
            return "%d device tags did not get their last value; most behind: %s" % (
                len(short), ", ".join("%s tag %d by %d" % (d, t, n) for n, d, t in short[-5:]))
        with self.lock:
            runs = []
            for device, last in sent.items():
                times = self.counter_times.get(device, {})
                c = first
                while c <= last:
                    if c in times:
                        c += 1
                        continue
                    start = c
                    while c <= last and c not in times:
                        c += 1
                    before, after = times.get(start - 1), times.get(c)
                    runs.append((device, start, c - start, None if before is None or after is None
                                 else after - before))
        if not runs:
            return None
        device, start, n, _ = runs[0]
        times = self.counter_times.get(device, {})
        example = " ".join("%d@%s" % (c, times.get(c, "-")) for c in range(max(first, start - 2), start + min(n, 6) + 2))
        lengths = [n for _, _, n, _ in runs]
        spans = sorted(d for _, _, _, d in runs if d is not None)
        buckets = [("1", 1, 1), ("2-5", 2, 5), ("6-100", 6, 100), (">100", 101, 1 << 62)]
        hist = ", ".join("%s: %d" % (name, sum(1 for n in lengths if lo <= n <= hi)) for name, lo, hi in buckets)
        at_end = sum(1 for device, start, n, _ in runs if start + n - 1 == sent[device])
        starts = {}
        for _, start, _, _ in runs:
            starts[start - first] = starts.get(start - first, 0) + 1
        common = sorted(starts.items(), key=lambda kv: -kv[1])[:5]
        return ("%d runs of missing counter values on %d devices (run lengths %s; %d runs at the end); "
                "time between the points around a run: median %s ms, max %s ms; most frequent first missing value "
                "(counted from the first pushed): %s" % (
                    len(runs), len({d for d, _, _, _ in runs}), hist, at_end,
                    spans[len(spans) // 2] if spans else "-", spans[-1] if spans else "-",
                    ", ".join("%d (%d runs)" % kv for kv in common))) + (
                "\n  first run on %s: value@point time %s" % (device, example))

    def latencies(self):
        with self.lock:
            rt = list(self.rt)
        out = []
        points = 0
        for received_ms, payload in rt:
            for p in json.loads(payload)["points"]:
                points += 1
                v = point_values(p, TYPES).get(CLOCK)
                if v is not None:
                    out.append(received_ms - v)
        return out, points

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


class CollectdCounter:
    """mosquitto_sub on collectd's topics, one line "<receipt time> <topic> <payload>" per message,
    read as it comes (a Python MQTT client cannot keep up with one message per value)."""

    def __init__(self, ns, conn, prefix):
        self.lines = []
        self.last = time.time()
        self.proc = ns.popen(["mosquitto_sub", "-h", conn["host"], "-p", str(conn["port"]), "--cafile",
                              conn["cafile"], "-u", conn["username"], "-P", conn["password"], "-q", "1",
                              "-i", "bench-sub-" + secrets.token_hex(3), "-t", prefix + "/#", "-F", "%U %t %p"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        time.sleep(1.0)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)
            self.last = time.time()

    def wait_drained(self, since, expected, quiet, limit):
        """Until `expected` messages came after index `since`, or none for `quiet` seconds, or `limit`
        seconds passed."""
        start = time.time()
        while time.time() - start < limit:
            if len(self.lines) - since >= expected or time.time() - self.last >= quiet:
                break
            time.sleep(0.2)
        return self.last

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self._thread.join(10)

    def analyse(self, since, first_counter, sent):
        """Messages, distinct and duplicate values per identifier, latencies of the clock values."""
        counters = {}
        lat = []
        last_receipt = 0.0
        lines = self.lines[since:]
        for line in lines:
            parts = line.split(b" ", 2)
            receipt = float(parts[0])
            last_receipt = max(last_receipt, receipt)
            host, _, ident = parts[1].decode().split("/")[-3:]
            # The payload is "<time>:<value>" with a trailing NUL.
            value = parts[2].strip().rstrip(b"\x00").split(b":")[-1]
            if ident == "gauge-v1":
                counters.setdefault(host, []).append(int(float(value)))
            elif ident == "gauge-v3":
                lat.append(receipt * 1000.0 - float(value))
        received = lost = dup = 0
        for host, last in sent.items():
            seen = {}
            for c in counters.get(host, []):
                if first_counter <= c <= last:
                    seen[c] = seen.get(c, 0) + 1
            received += len(seen)
            lost += (last - first_counter + 1) - len(seen)
            dup += sum(n - 1 for n in seen.values())
        return {"messages": len(lines), "counter_received": received, "counter_lost": lost,
                "counter_dup": dup, "latencies": lat, "last_receipt": last_receipt}


def collectd_conf(tmp, conn, prefix, qos):
    sock = os.path.join(tmp, "collectd.sock")
    conf = os.path.join(tmp, "collectd.conf")
    # The logfile plugin only so that refused values and broker errors are visible.
    text = """Hostname "bench"
FQDNLookup false
BaseDir "{tmp}"
PIDFile "{tmp}/collectd.pid"
TypesDB "/usr/share/collectd/types.db"
Interval 1
# More write threads reorder the values of one identifier, and the cache then drops the older ones
# ("Value too old"); the mqtt plugin serialises its publishes anyway.
WriteThreads 1
AutoLoadPlugin false
LoadPlugin logfile
<Plugin logfile>
  LogLevel info
  File "{tmp}/collectd.log"
  Timestamp true
</Plugin>
LoadPlugin unixsock
<Plugin unixsock>
  SocketFile "{sock}"
  SocketGroup "root"
  SocketPerms "0600"
  DeleteSocket true
</Plugin>
LoadPlugin mqtt
<Plugin mqtt>
  <Publish "bench">
    Host "{host}"
    Port "{port}"
    ClientId "collectd-bench"
    User "{user}"
    Password "{password}"
    CACert "{ca}"
    Prefix "{prefix}"
    QoS {qos}
    Retain false
    StoreRates false
  </Publish>
</Plugin>
""".format(tmp=tmp, sock=sock, host=conn["host"], port=conn["port"], user=conn["username"],
           password=conn["password"], ca=conn["cafile"], prefix=prefix, qos=qos)
    with open(conf, "w") as f:
        f.write(text)
    os.chmod(conf, 0o600)
    return conf, sock


# ---------------------------------------------------------------------------------------------------

class Results:
    def __init__(self):
        self.rows = {}  # (section, label) -> {"agent": text, "collectd": text, "a": num, "c": num}
        self.order = []

    def put(self, section, label, daemon, text, number=None):
        key = (section, label)
        if key not in self.rows:
            self.rows[key] = {}
            self.order.append(key)
        self.rows[key][daemon] = text
        if number is not None:
            self.rows[key][daemon + "#"] = number

    def table(self, ratio_labels):
        lines = []
        section = None
        lines.append("%-46s %16s %16s %14s" % ("", "agent", "collectd", "agent/collectd"))
        for key in self.order:
            if key[0] != section:
                section = key[0]
                lines.append(section)
            row = self.rows[key]
            ratio = ""
            if key[1] in ratio_labels and row.get("agent#") and row.get("collectd#"):
                ratio = "%.2f" % (row["agent#"] / row["collectd#"])
            lines.append("  %-44s %16s %16s %14s" % (key[1], row.get("agent", "-"), row.get("collectd", "-"),
                                                     ratio))
        return "\n".join(lines)


def fmt_int(n):
    return "{:,}".format(int(round(n)))


METRICS_PORT = 9100


class Scraper:
    """Fetches the agent's /metrics once a second, as Prometheus would."""

    def __init__(self, ns):
        self.ns = ns
        self.scrapes = 0
        self.failures = 0
        self.bytes = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(1.0):
            try:
                sock = self.ns.connect(METRICS_PORT, timeout=5)
                sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                data = b""
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                sock.close()
                ok = data.startswith(b"HTTP/1.0 200 ")
                self.scrapes += ok
                self.failures += not ok
                self.bytes = len(data)
            except OSError:
                self.failures += 1

    def stop(self):
        self._stop.set()
        self._thread.join(10)


def run_agent(args, ns, tmp, res, metrics=False):
    import harness
    import platformcmd
    from console import Console

    agent = None
    collector = None
    scraper = None
    from platformsim import PlatformSim
    from broker import Broker, LoggingBroker
    sim = PlatformSim(ns, os.path.join(tmp, "sim"))
    broker = Broker(ns, sim)
    lbroker = LoggingBroker(ns, sim)
    try:
        config = dict(sim.agent_config)
        if metrics:
            config["cirrane.fenlo.webserver.metrics_listen"] = str(METRICS_PORT)
        agent = harness.Agent(ns, os.path.join(tmp, "data"), config,
                              ["--log-level=%d" % args.log_level] + AGENT_DELAYS, prefix=pin_prefix(args),
                              program=args.agent_binary)
        agent.wait_started()
        con = Console(ns)
        con.greeting()
        con.replies('CMD apiclient "register 0000-0000-0000-0000-0000"')
        agent.wait_for_line(r"Connected to command server at ", 60)
        time.sleep(2)  # its subscriptions follow the connect; the line saying so is at debug level
        public_id = sim.agents()[0]["publicId"]
        path = os.path.join(tmp, "logging.json")
        with open(path, "w") as f:
            f.write(json.dumps(logging_config(), separators=(",", ":")))
        done = broker.tool("logging-config", public_id, path)
        if done.returncode != 0:
            raise SystemExit("logging-config failed: " + done.stderr)
        agent.wait_for_line(r"Connected to logging server at ", 60)
        collector = AgentCollector(ns, platformcmd.load_connection(sim.state_dir, "logging.json"), public_id)
        pid = agent.popen.pid
        rss = RssSampler(pid)
        if metrics:
            scraper = Scraper(ns)
        time.sleep(2)

        # Sustained.
        sec = "sustained: %d devices x 5 variables x %g values/s for %d s" % (DEVICES, 1 / args.tick, args.seconds)
        gens = Generators(ns, args.generators, "push", args.seconds, False, tick=args.tick)
        collector.ask_realtime()
        agent.wait_for_line(r"Enabling real time logging$", 15)
        collector.reset()
        since = len(agent.output().split("\n"))
        cpu0 = proc_cpu_seconds(pid)
        t0 = time.time()
        gens.go()
        next_rt = t0 + 10
        while time.time() < t0 + args.seconds:
            time.sleep(0.2)
            if time.time() >= next_rt:
                collector.ask_realtime()
                next_rt += 10
        cpu1 = proc_cpu_seconds(pid)
        t1 = time.time()
        if scraper:
            scraper.stop()
            res.put(sec, "scrapes of /metrics: answered / failed (last bytes)", "agent",
                    "%d / %d (%d)" % (scraper.scrapes, scraper.failures, scraper.bytes))
            scraper = None
        r = gens.results()
        window = t1 - t0
        sent = r["counters"]
        drained_at = wait_agent_drained(collector, sent, r["first_counter"], args.drain, args.quiet)
        received, lost, dup = collector.counter_check(sent, r["first_counter"])
        lat, rt_points = collector.latencies()
        put_common(res, sec, "agent", r, window)
        put_accounting(res, sec, agent, since, r)
        put_cpu(res, sec, "agent", cpu1 - cpu0, window, r)
        res.put(sec, "RSS peak MiB (VmRSS sampled / VmHWM)", "agent",
                "%.1f / %.1f" % (rss.stop() / 1024, proc_status_kib(pid, "VmHWM") / 1024))
        put_delivery(res, sec, "agent", collector.ht_values, collector.ht_messages, r["start"], drained_at)
        res.put(sec, "delivered: historical points", "agent", fmt_int(collector.ht_points))
        put_counters(res, sec, "agent", r, received, lost, dup)
        if lost:
            print("agent: " + collector.gap_report(sent, r["first_counter"]))
            print("  last historical message %.1f s, last real-time message %.1f s after the first line; "
                  "busy agent threads (id name state wchan utime+stime ticks): %s" % (
                      collector.last_ht - r["start"], collector.last_rt - r["start"], thread_states(pid)))
        res.put(sec, "backlog drained after load stop, s", "agent",
                "%.1f%s" % (drained_at - r["sent_end"], " (cut off)" if collector.tail_missing(sent) else ""))
        res.put(sec, "alarm transitions received", "agent", fmt_int(collector.alarms))
        res.put(sec, "latency push->broker p50 ms", "agent", "%.1f" % percentile(lat, 50), percentile(lat, 50))
        res.put(sec, "latency push->broker p99 ms", "agent", "%.1f" % percentile(lat, 99), percentile(lat, 99))
        res.put(sec, "latency samples", "agent", "%s (%s)" % (fmt_int(len(lat)), fmt_int(rt_points)))
        print_progress("agent sustained", res, sec)
        if args.saturation_seconds <= 0:
            con.close()
            return sim, broker, lbroker

        # Saturation, with real time off again.
        agent.wait_for_line(r"Disabling real time logging$", 60)
        all_change = args.saturation_shape == "change"
        if all_change:
            load_saturation_config(broker, collector, public_id, tmp)
        sec = "saturation: as fast as accepted for %d s (%d connections, one value per line%s)" % (
            args.saturation_seconds, DEVICES, ", every value a change tag" if all_change else "")
        gens = Generators(ns, args.generators, "push", args.saturation_seconds, True,
                          counter=SATURATION_COUNTER_BASE, all_change=all_change)
        collector.reset(all_tags_from=SATURATION_COUNTER_BASE + 1 if all_change else None)
        since = len(agent.output().split("\n"))
        rss = RssSampler(pid)
        cpu0 = proc_cpu_seconds(pid)
        gens.go()
        profiler = None
        if args.profile:
            profiler = subprocess.Popen(["perf", "record", "-g", "-q", "-o", args.profile, "-p", str(pid)])
        r = gens.results()
        if profiler:
            profiler.send_signal(signal.SIGINT)
            profiler.wait(60)
        cpu_accepted = proc_cpu_seconds(pid) - cpu0
        sent = r["counters"]
        drained_at = wait_agent_drained(collector, sent, r["first_counter"], args.drain, args.quiet)
        cpu_all = proc_cpu_seconds(pid) - cpu0
        received, lost, dup = collector.counter_check(sent, r["first_counter"])
        put_saturation(res, sec, "agent", r, cpu_accepted, cpu_all, drained_at, collector.ht_values)
        refused, dropped = put_accounting(res, sec, agent, since, r)
        # Once nothing more is accepted, delivery alone sets the pace.
        with collector.lock:
            tail = [v for t, v in collector.ht_arrivals if t > r["accepted_end"]]
        if tail and drained_at > r["accepted_end"] + 1:
            res.put(sec, "delivered: values/s after the last accepted line", "agent",
                    fmt_int(sum(tail) / (drained_at - r["accepted_end"])))
        put_delivery(res, sec, "agent", collector.ht_values, collector.ht_messages, r["start"], drained_at)
        res.put(sec, "delivered: historical points", "agent", fmt_int(collector.ht_points))
        put_counters(res, sec, "agent", r, received, lost, dup)
        if all_change:
            good, missing, back = collector.sequence_check(sent, r["first_counter"])
            res.put(sec, "values, every tag: delivered once in order", "agent", fmt_int(good))
            res.put(sec, "values, every tag: missing / duplicated or out of order", "agent",
                    "%d / %d" % (missing, back))
            accepted = r["values"] - refused
            res.put(sec, "delivered = accepted, per device and in order", "agent",
                    "yes" if good == accepted and missing == 0 and back == 0 and not dropped else
                    "NO (%s accepted)" % fmt_int(accepted))
        # The five variables of a batch are pushed together and refused alike (bar a clock tick
        # between two of their lines), so about a fifth of the refusals are counter values.
        res.put(sec, "counter values missing, less a fifth of the refused", "agent",
                fmt_int(lost - refused / 5))
        if lost and dropped:
            print("agent: " + collector.gap_report(sent, r["first_counter"]))
            print("  last historical message %.1f s, last real-time message %.1f s after the first line; "
                  "busy agent threads (id name state wchan utime+stime ticks): %s" % (
                      collector.last_ht - r["start"], collector.last_rt - r["start"], thread_states(pid)))
        res.put(sec, "RSS peak MiB (VmRSS sampled / VmHWM)", "agent",
                "%.1f / %.1f" % (rss.stop() / 1024, proc_status_kib(pid, "VmHWM") / 1024))
        print_progress("agent saturation", res, sec)
        noteworthy = [l for l in agent.output().split("\n")
                      if "dropped" in l or "Memory full" in l or "Unexpected" in l or "[   err]" in l
                      or "[warning]" in l or "Unable" in l]
        if noteworthy:
            print("agent log lines worth a look (%d, first 20):" % len(noteworthy))
            for l in noteworthy[:20]:
                print("  " + l)
        con.close()
    finally:
        if scraper:
            scraper.stop()
        if collector:
            collector.stop()
        if agent:
            agent.stop()
            if args.agent_log:
                with open(args.agent_log, "w") as f:
                    f.write(agent.output() + "\n")
    return sim, broker, lbroker


def pin_prefix(args):
    """The daemon on its own core, as measured for the issue; the drivers, brokers and subscriber share
    the other (see pin_self)."""
    return ["taskset", "-c", str(args.daemon_cpu)] if args.daemon_cpu >= 0 else []


def pin_self(args):
    if args.daemon_cpu >= 0:
        others = set(range(os.cpu_count())) - {args.daemon_cpu}
        if others:
            os.sched_setaffinity(0, others)


def load_saturation_config(broker, collector, public_id, tmp):
    """Every tag a change tag for the saturation leg; the agent says "config-changed" on its meta topic
    once it has taken it."""
    path = os.path.join(tmp, "logging-saturation.json")
    with open(path, "w") as f:
        f.write(json.dumps(saturation_config(), separators=(",", ":")))
    collector.reset()
    done = broker.tool("logging-config", public_id, path)
    if done.returncode != 0:
        raise SystemExit("logging-config failed: " + done.stderr)
    deadline = time.time() + 60
    while not any(b'"bench-2"' in m for m in collector.meta):
        if time.time() > deadline:
            raise SystemExit("the agent did not take the saturation configuration")
        time.sleep(0.2)


def thread_states(pid):
    out = []
    for tid in sorted(os.listdir("/proc/%d/task" % pid)):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            fields = open(base + "stat").read().rsplit(")", 1)[1].split()
            ticks = int(fields[11]) + int(fields[12])
            if ticks >= 10:  # the idle storage threads say nothing
                out.append("%s %s %s %s %d" % (tid, open(base + "comm").read().strip(), fields[0],
                                               open(base + "wchan").read().strip(), ticks))
        except OSError:
            pass
    return "; ".join(out)


def wait_agent_drained(collector, sent, first, limit, quiet):
    """Until every counter value arrived, or nothing historical came for `quiet` seconds; the time the
    last historical message arrived."""
    start = time.time()
    total = sum(v - first + 1 for v in sent.values())
    while time.time() - start < limit:
        received, _, _ = collector.counter_check(sent, first)
        if received >= total:
            time.sleep(2)  # duplicates would come right behind
            break
        if time.time() - collector.last_ht > quiet:
            break
        time.sleep(0.5)
    return collector.last_ht


def put_accounting(res, sec, agent, since, r):
    """What the agent refused and dropped during a leg (its notice lines since line `since`, after the
    report interval has passed), and what it accepted therefore."""
    time.sleep(2)
    lines = agent.output().split("\n")[since:]
    refused = count_lines(lines, REFUSED_LINES)
    dropped = count_lines(lines, DROPPED_LINES)
    res.put(sec, "values pushed (lines written)", "agent", fmt_int(r["values"]))
    for label, n in refused.items():
        res.put(sec, label, "agent", fmt_int(n))
    res.put(sec, "values accepted (pushed - refused)", "agent", fmt_int(r["values"] - sum(refused.values())))
    for label, n in dropped.items():
        res.put(sec, label, "agent", fmt_int(n))
    return sum(refused.values()), sum(dropped.values())


def put_delivery(res, sec, daemon, values, messages, start, last):
    res.put(sec, "delivered: values", daemon, fmt_int(values), values)
    res.put(sec, "delivered: messages", daemon, fmt_int(messages), messages)
    res.put(sec, "delivered: values/s until the last one", daemon, fmt_int(values / (last - start)),
            values / (last - start))


def put_counters(res, sec, daemon, r, received, lost, dup):
    res.put(sec, "counter values: pushed", daemon,
            fmt_int(sum(v - r["first_counter"] + 1 for v in r["counters"].values())))
    res.put(sec, "counter values: received once", daemon, fmt_int(received))
    res.put(sec, "counter values: lost / duplicated", daemon, "%d / %d" % (lost, dup))


def put_cpu(res, sec, daemon, cpu, window, r):
    res.put(sec, "daemon CPU, share of one core", daemon, "%.1f %%" % (100 * cpu / window), cpu / window)
    per_value = 1e6 * cpu / (r["values"] * window / (r["sent_end"] - r["start"]))
    res.put(sec, "daemon CPU us per value accepted", daemon, "%.2f" % per_value, per_value)


def put_common(res, sec, daemon, r, window):
    res.put(sec, "offered values/s", daemon, fmt_int(DEVICES * 5 / SUSTAINED_TICK))
    res.put(sec, "generator: values written/s", daemon, fmt_int(r["values"] / (r["sent_end"] - r["start"])),
            r["values"] / (r["sent_end"] - r["start"]))
    res.put(sec, "generator: late ticks / max lag ms", daemon, "%d / %.0f" % (r["late_ticks"], r["max_lag_ms"]))
    res.put(sec, "values accepted/s", daemon, fmt_int(r["values"] / (r["accepted_end"] - r["start"])),
            r["values"] / (r["accepted_end"] - r["start"]))
    res.put(sec, "values confirmed / protocol errors", daemon,
            "%s / %d" % ("all" if r["confirmed"] else "NOT ALL", len(r["errors"])))
    if r["errors"]:
        print("%s protocol errors: %s" % (daemon, r["errors"]))


def put_saturation(res, sec, daemon, r, cpu_accepted, cpu_all, drained_at, delivered):
    accept_time = r["accepted_end"] - r["start"]
    res.put(sec, "values accepted", daemon, fmt_int(r["values"]))
    res.put(sec, "values accepted/s", daemon, fmt_int(r["values"] / accept_time), r["values"] / accept_time)
    res.put(sec, "values confirmed / protocol errors", daemon,
            "%s / %d" % ("all" if r["confirmed"] else "NOT ALL", len(r["errors"])))
    res.put(sec, "daemon CPU while accepting, share of one core", daemon,
            "%.1f %%" % (100 * cpu_accepted / accept_time), cpu_accepted / accept_time)
    res.put(sec, "daemon CPU s until delivered", daemon, "%.1f" % cpu_all, cpu_all)
    res.put(sec, "CPU us per value accepted (until delivered)", daemon, "%.2f" % (1e6 * cpu_all / r["values"]),
            1e6 * cpu_all / r["values"])
    if delivered:
        res.put(sec, "CPU us per value delivered", daemon, "%.2f" % (1e6 * cpu_all / delivered))
    res.put(sec, "last delivery after first line, s", daemon, "%.1f" % (drained_at - r["start"]))
    res.put(sec, "generator CPU share of one core", daemon, "%.0f %%" % (100 * r["cpu"] / accept_time))
    if r["errors"]:
        print("%s protocol errors: %s" % (daemon, r["errors"]))


def print_progress(name, res, sec):
    print("[%s] %s done, load %s" % (time.strftime("%H:%M:%S"), name, loadavg()), flush=True)


def broker_notes(lbroker, since, who):
    """Lines of the logging broker since line `since` that tell of dropped messages or lost clients."""
    lines = lbroker.output().split("\n")[since:]
    notes = [l for l in lines if any(w in l for w in ("dropped", "Outgoing", "exceeded", "error", "Socket",
                                                      "timeout", "closed its connection", "disconnected"))]
    if notes:
        print("logging broker lines during the %s phases (%d, first 20):" % (who, len(notes)))
        for l in notes[:20]:
            print("  " + l)


def run_collectd(args, ns, tmp, sim, res):
    """Both phases, each with a fresh collectd (an undelivered backlog of the first would otherwise
    run into the second) and a fresh subscriber."""
    import platformcmd
    conn = platformcmd.load_connection(sim.state_dir, "logging.json")
    prefix = "lodrin/collectd"
    for phase in ("sustained", "saturation") if args.saturation_seconds > 0 else ("sustained",):
        ctmp = os.path.join(tmp, "collectd-" + phase)
        os.makedirs(ctmp)
        conf, sock = collectd_conf(ctmp, conn, prefix, args.collectd_qos)
        collectd_phase(args, ns, conf, sock, ctmp, conn, prefix, phase, res)


def collectd_phase(args, ns, conf, sock, ctmp, conn, prefix, phase, res):
    import harness
    daemon = harness.Process(ns.popen(pin_prefix(args) + ["collectd", "-f", "-C", conf], stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True))
    counter = None
    try:
        harness.wait_until(lambda: os.path.exists(sock), 15)
        pid = daemon.popen.pid
        rss = RssSampler(pid)
        counter = CollectdCounter(ns, conn, prefix)
        since = len(counter.lines)
        if phase == "sustained":
            sec = "sustained: %d devices x 5 variables x %g values/s for %d s" % (DEVICES, 1 / args.tick, args.seconds)
            gens = Generators(ns, args.generators, "putval", args.seconds, False, socket_path=sock,
                              tick=args.tick)
            cpu0 = proc_cpu_seconds(pid)
            t0 = time.time()
            gens.go()
            time.sleep(args.seconds)
            cpu1 = proc_cpu_seconds(pid)
            window = time.time() - t0
            r = gens.results()
            counter.wait_drained(since, r["values"], args.quiet, args.drain)
            a = counter.analyse(since, r["first_counter"], r["counters"])
            put_common(res, sec, "collectd", r, window)
            put_cpu(res, sec, "collectd", cpu1 - cpu0, window, r)
            res.put(sec, "RSS peak MiB (VmRSS sampled / VmHWM)", "collectd",
                    "%.1f / %.1f" % (rss.stop() / 1024, proc_status_kib(pid, "VmHWM") / 1024))
            put_delivery(res, sec, "collectd", a["messages"], a["messages"], r["start"], a["last_receipt"])
            put_counters(res, sec, "collectd", r, a["counter_received"], a["counter_lost"], a["counter_dup"])
            res.put(sec, "backlog drained after load stop, s", "collectd",
                    "%.1f%s" % (a["last_receipt"] - r["sent_end"],
                                "" if a["messages"] >= r["values"] else " (cut off)"))
            lat = a["latencies"]
            res.put(sec, "latency push->broker p50 ms", "collectd", "%.1f" % percentile(lat, 50),
                    percentile(lat, 50))
            res.put(sec, "latency push->broker p99 ms", "collectd", "%.1f" % percentile(lat, 99),
                    percentile(lat, 99))
            res.put(sec, "latency samples", "collectd", fmt_int(len(lat)))
        else:
            sec = "saturation: as fast as accepted for %d s (%d connections, one value per line)" % (
                args.saturation_seconds, DEVICES)
            gens = Generators(ns, args.generators, "putval", args.saturation_seconds, True,
                              counter=SATURATION_COUNTER_BASE, socket_path=sock)
            cpu0 = proc_cpu_seconds(pid)
            gens.go()
            r = gens.results()
            cpu_accepted = proc_cpu_seconds(pid) - cpu0
            counter.wait_drained(since, r["values"], args.quiet, args.drain)
            cpu_all = proc_cpu_seconds(pid) - cpu0
            a = counter.analyse(since, r["first_counter"], r["counters"])
            last = a["last_receipt"] or time.time()
            put_saturation(res, sec, "collectd", r, cpu_accepted, cpu_all, last, a["messages"])
            put_delivery(res, sec, "collectd", a["messages"], a["messages"], r["start"], last)
            put_counters(res, sec, "collectd", r, a["counter_received"], a["counter_lost"], a["counter_dup"])
            res.put(sec, "RSS peak MiB (VmRSS sampled / VmHWM)", "collectd",
                    "%.1f / %.1f" % (rss.stop() / 1024, proc_status_kib(pid, "VmHWM") / 1024))
        print_progress("collectd " + phase, res, sec)
    finally:
        if counter:
            counter.stop()
        daemon.stop(timeout=60)
    log = open(os.path.join(ctmp, "collectd.log")).read().splitlines()
    bad = [l for l in log if "error" in l.lower() or "warn" in l.lower() or "too old" in l or "left" in l]
    if bad:
        print("collectd log lines worth a look (%d, first 10):" % len(bad))
        for l in bad[:10]:
            print("  " + l)


def run_metrics_cost(args, ns, tmp):
    """The sustained leg without and with the metrics endpoint scraped every second."""
    legs = []
    for name, metrics in (("without /metrics", False), ("with /metrics", True)):
        res = Results()
        leg_tmp = os.path.join(tmp, "metrics" if metrics else "plain")
        os.makedirs(leg_tmp)
        peers = run_agent(args, ns, leg_tmp, res, metrics=metrics)
        for proc in peers:
            proc.stop()
        legs.append((name, res))
        print_progress("agent " + name, res, res.order[0][0])
    labels = ["daemon CPU, share of one core", "daemon CPU us per value accepted", "values accepted/s"]
    print()
    print("%-40s %18s %18s %8s" % ("", legs[0][0], legs[1][0], "ratio"))
    for label in labels:
        values = []
        for _, res in legs:
            row = next((res.rows[k] for k in res.order if k[1] == label), {})
            values.append((row.get("agent", "-"), row.get("agent#")))
        ratio = "%.3f" % (values[1][1] / values[0][1]) if values[0][1] and values[1][1] else ""
        print("  %-38s %18s %18s %8s" % (label, values[0][0], values[1][0], ratio))
    for _, res in legs[1:]:
        for key in res.order:
            if key[1].startswith("scrapes of /metrics"):
                print("  %-38s %18s %18s" % (key[1][:38], "-", res.rows[key]["agent"]))


def main():
    global DEVICES, SUSTAINED_TICK
    if len(sys.argv) == 3 and sys.argv[1] == "--generator":
        generator_main(json.loads(sys.argv[2]))
        return
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--seconds", type=int, default=60, help="sustained load window (default 60)")
    p.add_argument("--saturation-seconds", type=int, default=20)
    p.add_argument("--rate", type=int, default=50000, help="sustained values/s (default 50,000)")
    p.add_argument("--drain", type=float, default=180.0, help="longest wait for the backlog after the load")
    p.add_argument("--quiet", type=float, default=20.0,
                   help="seconds without a delivery that end the wait for the backlog")
    p.add_argument("--generators", type=int, default=1, help="generator processes sharing the devices")
    p.add_argument("--daemons", default="agent,collectd")
    p.add_argument("--collectd-qos", type=int, default=1, choices=(0, 1, 2),
                   help="QoS of collectd's publishes (default 1, as the agent's historical points)")
    p.add_argument("--log-level", type=int, default=6, help="the agent's log level (7 only for short runs)")
    p.add_argument("--devices", type=int, default=DEVICES, help="devices (connections), for diagnostic runs")
    p.add_argument("--agent-log", help="write the agent's output to this file at the end")
    p.add_argument("--saturation-shape", default="change", choices=("change", "mixed"),
                   help="saturation leg: every variable a change tag carrying the counter (default), or "
                   "the sustained leg's configuration and values")
    p.add_argument("--daemon-cpu", type=int, default=0,
                   help="core the daemon runs on, the rest of the bench on the others (-1: not pinned)")
    p.add_argument("--agent-binary", help="the agent to run (default: fenlo of the build directory)")
    p.add_argument("--metrics-cost", action="store_true",
                   help="the sustained leg without and with /metrics scraped every second, side by side")
    p.add_argument("--profile", help="record the agent with perf (call graphs) into this file while the "
                   "saturation leg's values are accepted")
    args = p.parse_args()
    # One batch of 5 values per device every tick.
    args.tick = args.devices * 5 / args.rate
    DEVICES = args.devices
    SUSTAINED_TICK = args.tick
    daemons = args.daemons.split(",")

    import harness
    from platformsim import PlatformSim
    from broker import Broker, LoggingBroker

    pin_self(args)
    print("load average at start: %s (%d cores)" % (loadavg(), os.cpu_count()), flush=True)
    ns = harness.NetNs(mac=harness.DEVICE_MAC)
    tmp = tempfile.mkdtemp(prefix="fenlo-logbench-")
    res = Results()
    peers = []
    try:
        if args.metrics_cost:
            args.saturation_seconds = 0
            run_metrics_cost(args, ns, tmp)
            return
        if "agent" in daemons:
            sim, broker, lbroker = run_agent(args, ns, tmp, res)
            peers = [lbroker, broker, sim]
            broker_notes(lbroker, 0, "agent")
        else:
            sim = PlatformSim(ns, os.path.join(tmp, "sim"))
            lbroker = LoggingBroker(ns, sim)
            peers = [lbroker, sim]
        if "collectd" in daemons:
            since = len(lbroker.output().split("\n"))
            run_collectd(args, ns, tmp, sim, res)
            broker_notes(lbroker, since, "collectd")
    finally:
        for proc in peers:
            proc.stop()
        ns.delete()
    print()
    print(res.table({"values accepted/s", "generator: values written/s", "daemon CPU, share of one core",
                     "latency push->broker p50 ms", "latency push->broker p99 ms",
                     "CPU us per value accepted (until delivered)",
                     "daemon CPU while accepting, share of one core"}))
    print("load average at end: %s" % loadavg())


if __name__ == "__main__":
    main()
