"""Ten agents, each in its own namespace, against one platform simulator and one pair of brokers:
they all register, and after both brokers went away together they all come back, not in lockstep,
with every value pushed meanwhile (persistent storage) delivered."""

import time

import pytest

import fleet
import harness

AGENTS = 10
OUTAGE = 5
# The logging connection's retry pause keeps its built-in second, the one this test watches spread.
ARGS = ["--delay=api_retry=1", "--delay=command_retry=1", "--delay=logging_retry=1"]


@pytest.fixture
def hub(tmp_path):
    h = fleet.Hub(str(tmp_path / "platformsim"))
    yield h
    h.close()


@pytest.mark.slow
def test_a_fleet_comes_back_spread_out_after_both_brokers_restart_and_delivers_what_it_stored(hub, tmp_path):
    agents = fleet.Fleet(hub, AGENTS, str(tmp_path), args=ARGS, config=fleet.PERSISTENT)
    watcher = None
    try:
        agents.register()
        assert sorted(a["publicId"] for a in hub.sim.agents()) == sorted(agents.public_ids.values())
        agents.each(lambda agent: agent.wait_for_line(fleet.COMMAND_CONNECTED, timeout=60))
        watcher = hub.logging_broker.watch(session="fleet-watch")
        agents.send_logging_config()
        agents.push([1, 2])

        def values():
            return [list(dict.fromkeys(fleet.delivered(watcher, agents.public_ids[a]))) for a in agents.agents]
        harness.wait_until(lambda: all(v == [1, 2] for v in values()), 30)

        lost = time.monotonic()
        hub.restart_brokers(OUTAGE, during=lambda: agents.push([3, 4, 5]))

        def back(pattern):
            return [agent.times_of(pattern, after=lost) for agent in agents.agents]
        harness.wait_until(lambda: all(back(fleet.COMMAND_CONNECTED)) and all(back(fleet.LOGGING_CONNECTED)), 60)
        # A fixed pause would bring every agent back within a few milliseconds of the others.
        first = [times[0] for times in back(fleet.LOGGING_CONNECTED)]
        assert max(first) - min(first) > 0.1, first
        # At least once: a value in flight at the outage may come twice, none is lost or overtaken.
        try:
            harness.wait_until(lambda: all(v == [1, 2, 3, 4, 5] for v in values()), 90)
        except AssertionError:
            raise AssertionError(f"delivered per agent: {values()}") from None
    finally:
        if watcher:
            watcher.stop()
        agents.close()
