#!/usr/bin/python3
"""Start-up and orderly stop of an idle agent, each next to the time of `true` started the same way.

Run as root on a built tree (not part of the test suite):

    bench/startstop.py [--runs 10] [--build-dir build]

Every run creates a fresh network namespace whose veth carries the device MAC (as the integration
tests do) and an empty data directory, then measures
- start: from spawning `fenlo --daemon --log-stdout` to its line "TCP interface listening on ...";
- stop: from SIGTERM to the exit of the process;
and, in the same run and namespace, spawn to exit of `true`. Children enter the namespace with
setns() before exec, so no `ip netns exec` is measured. The goal is 200 ms for each.
"""

import argparse
import ctypes
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import harness  # noqa: E402

GOAL_MS = 200.0
LISTENING = "TCP interface listening on "
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def spawn_in(netns_fd, argv, **kwargs):
    def enter():
        if _libc.setns(netns_fd, CLONE_NEWNET) != 0:
            os._exit(126)
    return subprocess.Popen(argv, preexec_fn=enter, pass_fds=(netns_fd,), **kwargs)


def time_true(netns_fd):
    start = time.perf_counter()
    spawn_in(netns_fd, ["true"]).wait()
    return (time.perf_counter() - start) * 1000


def one_run(fenlo):
    ns = harness.NetNs()
    fd = os.open(ns.path, os.O_RDONLY)
    try:
        with tempfile.TemporaryDirectory() as data_dir:
            os.chmod(data_dir, 0o700)
            env = dict(os.environ, FENLO_DATA_DIR=data_dir)
            true_start = time_true(fd)
            start = time.perf_counter()
            agent = spawn_in(fd, [fenlo, "--daemon", "--log-stdout"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, env=env)
            for line in agent.stdout:
                if LISTENING in line:
                    break
            else:
                raise RuntimeError(f"the agent ended with {agent.wait()} before listening")
            started = (time.perf_counter() - start) * 1000

            true_stop = time_true(fd)
            stop = time.perf_counter()
            agent.send_signal(signal.SIGTERM)
            # The pipe must stay drained, or a blocked log write would hold the stop up.
            agent.stdout.read()
            rc = agent.wait()
            stopped = (time.perf_counter() - stop) * 1000
            if rc != 0:
                raise RuntimeError(f"the agent exited with {rc}")
            return started, true_start, stopped, true_stop
    finally:
        os.close(fd)
        ns.delete()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--build-dir", default=None)
    args = parser.parse_args()
    if args.build_dir:
        os.environ["FENLO_BUILD_DIR"] = args.build_dir
    if os.geteuid() != 0:
        sys.exit("run as root: the agent is started in network namespaces")
    fenlo = harness.binary("fenlo")

    print(f"{'run':>6}  {'start ms':>9}  {'true ms':>8}  {'stop ms':>8}  {'true ms':>8}")
    rows = []
    for run in range(1, args.runs + 1):
        row = one_run(fenlo)
        rows.append(row)
        print(f"{run:>6}  {row[0]:9.1f}  {row[1]:8.1f}  {row[2]:8.1f}  {row[3]:8.1f}", flush=True)
    columns = list(zip(*rows))
    for name, pick in (("median", statistics.median), ("max", max)):
        print(f"{name:>6}" + "".join(f"  {pick(c):{w}.1f}" for c, w in zip(columns, (9, 8, 8, 8))))
    verdicts = []
    for name, values in (("start", columns[0]), ("stop", columns[2])):
        median = statistics.median(values)
        verdicts.append(f"{name} median {median:.1f} ms {'within' if median < GOAL_MS else 'OVER'} "
                        f"the {GOAL_MS:.0f} ms goal")
    print("; ".join(verdicts))


if __name__ == "__main__":
    main()
