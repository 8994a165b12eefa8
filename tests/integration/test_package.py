"""The Debian package: what it installs, where the unit looks for the agent, and an agent started
from the package's files alone."""

import os
import re
import shutil
import stat
import subprocess

import pytest

import harness
from conftest import run

ROOT_DIR = os.path.join(os.path.dirname(__file__), "..", "..")
UNIT = "lib/systemd/system/fenlo.service"


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    result = subprocess.run([os.path.join(ROOT_DIR, "scripts", "package"), str(out)], capture_output=True,
                            text=True, timeout=300, env=dict(os.environ, FENLO_BUILD_DIR=harness.build_dir()))
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.fixture(scope="module")
def root(package, tmp_path_factory):
    """The package unpacked into a throw-away root."""
    path = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", package, str(path)], check=True)
    return path


MAN_PAGES = ["./usr/share/man/man8/fenlo.8.gz", "./usr/share/man/man1/fenloctl.1.gz",
             "./usr/share/man/man1/pullapp-modbus.1.gz"]
COMPLETION = "usr/share/bash-completion/completions/fenloctl"


def test_package_declares_its_programs_conffile_and_dependencies(package):
    listing = run(["dpkg-deb", "-c", package]).stdout
    files = {line.split()[-1] for line in listing.splitlines()}
    assert {"./usr/bin/fenlo", "./usr/bin/fenloctl", "./usr/bin/pullapp-modbus", "./etc/fenlo/fenlo.conf",
            "./" + UNIT, "./" + COMPLETION} | set(MAN_PAGES) <= files
    fields = run(["dpkg-deb", "-f", package, "Package", "Depends"]).stdout
    depends = [d.strip().split(" ")[0] for d in fields.split("Depends:", 1)[1].split(",")]
    # libmodbus5 only pullapp-modbus links.
    assert {"openvpn", "stunnel4", "libc6", "libssl3", "libmodbus5", "libjs-jquery-flot"} <= set(depends), depends
    assert run(["dpkg-deb", "-I", package, "conffiles"]).stdout == "/etc/fenlo/fenlo.conf\n"


def test_every_program_has_a_manual_page(root):
    for page, name in zip(MAN_PAGES, ["fenlo", "fenloctl", "pullapp-modbus"]):
        result = run(["man", "--warnings", "-l", "-Tutf8", str(root / page)], env=dict(os.environ, MANWIDTH="80"))
        assert result.returncode == 0 and result.stderr == "", result.stderr
        # Bold and underline come as overstrikes; hyphens as Unicode ones.
        text = re.sub(r".\x08", "", result.stdout).replace("\u2010", "-")
        assert re.search(rf"^NAME\n +{name} +- ", text, re.M), text


def test_bash_completes_fenloctl_options(root):
    script = (f'source /usr/share/bash-completion/bash_completion; source "{root / COMPLETION}"; '
              'COMP_WORDS=(fenloctl --st); COMP_CWORD=1; COMP_LINE="fenloctl --st"; COMP_POINT=${#COMP_LINE}; '
              '_fenloctl fenloctl --st fenloctl; printf "%s\\n" "${COMPREPLY[@]}"')
    result = run(["bash", "-c", script], env=dict(os.environ, PATH=f"{root}/usr/bin:" + os.environ["PATH"]))
    assert result.stdout.split() == ["--status"], result.stdout + result.stderr


def test_the_conffile_is_the_default_configuration(root):
    # What it must name is checked on the source (test_default_conf.py).
    with open(os.path.join(ROOT_DIR, "src", "fenlo.conf")) as f:
        assert (root / "etc/fenlo/fenlo.conf").read_text() == f.read()


@pytest.mark.slow
def test_lintian_finds_no_errors(package):
    result = run(["lintian", "--fail-on", "error", package])
    assert result.returncode == 0, result.stdout + result.stderr
    assert not re.search(r"^E: ", result.stdout, re.M), result.stdout
    assert "no-manual-page" not in result.stdout


def test_packaged_program_runs(root):
    result = run([str(root / "usr/bin/fenlo"), "--version"])
    assert result.returncode == 0, result.stderr
    assert " Fenlo for Linux/1.0.4 (libfenlo/0.8.0; OpenSSL/" in result.stdout


def test_unit_starts_the_packaged_program_and_systemd_accepts_it(root, tmp_path):
    unit = (root / UNIT).read_text()
    assert re.search(r"^ExecStart=/usr/bin/fenlo --daemon --log-stdout --log-level=6$", unit, re.M), unit
    assert re.search(r"^Type=notify$", unit, re.M) and re.search(r"^WatchdogSec=60$", unit, re.M), unit
    # The whole control group goes with the unit: helpers of pull applications included.
    assert re.findall(r"^KillMode=.*$", unit, re.M) == ["KillMode=control-group"], unit
    # verify needs the system's own targets beside the unit; a copy keeps the package root clean.
    system = tmp_path / "system"
    shutil.copytree(root, system, symlinks=True)
    shutil.copytree("/lib/systemd/system", system / "lib/systemd/system", symlinks=True, dirs_exist_ok=True)
    result = run(["systemd-analyze", "verify", f"--root={system}", str(system / UNIT)])
    assert result.returncode == 0, result.stdout + result.stderr
    os.remove(system / "usr/bin/fenlo")
    missing = run(["systemd-analyze", "verify", f"--root={system}", str(system / UNIT)])
    assert "Command /usr/bin/fenlo is not executable" in missing.stderr


def test_unit_is_hardened(root):
    result = run(["systemd-analyze", "security", "--offline=true", "--threshold=50", str(root / UNIT)])
    assert result.returncode == 0, result.stdout
    score = float(re.search(r"Overall exposure level for fenlo\.service: ([0-9.]+)", result.stdout).group(1))
    assert score <= 5.0


def test_packaged_agent_copies_the_default_from_etc_on_first_start(root, netns, tmp_path):
    # The package's /etc in place of the machine's, for this agent only.
    data = tmp_path / "data"
    script = f'mount --bind "{root}/etc" /etc && exec "{root}/usr/bin/fenlo" --daemon --log-stdout'
    agent = harness.Process(netns.popen(["unshare", "--mount", "sh", "-c", script], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True,
                                        env=dict(os.environ, FENLO_DATA_DIR=str(data))))
    try:
        agent.wait_for_line(r"Running on device 00:1A:2B:3C:4D:5E$")
        copied = data / "fenlo.conf"
        assert stat.S_IMODE(copied.stat().st_mode) == 0o600
        assert copied.read_text() == (root / "etc/fenlo/fenlo.conf").read_text()
    finally:
        assert agent.stop() == 0
