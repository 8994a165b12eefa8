"""Clients of the agent's TCP command interface: a line reader for reply and event lines, and
fenloctl started inside the agent's namespace with its raw output collected."""

import re
import socket
import subprocess
import threading
import time

import harness

PORT = 9240
GREETING_HINT = "103 Type HELP for help"
VERSION_LINE = re.compile(r"^101 .+ \(libfenlo/0\.8\.0; OpenSSL/[0-9.]+(; OpenVPN/[^;]+)?(; stunnel/[^;]+)?"
                          r"; liblodrin/0\.4\.0\)$")
# A command whose one reply line marks the end of the replies to the lines sent before it.
MARKER = "HELP EXIT"
MARKER_REPLY = "103 Closes the connection to the server"

HELP_LINES = [
    "103 Syntax: [command] [arg1] [arg2] ...",
    '103 Arguments are space-separated, can be quoted with ".',
    "103 Available management interface commands:",
    "104 HELP CMD PASS STAT EXIT",
    "103 Type HELP [command] to get more information.",
    "103 List of installed components:",
    "105 apiclient logging_steward openvpn",
    "103 Type HELP COMPONENT [component] to get more information.",
]


class Console:
    """One connection to the command interface. Lines are returned without their CR LF; a line
    that does not end with CR LF fails the test."""

    def __init__(self, netns, port=PORT, timeout=10.0, receive_buffer=None):
        self.sock = netns.connect(port)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.pending = b""
        self.closed = False

    def _fill(self):
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
        self.pending += data
        return bool(data)

    def read_line(self):
        while b"\r\n" not in self.pending:
            if not self._fill():
                raise AssertionError(f"connection closed with {self.pending!r} pending")
        line, self.pending = self.pending.split(b"\r\n", 1)
        return line.decode("utf-8")

    def read_lines(self, count):
        return [self.read_line() for _ in range(count)]

    def greeting(self):
        return self.read_lines(2)

    def send(self, text):
        self.sock.sendall(text.encode("utf-8"))

    def send_line(self, line):
        self.send(line + "\n")

    def replies(self, line):
        """The lines answering `line`: everything before the reply to a marker sent after it."""
        self.send(line + "\n" + MARKER + "\n")
        lines = []
        while True:
            reply = self.read_line()
            if reply == MARKER_REPLY:
                return lines
            lines.append(reply)

    def read_to_end(self):
        """Every byte up to the agent's closing of the connection."""
        while self._fill():
            pass
        data, self.pending = self.pending, b""
        return data

    def close(self):
        self.sock.close()


class Fenloctl:
    """fenloctl in a namespace, its standard output collected as raw bytes."""

    def __init__(self, netns, args, stdin=subprocess.PIPE):
        self.popen = netns.popen([harness.binary("fenloctl")] + list(args), stdin=stdin,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = b""
        self._new = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            data = self.popen.stdout.read1(65536)
            with self._new:
                self.out += data
                self._new.notify_all()
            if not data:
                return

    def wait_for(self, text, timeout=15.0):
        """Waits until the output contains `text` (bytes) and returns all output so far."""
        deadline = time.monotonic() + timeout
        with self._new:
            while text not in self.out:
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not self._reader.is_alive():
                    raise AssertionError(f"no {text!r} in output {self.out!r}")
                self._new.wait(min(remaining, 0.2))
            return self.out

    def type_line(self, line):
        self.popen.stdin.write((line + "\n").encode("utf-8"))
        self.popen.stdin.flush()

    def end_input(self, timeout=15.0):
        """Closes standard input; returns exit code, all output and the error output."""
        self.popen.stdin.close()
        rc = self.popen.wait(timeout)
        self._reader.join(5)
        err = self.popen.stderr.read().decode("utf-8")
        return rc, self.out, err

    def kill(self):
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()
