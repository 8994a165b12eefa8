#!/usr/bin/python3
"""Fault soak of the agent's persistent point storage (run by hand as root on a built tree, not part
of the test suite): tests/integration/soak.py for as long as asked.

    /usr/bin/python3 bench/outage_soak.py [--minutes 10] [--seed S] [--log-level 6] [--keep]

From the seed (printed; a fresh one unless given) come the devices (1 to 8, each a uint32 counter or
a string of 10 to 400 bytes carrying it), sometimes a storage quota of a few MiB, and a schedule of
logging broker outages (seconds to many page files of values pushed fast), broker restarts, cut
connections, kill -9 and orderly stops of the agent, each followed by a start on the same data
directory. At the end, once the backlog has drained, the checker prints a summary and every problem:
values out of order, confirmed values missing beyond the quota's drop notices and the moments before
a kill, values that came twice with only orderly stops between. Exit status 1 on a problem.

Binaries come from FENLO_BUILD_DIR (default build/), as in the integration tests.
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))

from soak import Soak, seed_from_env  # noqa: E402


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--minutes", type=float, default=10.0, help="length of the fault schedule, counting the restarts' time (default 10)")
    p.add_argument("--seed", type=int, help="replay this seed's draws (default: a fresh seed)")
    p.add_argument("--drain", type=float, default=600.0, help="longest wait for the backlog at the end (s)")
    p.add_argument("--log-level", type=int, default=6, help="the agent's log level (7, debug, for short runs)")
    p.add_argument("--keep", action="store_true", help="keep the work directory (agent data, broker state)")
    args = p.parse_args()
    seed = args.seed if args.seed is not None else seed_from_env()
    print("seed %d (replay with --seed %d)" % (seed, seed), flush=True)
    work = tempfile.mkdtemp(prefix="fenlo-soak-")
    ok = False
    try:
        soak = Soak(seed, args.minutes * 60, work, log=lambda text: print(text, flush=True), drain_timeout=args.drain,
                    log_level=args.log_level)
        ok = soak.run()
        if not ok:
            with open(os.path.join(work, "agent.log"), "w") as f:
                f.write("\n".join(a.output() for a in soak.agents) + "\n")
            print("agent output: %s/agent.log" % work)
            args.keep = True
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
