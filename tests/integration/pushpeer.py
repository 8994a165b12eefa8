"""A stand-in for the agent's push interface: greets one pull application, selects its device, answers
INFO with a device description and collects the values it pushes."""

import json
import os
import queue
import socket
import subprocess
import threading
import time

import harness


class PushPeer:
    def __init__(self, device_id, key, description):
        self.device_id = device_id
        self.key = key
        self.description = description
        self.values = []  # (monotonic time, id, value text)
        self.received = queue.Queue()  # every line but values
        self.info_requests = 0
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._conn = None
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            self._conn, _ = self._listener.accept()
        except OSError:
            return
        self.send("HELO 1.0.4")
        rest = b""
        while True:
            try:
                data = self._conn.recv(65536)
            except OSError:
                return
            if not data:
                return
            rest += data
            *lines, rest = rest.replace(b"\r", b"\n").split(b"\n")
            for line in filter(None, lines):
                self._handle(line.decode())

    def _handle(self, line):
        if line[:1].isdigit() and "=" in line:
            variable, value = line.split("=", 1)
            with self._lock:
                self.values.append((time.monotonic(), int(variable), value))
            return
        self.received.put(line)
        if line.startswith("DEVC "):
            _, device, key = line.split(" ", 2)
            if device != self.device_id:
                self.send("EROR Invalid argument: deviceip not found")
            elif key != self.key:
                self.send("EROR Invalid argument: devicekey does not match")
            else:
                self.send("DEVC OK")
        elif line == "INFO":
            self.info_requests += 1
            self.send("INFO " + json.dumps(self.description, separators=(",", ":")))

    def send(self, line):
        self._conn.sendall(line.encode() + b"\n")

    def change_description(self, description):
        """Replaces the description and tells the pull application, as a new configuration does."""
        self.description = description
        self.send("IFCH")

    def values_since(self, since):
        with self._lock:
            return [(t, variable, value) for t, variable, value in self.values if t >= since]

    def wait_for(self, condition, timeout=10, since=0.0):
        """Waits until condition(latest value per ID, pushed at or after `since`) holds; returns that map."""
        deadline = time.monotonic() + timeout
        while True:
            latest = {variable: value for _, variable, value in self.values_since(since)}
            if condition(latest):
                return latest
            if time.monotonic() > deadline:
                raise AssertionError(f"values never matched; last {latest}")
            time.sleep(0.02)

    def close(self):
        if self._conn:
            try:
                self._conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self._conn.close()
        self._listener.close()


class ModbusServer:
    """The Modbus peer in its own process, so it can be stopped and restarted on the same port."""

    def __init__(self, contents, port=0):
        self.contents = contents
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "modbusserver.py"), str(port),
             json.dumps(contents)], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            self.process.kill()
            raise RuntimeError("Modbus server did not start")
        self.port = int(line.split()[1])

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class PullApp:
    def __init__(self, push, device_id, key, log_level=7, retry="50:200"):
        self.stderr = open(os.devnull, "w") if log_level < 0 else None
        self.process = subprocess.Popen(
            [harness.binary("pullapp-modbus"), "pullapp-modbus", f"--device-id={device_id}",
             f"--device-key={key}", "--steward-host=127.0.0.1", f"--steward-port={push.port}",
             f"--log-level={max(log_level, 0)}", f"--retry-ms={retry}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.output.append(line.rstrip("\n"))

    def wait(self, timeout=10):
        code = self.process.wait(timeout)
        self._reader.join(5)
        return code

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._reader.join(5)
