"""Installing a later build of the Windows agent over a running one, under Wine: the installer
replaces the programs and the service in place, the service runs again on the same data directory,
and an older build is refused. Prefix, service and peers as in test_windows.py; a run of its own."""

import os
import re
import subprocess

import pytest

import harness
from platformsim import PlatformSim
from test_windows import INSTALL_DIR, SERVICE, Setup, Wine, cmdline, data_directories, skip_reason, \
    windows_build_dir

pytestmark = pytest.mark.slow
UNINSTALL = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"


def package(work, build_number):
    """The installer of the one Windows build, with the build number given."""
    out = os.path.join(work, f"build-{build_number}")
    built = subprocess.run([os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "windows-package"), out],
                           capture_output=True, text=True, timeout=300,
                           env=dict(os.environ, FENLO_WINDOWS_BUILD_DIR=windows_build_dir(),
                                    FENLO_BUILD_NUMBER=str(build_number)))
    assert built.returncode == 0, built.stderr
    return built.stdout.strip()


def installed_versions(wine):
    """DisplayVersion of every installed product named Fenlo."""
    listing = wine.run(["reg", "query", UNINSTALL, "/s"]).stdout.replace("\r", "")
    versions = []
    for entry in re.split(r"\n(?=HKEY_)", listing):
        if re.search(r"^\s+DisplayName\s+REG_SZ\s+Fenlo$", entry, re.M):
            found = re.search(r"^\s+DisplayVersion\s+REG_SZ\s+(\S+)$", entry, re.M)
            versions.append(found.group(1) if found else "?")
    return versions


def agent_pids(wine):
    return [p for p in wine.processes() if "fenlo.exe" in cmdline(p)]


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    reason = skip_reason()
    if reason:
        pytest.skip(reason)
    work = str(tmp_path_factory.mktemp("windows-upgrade"))
    msis = {n: package(work, n) for n in (100, 101, 99)}
    netns = harness.NetNs()
    sim = wine = None
    try:
        sim = PlatformSim(netns, os.path.join(work, "platformsim"))
        wine = Wine(netns, work)
        setup = Setup(netns, wine, sim, None, None)
        setup.msis = msis
        yield setup
    finally:
        if wine is not None:
            wine.close()
        if sim is not None:
            sim.stop()
        netns.delete()


def test_a_later_build_replaces_the_running_one_and_an_older_one_is_refused(setup):
    wine = setup.wine
    installed = wine.run(["msiexec", "/i", setup.msis[100], "/qn"], timeout=300)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    with open(wine.path(*INSTALL_DIR, "fenlo.conf"), "a", newline="\r\n") as conf:
        conf.writelines(f"{key}={value}\n" for key, value in setup.sim.agent_config.items())
        conf.write("cirrane.fenlo.console.owner_check=off\n")  # Wine's TCP table has no owners
    started = wine.run(["net", "start", SERVICE])
    assert started.returncode == 0, started.stdout + started.stderr
    harness.wait_until(lambda: data_directories(wine), timeout=30, interval=0.5)
    [setup.data_dir] = data_directories(wine)
    setup.wait_for_log(r" Running on device 00:1A:2B:3C:4D:5E$")
    [old_pid] = agent_pids(wine)
    with open(os.path.join(setup.data_dir, "fenlo.conf")) as f:
        settings = f.read()
    assert installed_versions(wine) == ["1.0.100"]

    upgraded = wine.run(["msiexec", "/i", setup.msis[101], "/qn", "/l*", "C:\\upgrade.log"], timeout=300)
    assert upgraded.returncode == 0, upgraded.stdout + upgraded.stderr
    assert installed_versions(wine) == ["1.0.101"]
    # Stopped for the upgrade, then running again: a new process on the same data directory.
    try:
        harness.wait_until(lambda: agent_pids(wine) and old_pid not in agent_pids(wine), timeout=30)
    except AssertionError:
        raise AssertionError(f"agent processes {agent_pids(wine)} (before: {old_pid}); events {wine.events()}; "
                             + open(wine.path("upgrade.log"), errors="replace").read()[-3000:])
    harness.wait_until(lambda: len(re.findall(r" Running on device 00:1A:2B:3C:4D:5E$", setup.log(), re.M)) == 2,
                       timeout=30)
    events = wine.events()
    assert events.count(SERVICE + " stopped.") == 1 and events[-1] == SERVICE + " started.", events
    assert data_directories(wine) == [setup.data_dir]
    with open(os.path.join(setup.data_dir, "fenlo.conf")) as f:
        assert f.read() == settings
    key = f"HKLM\\System\\CurrentControlSet\\Services\\{SERVICE}"
    assert re.search(r"Start\s+REG_DWORD\s+0x2$", wine.run(["reg", "query", key]).stdout, re.M)

    refused = wine.run(["msiexec", "/i", setup.msis[99], "/qn", "/l*", "C:\\downgrade.log"], timeout=300)
    assert refused.returncode != 0, refused.stdout + refused.stderr
    # Refused by the launch condition; Wine's log leaves out the message that Windows shows.
    with open(wine.path("downgrade.log"), errors="replace") as f:
        assert re.search(r"^Property\(S\): WIX_DOWNGRADE_DETECTED = \{", f.read(), re.M)
    assert installed_versions(wine) == ["1.0.101"]
    assert agent_pids(wine)
