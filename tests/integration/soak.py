"""A fault soak of the agent's persistent point storage, in the manner of Jepsen: one seed draws the
devices, their payloads, a storage quota and a schedule of faults (logging broker outages, restarts
and cut connections, kill -9 and orderly stops of the agent, each followed by a start on the same
data directory); push clients send counters through all of it and note when each batch was
confirmed; at the end a checker holds what the logging broker's subscriber saw against that history.

Used by test_outage_soak.py (a few minutes) and bench/outage_soak.py (as long as asked). Runs as
root: the agent, both brokers and the platform simulator live in a private network namespace."""

import json
import math
import os
import random
import re
import secrets
import signal
import sys
import threading
import time

import harness
from broker import Broker, LoggingBroker
from platformsim import PlatformSim

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "..", "..", "tools", "platformcmd"))
import platformcmd  # noqa: E402

FAST = ["--delay=api_retry=1", "--delay=command_retry=1", "--delay=logging_retry=1", "--delay=logging_connect=3",
        "--delay=drop_report=1"]
# A crash loses what was still on its way through the processing chain: a value confirmed this
# shortly before a kill -9 may be gone.
KILL_WINDOW = 0.3
# Acknowledged publishes in flight times points per message: what a fault may send again.
IN_FLIGHT = 16 * 20
PAGE_FILE = re.compile(r"^s\d+\.\d+$")
DROPPED = re.compile(r"ProcessorStorage: (?:Disk limit reached|Page files cannot be written), dropped page \S+ "
                     r"of device (\S+) with (\d+) unread points?$", re.M)
HOURLY = re.compile(r"Change tags of device (\S+) at their hourly limit, dropped (\d+) values?", re.M)


class Device:
    """A custom device with one variable: a uint32 counter, or a string of `size` bytes that starts
    with the counter (large values fill page files quickly)."""

    def __init__(self, index, kind, size):
        self.id = "s%d" % index
        self.key = "soak-key-%d" % index
        self.kind = kind
        self.size = size
        self.next = 0
        self.batches = []  # [first, end, sent at, confirmed at or None]
        self.arrivals = []  # (counter, time seen)

    def line(self, n):
        if self.kind == "uint32":
            return "1=%d\n" % n
        text = ("%d:" % n).ljust(self.size, "x")
        return "1=%d,%s\n" % (len(text), text)

    def decode(self, point):
        value = point[self.kind][0]
        return value if self.kind == "uint32" else int(value.split(":", 1)[0])

    def config(self, index):
        return {"id": self.id, "protocol": "custom", "key": self.key, "ipAddress": "127.0.0.1", "port": 20000 + index,
                "variables": [dict({"id": 1, "address": "n", "typeDesc": self.kind},
                                   **({"maxStringLength": self.size} if self.kind == "str" else {}))],
                "tags": [{"id": 1, "variable": 1, "interval": 5, "stableValue": True, "logEvent": "change"}]}

    def describe(self):
        return self.id + ":" + ("uint32" if self.kind == "uint32" else "str%d" % self.size)


