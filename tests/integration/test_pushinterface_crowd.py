"""The push interface under a crowd from the network: one host holds 600 idle connections while the
agent's own pull application connects from 127.0.0.1 and its values reach the logging broker."""

import socket

import harness
from test_commandchannel import broker, sim  # noqa: F401  (fixtures)
from test_logging import CONNECTED, Setup, device, document, logging_broker  # noqa: F401  (fixtures)

CROWD = "10.77.0.1"


def hold_idle_connections(netns, count):
    """`count` connections to the push interface from CROWD that never say a word."""
    netns.exec(["ip", "addr", "add", CROWD + "/32", "dev", "lo"])

    def make():
        held = []
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((CROWD, 0))
            s.settimeout(5)
            s.connect((CROWD, 9230))
            held.append(s)
        return held
    return netns._inside(make)


def still_open(s):
    s.setblocking(False)
    try:
        return s.recv(4096, socket.MSG_PEEK) != b""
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
