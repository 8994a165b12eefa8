#!/usr/bin/python3
"""pullapp-modbus polling benchmark (one run; not part of the test suite).

100 variables at a 100 ms pull delay against a local pymodbus server, for DURATION seconds, in two
layouts: "packed" (neighbouring registers, merged into 5 reads per round) and "scattered" (every
variable 20 registers from the next, so each is its own read: 100 reads per round). Reports the rounds
and registers read per second, the pull application's CPU time per pushed value and its share of one core.

The server is pymodbus in its own process: it answers a read in well under a millisecond, which is
enough for 50 to 1000 reads per second; its own CPU is not counted, only the pull application's
(from /proc/<pid>/stat).

Run from the repository root after a build: /usr/bin/python3 bench/pullapp_modbus_bench.py [seconds]
"""

import os
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))

from pushpeer import ModbusServer, PullApp, PushPeer  # noqa: E402

VARIABLES = 100
PULL_DELAY_MS = 100
WARM_UP = 2.0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def tag(var_id, address, typ, width=None, signed=None):
    result = {"id": var_id, "address": address, "type": typ}
    if width:
        result["width"] = width
    if signed is not None:
        result["signed"] = signed
    return result


def packed():
    """60 uint16 and 20 float32 holding registers, 10 int32 input registers, 5 coils, 5 discrete inputs."""
    hr, ir, co, di, tags = {}, {}, {}, {}, []
    for i in range(60):
        hr[str(i)] = i
        tags.append(tag(len(tags) + 1, f"hr:{i}", "int", 16, False))
    for i in range(20):
        high, low = struct.unpack(">HH", struct.pack(">f", i + 0.5))
        hr[str(100 + 2 * i)], hr[str(101 + 2 * i)] = high, low
        tags.append(tag(len(tags) + 1, f"hr:{100 + 2 * i}", "float", 32))
    for i in range(10):
        ir[str(2 * i + 1)] = i
        tags.append(tag(len(tags) + 1, f"ir:{2 * i}", "int", 32, True))
    for i in range(5):
        co[str(i)] = i % 2
        tags.append(tag(len(tags) + 1, f"co:{i}", "bool"))
        di[str(i)] = 1
        tags.append(tag(len(tags) + 1, f"di:{i}", "bool"))
    registers = 60 + 40 + 20
    return {"hr": hr, "ir": ir, "co": co, "di": di}, tags, registers, 5


def scattered():
    hr = {str(20 * i): i for i in range(VARIABLES)}
    tags = [tag(i + 1, f"hr:{20 * i}", "int", 16, False) for i in range(VARIABLES)]
    return {"hr": hr}, tags, VARIABLES, VARIABLES


def run(name, layout, duration):
    contents, tags, registers_per_round, reads_per_round = layout()
    server = ModbusServer(contents)
    push = PushPeer("bench", "benchkey", {"id": "bench", "ipAddress": "127.0.0.1", "port": server.port,
                                          "protocolOptions": {"wordOrder": "big"},
                                          "pullDelay": PULL_DELAY_MS, "tags": tags})
    app = PullApp(push, "bench", "benchkey", log_level=5)
    try:
        push.wait_for(lambda latest: len(latest) == VARIABLES)
        time.sleep(WARM_UP)
        start, cpu_start = time.monotonic(), cpu_seconds(app.process.pid)
        time.sleep(duration)
        end, cpu_end = time.monotonic(), cpu_seconds(app.process.pid)
        values = [v for v in push.values_since(start) if v[0] < end]
        rounds = sum(1 for _, var_id, _ in values if var_id == 1)
        wall = end - start
        cpu = cpu_end - cpu_start
        print(f"{name}: {len(tags)} variables, {reads_per_round} reads and {registers_per_round} registers "
              f"per round, pull delay {PULL_DELAY_MS} ms, {wall:.1f} s")
        print(f"  rounds per second    {rounds / wall:8.2f}  (goal {1000 / PULL_DELAY_MS:.0f})")
        print(f"  values per second    {len(values) / wall:8.1f}")
        print(f"  registers per second {rounds * registers_per_round / wall:8.1f}")
        print(f"  reads per second     {rounds * reads_per_round / wall:8.1f}")
        print(f"  CPU per value        {1e6 * cpu / max(len(values), 1):8.2f} µs")
        print(f"  CPU of one core      {100 * cpu / wall:8.2f} %  (goal < 2 %)")
    finally:
        app.stop()
        push.close()
        server.stop()


def main():
    duration = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    run("packed", packed, duration)
    run("scattered", scattered, duration)


if __name__ == "__main__":
    main()
