"""The ARM builds (scripts/build-arm) end to end under qemu-user, with the same peers as the amd64 tests:
the ARM fenloctl registers an agent with the platform simulator, then the ARM agent, on that data
directory, logs a Modbus controller's registers read by the ARM pullapp-modbus to the logging broker.

The trees are build-arm64/ and build-armhf/ beside the checkout's build/ (FENLO_ARM64_BUILD_DIR and
FENLO_ARMHF_BUILD_DIR move them). A tree that was not built skips its test, unless FENLO_ARM_REQUIRED=1
(scripts/test), where it fails."""

import os
import re
import shlex
import shutil
import stat

import pytest

import harness
from test_apiclient import COMPANY, COMPANY_NAME, conf
from test_commandchannel import broker, sim  # noqa: F401  (fixtures)
from test_logging import (CONNECTED, FAST, ModbusInNamespace, document, logging_broker,  # noqa: F401
                          modbus_contents, modbus_device, pullapp_pids, tag_values)

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
# ELF machine numbers and the emulator that runs them.
QEMU = {183: "qemu-aarch64", 40: "qemu-arm"}


class ArmBuild:
    """A cross-built tree: its programs and the command that runs them here (qemu-user with the
    tree's sysroot as the prefix for the loader and the shared libraries)."""

    def __init__(self, arch):
        variable = f"FENLO_{arch.upper()}_BUILD_DIR"
        self.dir = os.environ.get(variable, os.path.join(ROOT, f"build-{arch}"))
        cache = os.path.join(self.dir, "CMakeCache.txt")
        if not os.path.isfile(cache):
            message = f"no {arch} build in {self.dir}: scripts/build-arm {arch}"
            if os.environ.get("FENLO_ARM_REQUIRED") == "1":
                pytest.fail(message)
            pytest.skip(message)
        with open(cache) as f:
            sysroots = [line.rstrip("\n").split("=", 1)[1] for line in f if line.startswith("CMAKE_SYSROOT:")]
        assert sysroots and os.path.isdir(sysroots[0]), f"{cache} names no sysroot"
        self.sysroot = sysroots[0]
        with open(self.binary("fenlo"), "rb") as f:
            header = f.read(20)
        assert header[:4] == b"\x7fELF", "the agent is no ELF program"
        self.emulator = [QEMU[int.from_bytes(header[18:20], "little")], "-L", self.sysroot]

    def binary(self, name):
        for sub in ("src", "cli", "pullapps/modbus"):
            path = os.path.join(self.dir, sub, name)
            if os.access(path, os.X_OK):
                return path
        raise FileNotFoundError(f"{name} not built under {self.dir}")

    def wrapper_dir(self, directory, name):
        """A directory whose `name` runs this tree's program under the emulator, for the agent's PATH."""
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, name)
        with open(path, "w") as out:
            out.write("#!/bin/sh\nexec %s \"$@\"\n" % shlex.join(self.emulator + [self.binary(name)]))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return directory


@pytest.mark.slow
@pytest.mark.parametrize("arch", ["arm64", "armhf"])
def test_the_arm_programs_register_and_log_a_controller_to_the_logging_broker(arch, start_agent, netns, sim, broker,
                                                                             logging_broker, tmp_path):
    arm = ArmBuild(arch)
    # The ARM fenloctl registers this machine's agent: under qemu-user the ARM agent cannot tell who
    # owns a console connection (qemu has no socket diagnostics), so it refuses every client, as it
    # must when the owner is unknown.
    native = start_agent(config=sim.agent_config, args=FAST)
    done = netns.run(arm.emulator + [arm.binary("fenloctl"), "--register", COMPANY, "--wait"], capture_output=True,
                     text=True, timeout=180)
    assert (done.returncode, done.stderr) == (0, ""), done.stdout + done.stderr
    public_id = conf(native)["cirrane.agentapi.agent_public_id"][0]
    assert done.stdout == f"Registered as {public_id} with company {COMPANY_NAME}.\n"
    assert native.stop() == 0

    # The ARM agent takes over the registered data directory and logs with the ARM pull application.
    pullapps = arm.wrapper_dir(str(tmp_path / "bin"), "pullapp-modbus")
    agent = harness.Agent(netns, native.data_dir, args=FAST, prefix=arm.emulator, program=arm.binary("fenlo"),
                          env={"PATH": pullapps + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
    data = logging_broker.watch(public_id)
    server = ModbusInNamespace(netns, modbus_contents(-1234))
    try:
        agent.wait_started(timeout=60)
        # The agent really runs as an ARM program under the emulator, not as this machine's build.
        assert os.readlink(f"/proc/{agent.popen.pid}/exe") == os.path.realpath(shutil.which(arm.emulator[0]))
        agent.wait_for_line(r"Successfull subscribe to execute-logging-config channel$", timeout=60)
        path = str(tmp_path / "logging.json")
        with open(path, "w") as out:
            out.write(document(modbus_device()))
        sent = broker.tool("logging-config", public_id, path, "--force")
        assert sent.returncode == 0, sent.stderr
        assert re.search(CONNECTED, agent.wait_for_line(CONNECTED, timeout=60)).group(1) == public_id
        # Every register decoded by the ARM pull application and stored by the ARM engine, typed.
        expected = {1: -1234, 2: 123456789, 3: 3.5, 4: -2.25, 5: True, 6: 4321, 7: True}
        harness.wait_until(lambda: dict(tag_values(data.points("data/ht"))) == expected, 90)
        [pid] = pullapp_pids(agent)
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            assert arm.binary("pullapp-modbus").encode() in f.read().split(b"\0")
    finally:
        agent.stop()
        server.stop()
        data.stop()