class Plan:
    """Everything a seed decides. Steps: ("steady", s), ("outage", s, fast, inner fault or None, at
    fraction), and ("kill" | "term" | "broker_restart" | "cut", s of steady pushing before it)."""

    def __init__(self, seed, seconds):
        rng = random.Random(seed)
        self.seed = seed
        self.devices = []
        for i in range(rng.randint(1, 8)):
            kind = rng.choice(["uint32", "str"])
            self.devices.append(Device(i, kind, rng.randint(10, 400) if kind == "str" else 0))
        self.quota = rng.randint(2, 4) if rng.random() < 0.4 else None
        self.steps = []
        total = 0.0
        while total < seconds:
            action = rng.choices(["steady", "outage", "kill", "term", "broker_restart", "cut"], [2, 3, 2, 1.5, 1, 1])[0]
            if action == "steady":
                step = ("steady", rng.uniform(1, 6))
            elif action == "outage":
                # From seconds to a dozen or more page files of the largest values, pushed fast.
                length = math.exp(rng.uniform(math.log(2), math.log(40)))
                inner = rng.choice([None, None, "kill", "term"])
                step = ("outage", length, rng.random() < 0.7, inner, rng.uniform(0.2, 0.9))
            else:
                step = (action, rng.uniform(0.5, 5))
            self.steps.append(step)
            total += step[1] + (4 if action in ("kill", "term", "outage") else 1)
        # The last values are pushed after the last fault, so the end of each device's stream is known.
        self.steps.append(("steady", 2.0))

    def describe(self):
        counts = {}
        for step in self.steps:
            name = step[0] + ("+" + step[3] if step[0] == "outage" and step[3] else "")
            counts[name] = counts.get(name, 0) + 1
        return "seed %d: %d devices (%s), quota %s, steps %s" % (
            self.seed, len(self.devices), " ".join(d.describe() for d in self.devices),
            "%d MiB" % self.quota if self.quota else "default",
            ", ".join("%s x%d" % kv for kv in sorted(counts.items())))


class Subscriber:
    """The platform's side: a persistent QoS 1 session on the logging broker, so that what the broker
    took from the agent reaches it across the broker's restarts."""

    def __init__(self, netns, sim, public_id, devices):
        import paho.mqtt.client as mqtt
        conn = platformcmd.load_connection(sim.state_dir, "logging.json")
        self.prefix = "lodrin/%s/data/ht/" % public_id
        self.devices = {d.id: d for d in devices}
        self.lock = threading.Lock()
        self.messages = 0
        self.redelivered = 0
        self.last = time.monotonic()
        self.errors = []
        self.stopping = False
        self.client = mqtt.Client(client_id="soak-" + secrets.token_hex(4), clean_session=False,
                                  protocol=mqtt.MQTTv311)
        self.client.username_pw_set(conn["username"], conn["password"])
        self.client.tls_set(ca_certs=conn["cafile"])
        self.client.reconnect_delay_set(min_delay=0.2, max_delay=1)
        subscribed = threading.Event()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe(self.prefix + "#", 1) if rc == 0 else None
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.on_message = self._on_message
        # The client's loop reconnects after each broker restart: its thread lives in the namespace.
        self.thread = threading.Thread(target=self._loop, args=(netns, conn), daemon=True)
        self.thread.start()
        if not subscribed.wait(15):
            raise AssertionError("no subscription on the logging broker")

    def _loop(self, netns, conn):
        fd = os.open(netns.path, os.O_RDONLY)
        try:
            if harness._libc.setns(fd, harness.CLONE_NEWNET) != 0:
                raise OSError("setns failed")
        finally:
            os.close(fd)
        while not self.stopping:
            try:
                if self.client.connect(conn["host"], conn["port"], keepalive=30) == 0:
                    self.client.loop_forever(retry_first_connection=True)
            except (OSError, ValueError):
                # A broker that stops in the middle of a TLS write; the session waits on the broker.
                pass
            time.sleep(0.2)

    def _on_message(self, client, userdata, message):
        now = time.monotonic()
        try:
            device = self.devices[message.topic[len(self.prefix):]]
            counters = [device.decode(p) for p in json.loads(message.payload)["points"]]
        except Exception as e:  # noqa: BLE001 (reported by the checker)
            self.errors.append("%s: %r" % (message.topic, e))
            return
        with self.lock:
            self.messages += 1
            self.last = now
            # The broker's own repeats, to the subscriber, after its restart.
            self.redelivered += len(counters) if message.dup else 0
            device.arrivals.extend((c, now, message.dup) for c in counters)

    def stop(self):
        self.stopping = True
        try:
            self.client.disconnect()
        except (OSError, ValueError):
            pass
        self.thread.join(10)


