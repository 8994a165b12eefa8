"""A few minutes of faults drawn at random against the agent's persistent point storage (soak.py):
every run draws a new seed and prints it; FENLO_SOAK_SEED=<seed> replays a run's draws."""

import os

import pytest

from soak import Soak, seed_from_env


@pytest.mark.slow
def test_values_pushed_through_random_outages_crashes_and_stops_arrive_in_order_or_are_accounted_for(tmp_path):
    seed = seed_from_env()
    print("FENLO_SOAK_SEED=%d" % seed)
    soak = Soak(seed, float(os.environ.get("FENLO_SOAK_SECONDS", "180")), str(tmp_path), drain_timeout=240)
    assert soak.run(), "FENLO_SOAK_SEED=%d\n%s\n%s" % (seed, soak.summary, "\n".join(soak.problems))
