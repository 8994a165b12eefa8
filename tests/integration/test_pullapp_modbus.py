"""pullapp-modbus against a pymodbus server and a stand-in push interface."""

import signal
import struct
import time

import pytest

from pushpeer import ModbusServer, PullApp, PushPeer

DEVICE = "plc1"
KEY = "k3yK3yk3yK3y"
UNIT = 17


def words(fmt, value, order="big"):
    """The registers holding `value` packed as `fmt`, in the given word order."""
    raw = struct.pack(">" + fmt, value)
    result = [int.from_bytes(raw[i:i + 2], "big") for i in range(0, len(raw), 2)]
    return result if order == "big" else result[::-1]


def put(table, address, registers):
    for i, word in enumerate(registers):
        table[str(address + i)] = word


def variable(var_id, address, typ, width=None, signed=None):
    tag = {"id": var_id, "address": address, "type": typ, "realTimeInterval": 5, "interval": 5,
           "stableValue": False}
    if width is not None:
        tag["width"] = width
    if signed is not None:
        tag["signed"] = signed
    return tag


def description(port, tags, pull_delay=50, **options):
    options = {"unitId": str(UNIT), **options}
    return {"id": DEVICE, "ipAddress": "127.0.0.1", "port": port, "protocolOptions": options,
            "pullDelay": pull_delay, "tags": tags}


@pytest.fixture
def peers():
    """Starts Modbus servers, push peers and pull applications; stops whatever was started."""
    started = []

    class Peers:
        def modbus(self, contents, port=0):
            server = ModbusServer({"unit": UNIT, **contents}, port)
            started.append(server)
            return server

        def push(self, desc, key=KEY):
            push = PushPeer(DEVICE, key, desc)
            started.append(push)
            return push

        def pullapp(self, push, key=KEY, log_level=7):
            app = PullApp(push, DEVICE, key, log_level)
            started.append(app)
            return app

    yield Peers()
    for peer in reversed(started):
        peer.close() if isinstance(peer, PushPeer) else peer.stop()


@pytest.mark.parametrize("word_order", ["big", "little"])
def test_pushes_each_variable_typed_by_its_description(peers, word_order):
    other = "little" if word_order == "big" else "big"
    hr, ir, co, di = {}, {}, {}, {}
    put(hr, 0, [65535])
    put(hr, 1, words("h", -2))
    put(hr, 2, words("i", -100000, word_order))
    put(hr, 4, words("I", 3000000000, word_order))
    put(hr, 6, words("f", 1.5, word_order))
    put(hr, 8, words("f", -123.456, other))
    put(hr, 20, words("d", 2.25, word_order))
    put(hr, 30, words("q", -5, word_order))
    put(ir, 3, words("H", 40000))
    put(ir, 10, words("f", 0.1, word_order))
    put(co, 7, [1])
    put(co, 8, [0])
    put(di, 12, [1])
    server = peers.modbus({"hr": hr, "ir": ir, "co": co, "di": di})
    tags = [
        variable(1, "hr:0", "int", 16, False),
        variable(2, "hr:1", "int", 16, True),
        variable(3, "hr:2", "int", 32, True),
        variable(4, "hr:4", "int", 32, False),
        variable(5, "hr:6", "float", 32),
        variable(6, f"hr:8:{other}", "float", 32),
        variable(7, "hr:20", "float", 64),
        variable(8, "hr:30", "int", 64, True),
        variable(9, "ir:3", "int", 16, False),
        variable(10, "ir:10", "float", 32),
        variable(11, "co:7", "bool"),
        variable(12, "co:8", "bool"),
        variable(13, "di:12", "bool"),
        variable(14, "hr:0", "int", 8, True),  # 65535 as int8 is -1
    ]
    push = peers.push(description(server.port, tags, wordOrder=word_order))
    peers.pullapp(push)
    expected = {1: "65535", 2: "-2", 3: "-100000", 4: "3000000000", 5: "1.5", 6: "-123.456001", 7: "2.25",
                8: "-5", 9: "40000", 10: "0.100000001", 11: "t", 12: "f", 13: "t", 14: "-1"}
    assert push.wait_for(lambda latest: len(latest) == len(expected)) == expected


def test_refuses_values_that_do_not_fit_and_pushes_the_others(peers):
    hr = {}
    put(hr, 0, words("I", 70000))
    put(hr, 2, words("I", 5))
    put(hr, 4, [2])
    server = peers.modbus({"hr": hr})
    tags = [variable(1, "hr:0:u32", "int", 16, True), variable(2, "hr:2:u32", "int", 16, True),
            variable(3, "hr:4", "bool"), variable(4, "hr:5", "str"), variable(5, "hr:0", "int", 16, False)]
    push = peers.push(description(server.port, tags))
    app = peers.pullapp(push)
    push.wait_for(lambda latest: {2, 5} <= latest.keys())
    time.sleep(0.3)  # several more rounds
    assert {variable for _, variable, _ in push.values_since(0)} == {2, 5}
    assert push.wait_for(lambda latest: True)[2] == "5"
    assert any("Variable #1: not pushed, value 70000 does not fit a signed 16-bit integer" in line
               for line in app.output)
    assert any("Variable #4 @hr:5: string variables are not supported, skipped" in line for line in app.output)