class Soak:
    def __init__(self, seed, seconds, work_dir, log=print, drain_timeout=300.0, log_level=7):
        self.plan = Plan(seed, seconds)
        # Debug lines show each publish and its flags; a long run keeps less.
        self.args = FAST + ["--log-level=%d" % log_level]
        self.work_dir = work_dir
        self.log = log
        self.drain_timeout = drain_timeout
        self.devices = self.plan.devices
        self.events = []  # (time, kind): "kill", "term", "start", "broker_stop", "broker_start", "cut"
        self.agents = []
        self.failures = []
        self.fast = False
        self.stopping = threading.Event()
        self.agent_up = threading.Event()
        self.peak_files = self.peak_bytes = 0
        self.notes = []

    # The world.

    def _start_agent(self, config=None):
        agent = harness.Agent(self.netns, self.data_dir, config, self.args)
        self.agents.append(agent)
        agent.wait_started(30)
        self.agent = agent
        self.events.append((time.monotonic(), "start"))
        return agent

    def _setup(self):
        from test_apiclient import open_consoles, register
        self.netns = harness.NetNs()
        self.sim = PlatformSim(self.netns, os.path.join(self.work_dir, "sim"))
        self.broker = Broker(self.netns, self.sim)
        # The broker keeps what it took for the subscriber across its restarts.
        conf = os.path.join(self.sim.state_dir, "broker", "logging.conf")
        with open(conf) as f:
            text = f.read()
        with open(conf, "w") as f:
            f.write(text.replace("persistence false", "persistence true\npersistence_location %s/\n"
                                 % os.path.dirname(conf)))
        self.logging_broker = LoggingBroker(self.netns, self.sim)
        self.data_dir = os.path.join(self.work_dir, "data")
        config = dict(self.sim.agent_config, **{"cirrane.dunmere.steward.persistent_storage": "1"})
        if self.plan.quota:
            config["cirrane.dunmere.steward.storage_quota"] = str(self.plan.quota)
        agent = self._start_agent(config)
        console, events = open_consoles(agent)
        try:
            self.public_id = register(console, events)
            agent.wait_for_line(r"Successfull subscribe to execute-logging-config channel$", timeout=30)
        finally:
            console.close()
            events.console.close()
        path = os.path.join(self.work_dir, "logging.json")
        with open(path, "w") as out:
            out.write(json.dumps({"config": "soak-%d" % self.plan.seed,
                                  "devices": [d.config(i) for i, d in enumerate(self.devices)]}, separators=(",", ":")))
        done = self.broker.tool("logging-config", self.public_id, path, "--force")
        assert done.returncode == 0, done.stderr
        agent.wait_for_line(r"Connected to logging server at ", timeout=60)
        self.subscriber = Subscriber(self.netns, self.sim, self.public_id, self.devices)
        self.agent_up.set()

    def _teardown(self):
        self.stopping.set()
        self.agent_up.set()
        for agent in self.agents:
            agent.stop()
        for name in ("subscriber", "logging_broker", "broker", "sim"):
            if hasattr(self, name):
                getattr(self, name).stop()
        if hasattr(self, "netns"):
            self.netns.delete()

    # The clients.

    def _connect(self, device):
        sock = self.netns.connect(9230, timeout=30)
        sock.settimeout(30)
        reader = sock.makefile("r")
        if not reader.readline().startswith("HELO "):
            raise OSError("no greeting")
        sock.sendall(("DEVC %s %s\n" % (device.id, device.key)).encode())
        reply = reader.readline()
        if reply != "DEVC OK\n":
            # The configuration may not be loaded yet after a start.
            raise OSError("DEVC: %r" % reply)
        return sock, reader

    def _push(self, device):
        sock = reader = None
        while not self.stopping.is_set():
            if sock is None:
                self.agent_up.wait()
                try:
                    sock, reader = self._connect(device)
                except OSError:
                    self.stopping.wait(0.2)
                    continue
            count = 100 if self.fast else 10
            first = device.next
            device.next += count  # never used again, whether confirmed or not
            batch = [first, first + count, time.monotonic(), None]
            device.batches.append(batch)
            try:
                sock.sendall(("".join(device.line(first + i) for i in range(count)) + "INFO\n").encode())
                while True:
                    reply = reader.readline()
                    if not reply:
                        raise OSError("closed")
                    if reply.startswith("INFO "):
                        break
                    # A refused value is no fault of the storage, but the soak's own: say so.
                    self.failures.append("%s: unexpected reply %r" % (device.id, reply[:200]))
                batch[3] = time.monotonic()
            except OSError:
                sock.close()
                sock = reader = None
                continue
            if not self.fast:
                self.stopping.wait(0.1)
        if sock:
            sock.close()

    def _watch_files(self):
        while not self.stopping.wait(0.25):
            try:
                names = [n for n in os.listdir(self.data_dir) if PAGE_FILE.match(n)]
                size = sum(os.path.getsize(os.path.join(self.data_dir, n)) for n in names)
            except OSError:
                continue
            self.peak_files = max(self.peak_files, len(names))
            self.peak_bytes = max(self.peak_bytes, size)

    # The faults.

    def _restart_agent(self, sig):
        self.agent_up.clear()
        self.events.append((time.monotonic(), "kill" if sig == signal.SIGKILL else "term"))
        began = time.monotonic()
        rc = self.agent.stop(sig, timeout=30)
        if sig == signal.SIGTERM and rc != 0:
            self.failures.append("orderly stop at %.1f s ended with %s after %.1f s" % (
                began - self.t0, rc, time.monotonic() - began))
        self._start_agent()
        self.agent_up.set()

    def _broker_down(self):
        self.events.append((time.monotonic(), "broker_stop"))
        self.logging_broker.stop()

    def _broker_up(self):
        self.logging_broker.restart()
        self.events.append((time.monotonic(), "broker_start"))

    def _cut(self):
        from test_logging import cut_logging_connection
        # Noted before: the connection is gone before the cut returns.
        self.events.append((time.monotonic(), "cut"))
        try:
            cut_logging_connection(self.netns, self.agent)
        except AssertionError:
            self.events.pop()
            self.notes.append("cut at %.1f s: no connection to cut" % (time.monotonic() - self.t0))

    def _fault(self, kind):
        self.log("  %6.1f s: %s" % (time.monotonic() - self.t0, kind))
        if kind == "kill":
            self._restart_agent(signal.SIGKILL)
        elif kind == "term":
            self._restart_agent(signal.SIGTERM)
        elif kind == "broker_restart":
            self._broker_down()
            self._broker_up()
        elif kind == "cut":
            self._cut()

    def _run_steps(self):
        for step in self.plan.steps:
            if self.failures:
                return
            kind, length = step[0], step[1]
            if kind == "outage":
                _, _, fast, inner, at = step
                self.log("  %6.1f s: outage of %.1f s%s%s" % (time.monotonic() - self.t0, length,
                                                              ", pushing fast" if fast else "",
                                                              ", %s at %d%%" % (inner, at * 100) if inner else ""))
                self._broker_down()
                self.fast = fast
                if inner:
                    time.sleep(length * at)
                    self._fault(inner)
                    time.sleep(length * (1 - at))
                else:
                    time.sleep(length)
                self.fast = False
                self._broker_up()
            else:
                time.sleep(length)
                if kind != "steady":
                    self._fault(kind)

    # The run.

    def run(self):
        self.log(self.plan.describe())
        started = time.monotonic()
        try:
            self._setup()
            self.t0 = time.monotonic()
            threads = [threading.Thread(target=self._push, args=(d,), daemon=True) for d in self.devices]
            threads.append(threading.Thread(target=self._watch_files, daemon=True))
            for t in threads:
                t.start()
            try:
                self._run_steps()
            finally:
                self.stopping.set()
                self.agent_up.set()
                for t in threads:
                    t.join(60)
            self.soak_seconds = time.monotonic() - self.t0
            self._drain()
            time.sleep(1)  # room for a late duplicate
            self.subscriber.stop()
            return self.check(time.monotonic() - started)
        finally:
            self._teardown()

    def _confirmed_end(self, device):
        ends = [b[1] for b in device.batches if b[3] is not None]
        return max(ends) if ends else 0

    def _drain(self):
        """Until each device's last confirmed value has come (values come in order), or nothing has
        come for a minute, or the drain time-out."""
        began = time.monotonic()
        while time.monotonic() - began < self.drain_timeout:
            with self.subscriber.lock:
                seen = {d.id: {a[0] for a in d.arrivals} for d in self.devices}
                last = self.subscriber.last
            if all(self._confirmed_end(d) == 0 or self._confirmed_end(d) - 1 in seen[d.id] for d in self.devices):
                break
            if time.monotonic() - max(last, began) > 60:
                break
            time.sleep(0.5)
        self.drain_seconds = time.monotonic() - began

    # The checker.

    def check(self, elapsed):
        output = "\n".join(a.output() for a in self.agents)
        dropped, hourly = {}, {}
        for m in DROPPED.finditer(output):
            dropped[m.group(1)] = dropped.get(m.group(1), 0) + int(m.group(2))
        for m in HOURLY.finditer(output):
            hourly[m.group(1)] = hourly.get(m.group(1), 0) + int(m.group(2))
        kills = [t for t, k in self.events if k == "kill"]
        starts = [t for t, k in self.events if k == "start"]
        excusing = sorted(t for t, k in self.events if k in ("kill", "broker_stop", "cut"))
        problems = list(self.failures) + ["subscriber: " + e for e in self.subscriber.errors[:5]]
        totals = dict(pushed=0, confirmed=0, delivered=0, dropped=0, hourly=0, lost_at_kills=0, unconfirmed_lost=0,
                      duplicates=0)
        lost_per_kill = {}
        again = {}  # fault -> values that came again after it

        terms = [t for t, k in self.events if k == "term"]
        lost_per_stop = {}

        def around(stops, confirmed):
            """The stop whose window (shortly before it until the next start) holds a value confirmed
            at this time, or None."""
            for k in stops:
                restart = min([s for s in starts if s > k], default=math.inf)
                if k - KILL_WINDOW < confirmed < restart:
                    return k
            return None

        for d in self.devices:
            arrivals = [(c, t) for c, t, _ in d.arrivals]
            last_seen = {}
            for c, t in arrivals:
                last_seen[c] = t
            order = list(dict.fromkeys(c for c, _ in arrivals))
            back = next((i for i in range(1, len(order)) if order[i] <= order[i - 1]), None)
            if back is not None:
                problems.append("%s: %d arrived after %d (first arrivals %s)" % (
                    d.id, order[back], order[back - 1], order[max(0, back - 5):back + 5]))
            sent_at = {}
            missing, lost, at_stops, unconfirmed_lost = [], [], [], 0
            for first, end, sent, confirmed in d.batches:
                for c in range(first, end):
                    sent_at[c] = sent
                    if c in last_seen:
                        continue
                    if confirmed is None:
                        unconfirmed_lost += 1
                    elif around(kills, confirmed) is not None:
                        lost.append(c)
                        k = around(kills, confirmed)
                        lost_per_kill[k] = lost_per_kill.get(k, 0) + 1
                    elif around(terms, confirmed) is not None:
                        at_stops.append((c, around(terms, confirmed), confirmed))
                    else:
                        missing.append(c)
            # At least once: what was in flight at a kill, a broker outage or a cut may come again after
            # it, the transmission's window at most (the broker's own repeats to the subscriber aside);
            # after an orderly stop nothing acknowledged comes again.
            counts, first_seen, unexcused = {}, {}, []
            for c, t, repeat in d.arrivals:
                counts[c] = counts.get(c, 0) + 1
                if c not in first_seen:
                    first_seen[c] = t
                elif not repeat:
                    # From its sending on: its first arrival may have been seen after the fault that
                    # sends it again, the subscriber being behind.
                    cause = [e for e in excusing if sent_at.get(c, 0) <= e <= t]
                    if cause:
                        again[cause[-1]] = again.get(cause[-1], 0) + 1
                    else:
                        unexcused.append(c)
            if unexcused:
                c = min(unexcused)
                seen = [t - self.t0 for v, t in arrivals if v == c]
                near = ["%s at %.3f s" % (k, t - self.t0) for t, k in self.events
                        if sent_at[c] - 1 <= t <= last_seen[c] + 1]
                problems.append("%s: %d values came again with no kill, broker outage or cut since they were "
                                "sent, e.g. %s: %d sent at %.3f s, arrived at %s; faults near: %s" % (
                                    d.id, len(unexcused), _ranges(unexcused), c, sent_at[c] - self.t0,
                                    ", ".join("%.3f s" % t for t in seen), ", ".join(near) or "none"))
            unknown = [c for c in counts if c not in sent_at]
            if unknown:
                problems.append("%s: values never pushed arrived: %s" % (d.id, sorted(unknown)[:10]))
            # The quota's drops (and the hourly limit's, in long runs) account for every confirmed value
            # that never came, bar those a kill took; what a drop took from a batch that was never
            # confirmed (cut off by a kill or a stop), from the window before a kill or from the moments
            # around an orderly stop may come on top.
            said = dropped.get(d.id, 0) + hourly.get(d.id, 0)
            if not len(missing) <= said <= len(missing) + len(lost) + len(at_stops) + unconfirmed_lost:
                problems.append("%s: %d confirmed values never arrived (%s), the agent said it dropped %d "
                                "(%d more lost at kills, %d around orderly stops, %d unconfirmed lost); %s" % (
                                    d.id, len(missing), _ranges(missing), said, len(lost), len(at_stops),
                                    unconfirmed_lost, self._when(d, missing)))
            # An orderly stop keeps everything confirmed: what went missing around one and the drops do
            # not explain was lost by the stop.
            unexplained = len(at_stops) - max(0, said - len(missing))
            if unexplained > 0:
                for c, k, confirmed in at_stops:
                    stopped = lost_per_stop.setdefault(k, {})
                    stopped.setdefault(d.id, []).append((c, confirmed - k))
                if said > len(missing):
                    self.notes.append("%s: %d of its values missing around orderly stops may have been dropped "
                                      "by the quota" % (d.id, said - len(missing)))
            totals["pushed"] += d.next
            totals["confirmed"] += sum(b[1] - b[0] for b in d.batches if b[3] is not None)
            totals["delivered"] += len(counts)
            totals["dropped"] += dropped.get(d.id, 0)
            totals["hourly"] += hourly.get(d.id, 0)
            totals["lost_at_kills"] += len(lost)
            totals["unconfirmed_lost"] += unconfirmed_lost
            totals["duplicates"] += sum(n - 1 for n in counts.values())
        for k, lost in sorted(lost_per_stop.items()):
            values = [v for device in lost.values() for v in device]
            latest = max(after for _, after in values)
            problems.append("orderly stop at %.3f s lost %d confirmed values (%s), the last confirmed %.3f s %s "
                            "SIGTERM" % (k - self.t0, len(values),
                                         ", ".join("%s: %s" % (i, _ranges([c for c, _ in v])) for i, v in lost.items()),
                                         abs(latest), "after" if latest >= 0 else "before"))
        totals["lost_at_stops"] = sum(len(v) for lost in lost_per_stop.values() for v in lost.values())
        # A crash loses about a round's values (50 ms): few against what a second brings, bar the last
        # batch of each client, which may have been confirmed just before.
        for k, n in sorted(lost_per_kill.items()):
            second = [b for d in self.devices for b in d.batches if b[3] is not None and k - 1 < b[3] <= k]
            pushes = sum(b[1] - b[0] for b in second)
            batch = max(b[1] - b[0] for b in second) if second else 0
            self.notes.append("kill at %.1f s lost %d confirmed values (%d confirmed in the second before)" % (
                k - self.t0, n, pushes))
            if n > 0.05 * pushes + batch * len(self.devices):
                problems.append(self.notes[-1])
        kinds = dict(self.events)
        worst = sorted(again.items(), key=lambda kv: -kv[1])[:3]
        if worst:
            self.notes.append("most values that came again after one fault: %s" % ", ".join(
                "%d after the %s at %.1f s" % (n, kinds[t], t - self.t0) for t, n in worst))
        # At least once: after a kill, whatever the page files did not mark read yet may come again, so
        # that is counted and shown, not held against the agent; a broker outage or a cut repeats at most
        # what was in flight.
        for t, n in sorted(again.items()):
            if n > IN_FLIGHT and kinds[t] != "kill":
                faults = ", ".join("%s at %.1f s" % (k, e - self.t0) for e, k in self.events
                                   if t <= e and k in ("term", "kill", "start") and e < t + 60)
                problems.append("%d values came again after the %s at %.3f s, more than the %d a window of "
                                "publishes holds (then: %s)" % (n, kinds[t], t - self.t0, IN_FLIGHT, faults or "-"))
        summary = [
            "seed %d: %.0f s soak, %.0f s drain, %.0f s in all" % (self.plan.seed, self.soak_seconds,
                                                                    self.drain_seconds, elapsed),
            "  faults: %s" % ", ".join("%s x%d" % (k, sum(1 for _, e in self.events if e == k))
                                       for k in ("kill", "term", "broker_stop", "cut")),
            "  values pushed %d, confirmed %d, delivered %d (distinct)" % (
                totals["pushed"], totals["confirmed"], totals["delivered"]),
            "  dropped by quota %d, by the hourly limit %d, lost at kills %d, lost at orderly stops %d, "
            "unconfirmed and lost %d" % (totals["dropped"], totals["hourly"], totals["lost_at_kills"],
                                         totals["lost_at_stops"], totals["unconfirmed_lost"]),
            "  duplicates %d (%d of them repeated by the broker), messages %d, page files at peak %d (%.1f MiB)" % (
                totals["duplicates"], self.subscriber.redelivered, self.subscriber.messages, self.peak_files,
                self.peak_bytes / 1048576)]
        summary += ["  " + n for n in self.notes]
        self.summary = "\n".join(summary)
        self.totals = totals
        self.problems = problems
        self.log(self.summary)
        for p in problems:
            self.log("  PROBLEM " + p)
        return not problems


    def _when(self, device, values):
        """When the first few of `values` were confirmed, between which events."""
        said = []
        for first, end, _, confirmed in device.batches:
            if confirmed is None or not any(first <= v < end for v in values):
                continue
            before = [(t, k) for t, k in self.events if t < confirmed]
            after = [(t, k) for t, k in self.events if t >= confirmed]
            said.append("%d-%d confirmed at %.3f s (%s, %s)" % (
                first, end - 1, confirmed - self.t0,
                "%s %.3f s before" % (before[-1][1], confirmed - before[-1][0]) if before else "first",
                "%s %.3f s after" % (after[0][1], after[0][0] - confirmed) if after else "last"))
            if len(said) == 3:
                break
        return "; ".join(said)


def _ranges(values):
    """'3-7, 12' for [3, 4, 5, 6, 7, 12], the first few runs."""
    runs = []
    for v in sorted(values):
        if runs and runs[-1][1] == v - 1:
            runs[-1][1] = v
        else:
            runs.append([v, v])
    text = ", ".join("%d-%d" % (a, b) if a != b else "%d" % a for a, b in runs[:8])
    return text + (", ..." if len(runs) > 8 else "")


def seed_from_env(name="FENLO_SOAK_SEED"):
    """The seed to reproduce from the environment, else a fresh one."""
    text = os.environ.get(name)
    return int(text) if text else random.SystemRandom().randrange(1, 2 ** 31)
