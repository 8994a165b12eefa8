"""Runs the real binaries in private network namespaces, so that the agent's fixed ports never
collide with each other or with the machine, and gives tests sockets and processes inside them."""

import ctypes
import os
import queue
import re
import secrets
import signal
import socket
import subprocess
import threading
import time

CLONE_NEWNET = 0x40000000
DEVICE_MAC = "00:1a:2b:3c:4d:5e"
DEVICE_ID = DEVICE_MAC.upper()

_libc = ctypes.CDLL(None, use_errno=True)


def build_dir():
    return os.environ.get("FENLO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))


def binary(name):
    """Path of a built program: fenlo, fenloctl, a pull application or a test tool."""
    for sub in ("src", "cli", "tools", "pullapps/modbus", ""):
        path = os.path.abspath(os.path.join(build_dir(), sub, name))
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise FileNotFoundError(f"{name} not built under {build_dir()}")


class NetNs:
    """A named network namespace with loopback up and, optionally, a veth pair whose ends both
    carry `mac` (so the first adapter has that address whichever end the kernel lists first)."""

    def __init__(self, mac=DEVICE_MAC):
        self.name = "fenlo-" + secrets.token_hex(4)
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.path = f"/var/run/netns/{self.name}"
        self.exec(["ip", "link", "set", "lo", "up"])
        if mac:
            self.exec(["ip", "link", "add", "veth0", "address", mac, "type", "veth",
                       "peer", "name", "veth1", "address", mac])

    def exec(self, argv, **kwargs):
        return subprocess.run(["ip", "netns", "exec", self.name] + list(argv), check=True,
                              capture_output=True, text=True, **kwargs)

    def popen(self, argv, **kwargs):
        return subprocess.Popen(["ip", "netns", "exec", self.name] + list(argv), **kwargs)

    def run(self, argv, **kwargs):
        return subprocess.run(["ip", "netns", "exec", self.name] + list(argv), **kwargs)

    def _inside(self, make):
        """Runs `make` on a thread that has entered the namespace; sockets it creates stay there."""
        result = {}

        def body():
            fd = os.open(self.path, os.O_RDONLY)
            try:
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns failed")
                result["value"] = make()
            except BaseException as error:  # handed to the calling thread
                result["error"] = error
            finally:
                os.close(fd)

        thread = threading.Thread(target=body)
        thread.start()
        thread.join()
        if "error" in result:
            raise result["error"]
        return result["value"]

    def connect(self, port, host="127.0.0.1", timeout=10.0):
        """A TCP connection inside the namespace, retried until the server listens."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self._inside(lambda: socket.create_connection((host, port), timeout=5))
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def listen(self, port=0, host="127.0.0.1"):
        def make():
            server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            server.bind((host, port))
            server.listen(16)
            return server
        return self._inside(make)

    def delete(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)


class Process:
    """A child whose output lines are collected as they come, for waiting on exact texts."""

    def __init__(self, popen):
        self.popen = popen
        self.lines = []
        self._new = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.popen.stdout:
            with self._new:
                self.lines.append(raw.rstrip("\n"))
                self._new.notify_all()
        with self._new:
            self._new.notify_all()

    def wait_for_line(self, pattern, timeout=15.0):
        """The first collected line matching the regular expression `pattern`."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._new:
            while True:
                for line in self.lines:
                    if regex.search(line):
                        return line
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self.popen.poll() is not None and not self._reader.is_alive()):
                    raise AssertionError(f"no line matching {pattern!r} in:\n" + "\n".join(self.lines))
                self._new.wait(min(remaining, 0.2))

    def has_line(self, pattern):
        regex = re.compile(pattern)
        with self._new:
            return any(regex.search(line) for line in self.lines)

    def output(self):
        with self._new:
            return "\n".join(self.lines)

    def stop(self, sig=signal.SIGTERM, timeout=20.0):
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
        try:
            rc = self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            rc = self.popen.wait()
        self._reader.join(5)
        return rc


class Agent(Process):
    """`fenlo --daemon --log-stdout` in a namespace, with its own data directory."""

    def __init__(self, netns, data_dir, config=None, args=(), env=None, prefix=(), program=None):
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
        self.data_dir = data_dir
        if config is not None:
            with open(os.path.join(data_dir, "fenlo.conf"), "w") as out:
                for key, value in config.items():
                    for item in value if isinstance(value, (list, tuple)) else [value]:
                        out.write(f"{key}={item}\n")
        environment = dict(os.environ, FENLO_DATA_DIR=data_dir)
        environment.update(env or {})
        # `prefix`: a command that runs the agent, such as prlimit; `program`: another build's agent.
        argv = list(prefix) + [program or binary("fenlo"), "--daemon", "--log-stdout"] + list(args)
        super().__init__(netns.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env=environment))
        self.netns = netns

    def wait_started(self, timeout=15.0):
        self.wait_for_line(r"\[  info\] +\w+ Running on device ", timeout)
        return self


def wait_until(predicate, timeout=15.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(interval)
