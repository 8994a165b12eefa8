"""The push interface under a crowd: one host, or 127.0.0.1 itself, holds 600 idle connections while the
agent's own pull application connects from 127.0.0.1 and its values reach the logging broker; the
connection limits of fenlo.conf; a listen address other than all interfaces."""

import json
import socket

import pytest

import harness
from test_commandchannel import broker, sim  # noqa: F401  (fixtures)
from test_logging import CONNECTED, Setup, device, document, logging_broker  # noqa: F401  (fixtures)

CROWD = "10.77.0.1"


def add_crowd_address(netns):
    netns.exec(["ip", "addr", "add", CROWD + "/32", "dev", "lo"])


def hold_idle_connections(netns, count, source=CROWD):
    """`count` connections to the push interface from `source` that never say a word."""
    if source == CROWD:
        add_crowd_address(netns)

    def make():
        held = []
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((source, 0))
            s.settimeout(5)
            s.connect((source, 9230))
            held.append(s)
        return held
    return netns._inside(make)


def still_open(s):
    """Whether the agent has not closed the connection; what it sent before is read and dropped."""
    s.setblocking(False)
    try:
        while s.recv(4096):
            pass
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def test_six_hundred_idle_connections_from_one_host_leave_the_pull_application_served(start_agent, netns, sim,
                                                                                     broker, logging_broker):
    setup = Setup(start_agent, netns, sim, broker, logging_broker)
    try:
        setup.agent.wait_for_line(r"Push interface listening on 0\.0\.0\.0:9230$")
        crowd = hold_idle_connections(netns, 600)
        try:
            setup.send(document(device()))
            setup.agent.wait_for_line(CONNECTED, timeout=30)
            harness.wait_until(lambda: [p for p in setup.data.points("data/ht") if 2 in p.get("tags", [])], 30)
            assert not setup.agent.has_line(r"Pullapp \S+ exited unexpectedly")
            # The host got its share and no more.
            setup.agent.wait_for_line(r"Push interface refused a connection from 10\.77\.0\.1:\d+: 32 connections "
                                      r"of this peer are open \(\d+ refused since the last report\)$")
            harness.wait_until(lambda: sum(still_open(s) for s in crowd) == 32, 15)
        finally:
            for s in crowd:
                s.close()
    finally:
        setup.close()


def pushed_points(setup):
    return [p for p in setup.data.points("data/ht") if 2 in p.get("tags", [])]


def test_six_hundred_idle_local_connections_make_room_for_the_pull_application(start_agent, netns, sim, broker,
                                                                              logging_broker):
    # The idle clients are not closed for selecting no device while the test runs.
    setup = Setup(start_agent, netns, sim, broker, logging_broker, args=["--delay=push_select=600"])
    try:
        setup.agent.wait_for_line(r"Push interface listening on 0\.0\.0\.0:9230$")
        crowd = hold_idle_connections(netns, 600, source="127.0.0.1")
        try:
            setup.send(document(device()))
            setup.agent.wait_for_line(CONNECTED, timeout=30)
            harness.wait_until(lambda: pushed_points(setup), 30)
            setup.agent.wait_for_line(r"Push interface closed a connection from 127\.0\.0\.1 that had selected no "
                                      r"device, to make room for one from 127\.0\.0\.1 \(\d+ closed so since the "
                                      r"last report\)$")
            assert not setup.agent.has_line(r"Pullapp \S+ exited unexpectedly")
            assert not setup.agent.has_line(r"Push interface refused a connection")
            # The pull application took the place of one idle client.
            harness.wait_until(lambda: sum(still_open(s) for s in crowd) == 511, 15)
        finally:
            for s in crowd:
                s.close()
    finally:
        setup.close()


def test_a_listen_address_of_its_own_leaves_127_0_0_1_to_the_pull_applications(start_agent, netns, sim, broker,
                                                                                logging_broker):
    add_crowd_address(netns)
    setup = Setup(start_agent, netns, sim, broker, logging_broker,
                  config={"cirrane.dunmere.steward.push_listen_address": CROWD})
    try:
        setup.agent.wait_for_line(r"Push interface listening on 10\.77\.0\.1:9230$")
        setup.agent.wait_for_line(r"Push interface listening on 127\.0\.0\.1:9230$")
        setup.send(document(device()))
        setup.agent.wait_for_line(CONNECTED, timeout=30)
        harness.wait_until(lambda: pushed_points(setup), 30)
        assert not setup.agent.has_line(r"Pullapp \S+ exited unexpectedly")
    finally:
        setup.close()


def custom_devices(count):
    return json.dumps({"config": "gw-1", "devices": [
        {"id": "c%d" % i, "protocol": "custom", "key": "gwkey-%d" % i,
         "variables": [{"id": 1, "address": "level", "typeDesc": "int32"}]} for i in range(1, count + 1)]},
        separators=(",", ":"))


@pytest.mark.parametrize("settings, devices, cap, notice", [
    ({}, 1, 32, None),
    ({"push_max_connections_per_address": "40"}, 1, 40, None),
    # A gateway pushing for each of its custom devices gets a connection for each.
    ({}, 40, 40, None),
    ({"push_max_connections_per_address": "lots"}, 1, 32, r"Ignoring push_max_connections_per_address=lots$"),
])
def test_one_peers_connections_are_capped_by_the_setting_or_the_custom_devices(start_agent, netns, settings, devices,
                                                                               cap, notice):
    config = {"cirrane.dunmere.steward.config": custom_devices(devices)}
    config.update({"cirrane.dunmere.steward." + key: value for key, value in settings.items()})
    agent = start_agent(config=config)
    agent.wait_for_line(r"Push interface listening on 0\.0\.0\.0:9230$")
    if notice:
        assert agent.has_line(notice)
    crowd = hold_idle_connections(netns, cap + 5)
    try:
        agent.wait_for_line(r"Push interface refused a connection from 10\.77\.0\.1:\d+: %d connections of this "
                            r"peer are open \(\d+ refused since the last report\)$" % cap)
        harness.wait_until(lambda: sum(still_open(s) for s in crowd) == cap, 15)
    finally:
        for s in crowd:
            s.close()