def test_reads_the_description_again_after_a_configuration_change(peers):
    server = peers.modbus({"hr": {"0": 11, "1": 22}})
    push = peers.push(description(server.port, [variable(1, "hr:0", "int", 16, False)]))
    peers.pullapp(push)
    push.wait_for(lambda latest: latest.get(1) == "11")
    assert push.info_requests == 1

    push.change_description(description(server.port, [variable(2, "hr:1", "int", 16, False)]))
    switched = push.wait_for(lambda latest: latest.get(2) == "22")
    assert push.info_requests == 2
    # After the first value of the new description, the old variable is gone.
    first_new = min(t for t, variable, _ in push.values_since(0) if variable == 2)
    time.sleep(0.2)
    assert {variable for _, variable, _ in push.values_since(first_new)} == {2}
    assert switched[2] == "22"


def test_resumes_polling_when_the_controller_comes_back_and_pushes_nothing_while_it_is_down(peers):
    server = peers.modbus({"hr": {"0": 1}})
    push = peers.push(description(server.port, [variable(1, "hr:0", "int", 16, False)]))
    app = peers.pullapp(push)
    push.wait_for(lambda latest: latest.get(1) == "1")

    server.stop()
    down = time.monotonic() + 0.2  # a round in flight when the server died may still land
    time.sleep(1.0)
    assert push.values_since(down) == []

    restarted = time.monotonic()
    peers.modbus({"hr": {"0": 2}}, port=server.port)
    push.wait_for(lambda latest: latest.get(1) == "2", since=restarted)
    assert app.process.poll() is None
    assert any("Could not connect to 127.0.0.1:" in line for line in app.output)


def test_reads_variables_one_by_one_when_the_controller_refuses_a_read_across_a_gap(peers):
    server = peers.modbus({"hr": {"0": 5, "4": 9}, "sparse": True})
    tags = [variable(1, "hr:0", "int", 16, False), variable(2, "hr:4", "int", 16, False)]
    push = peers.push(description(server.port, tags))
    app = peers.pullapp(push)
    assert push.wait_for(lambda latest: len(latest) == 2) == {1: "5", 2: "9"}
    assert any("one by one" in line for line in app.output)


def test_pushes_nothing_for_a_unit_the_controller_does_not_serve(peers):
    server = peers.modbus({"hr": {"0": 5}})
    push = peers.push(description(server.port, [variable(1, "hr:0", "int", 16, False)], unitId="3"))
    app = peers.pullapp(push)
    deadline = time.monotonic() + 5
    while not any("exception" in line or "failed" in line for line in app.output):
        assert time.monotonic() < deadline, app.output
        time.sleep(0.05)
    assert push.values_since(0) == []


def test_exits_cleanly_when_the_agent_closes_the_connection(peers):
    server = peers.modbus({"hr": {"0": 1}})
    push = peers.push(description(server.port, [variable(1, "hr:0", "int", 16, False)]))
    app = peers.pullapp(push)
    push.wait_for(lambda latest: 1 in latest)
    push.close()
    assert app.wait() == 0


def test_leaves_in_order_when_the_agent_asks_it_to_stop(peers):
    # The agent's stop: SIGTERM here, the console's break event on Windows; both end the same way.
    server = peers.modbus({"hr": {"0": 1}})
    push = peers.push(description(server.port, [variable(1, "hr:0", "int", 16, False)]))
    app = peers.pullapp(push)
    push.wait_for(lambda latest: 1 in latest)
    app.process.send_signal(signal.SIGTERM)
    assert app.wait() == 0
    assert "[  info] Asked to stop; exiting" in app.output, app.output


def test_exits_with_a_failure_when_the_agent_refuses_the_device_key(peers):
    push = peers.push(description(1, []), key="another-key")
    app = peers.pullapp(push)
    assert app.wait() == 1
    assert any("refused device plc1: Invalid argument: devicekey does not match" in line for line in app.output)
    assert not any(KEY in line for line in app.output)


def test_keeps_running_on_a_malformed_description_and_recovers_with_the_next(peers):
    server = peers.modbus({"hr": {"0": 4}})
    push = peers.push({"id": DEVICE, "tags": "nonsense"})
    app = peers.pullapp(push)
    deadline = time.monotonic() + 5
    while not any("Cannot use the device description" in line for line in app.output):
        assert time.monotonic() < deadline, app.output
        time.sleep(0.05)
    push.change_description(description(server.port, [variable(1, "hr:0", "int", 16, False)]))
    push.wait_for(lambda latest: latest.get(1) == "4")
