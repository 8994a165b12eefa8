import os
import subprocess

import pytest

import harness
from console import Console


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes more than a few seconds")


@pytest.fixture
def netns():
    """A namespace whose first adapter has the MAC address 00:1a:2b:3c:4d:5e."""
    ns = harness.NetNs()
    yield ns
    ns.delete()


@pytest.fixture
def bare_netns():
    """A namespace with only the loopback interface."""
    ns = harness.NetNs(mac=None)
    yield ns
    ns.delete()


@pytest.fixture
def start_agent(netns, tmp_path):
    """Starts the agent in `netns`; every agent started is stopped when the test ends."""
    agents = []

    def start(config=None, args=(), env=None, wait=True, ns=None, prefix=(), program=None):
        agent = harness.Agent(ns or netns, str(tmp_path / f"data{len(agents)}"), config, args, env, prefix, program)
        agents.append(agent)
        if wait:
            agent.wait_started()
        return agent

    yield start
    for agent in agents:
        agent.stop()


@pytest.fixture
def fenlo():
    return harness.binary("fenlo")


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=30, **kwargs)


@pytest.fixture
def console(agent):
    """A console connection to the `agent` fixture of the requesting module, greeting read."""
    client = Console(agent.netns)
    client.greeting()
    yield client
    client.close()
