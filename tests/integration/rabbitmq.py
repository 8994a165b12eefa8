"""RabbitMQ with its MQTT plugin as the agent's brokers: a node of its own (name, cookie, database, logs
and configuration in a temporary folder, never the system's service) inside a namespace, with TLS
listeners for the command channel (8883) and the logging connection (8884) and password accounts
loaded from a definitions file."""

import base64
import hashlib
import json
import os
import signal
import subprocess

import harness

SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"


def password_hash(password):
    """RabbitMQ's SHA-256 password hash: Base64 of a 4-byte salt and SHA-256(salt + password)."""
    salt = os.urandom(4)
    return base64.b64encode(salt + hashlib.sha256(salt + password.encode("utf-8")).digest()).decode()


class RabbitMq(harness.Process):
    """`users`: name -> password, each with every right on the default virtual host."""

    def __init__(self, netns, base_dir, cert_file, key_file, users, ports=(8883, 8884)):
        os.makedirs(base_dir, mode=0o700, exist_ok=True)
        self.netns = netns
        self.ports = ports
        definitions = {
            "vhosts": [{"name": "/"}],
            "users": [{"name": name, "password_hash": password_hash(password),
                       "hashing_algorithm": "rabbit_password_hashing_sha256", "tags": []}
                      for name, password in users.items()],
            "permissions": [{"user": name, "vhost": "/", "configure": ".*", "write": ".*", "read": ".*"}
                            for name in users],
        }
        with open(os.path.join(base_dir, "definitions.json"), "w") as out:
            json.dump(definitions, out)
        conf = ["listeners.tcp = none", "mqtt.listeners.tcp = none", "mqtt.allow_anonymous = false",
                "load_definitions = " + os.path.join(base_dir, "definitions.json"),
                "ssl_options.certfile = " + cert_file, "ssl_options.keyfile = " + key_file,
                "ssl_options.verify = verify_none", "ssl_options.fail_if_no_peer_cert = false",
                "log.console = true", "log.console.level = info", "log.file = false"]
        conf += ["mqtt.listeners.ssl.%s = %d" % (name, port) for name, port in zip(("command", "logging"), ports)]
        with open(os.path.join(base_dir, "rabbitmq.conf"), "w") as out:
            out.write("\n".join(conf) + "\n")
        with open(os.path.join(base_dir, "enabled_plugins"), "w") as out:
            out.write("[rabbitmq_mqtt].\n")
        open(os.path.join(base_dir, "rabbitmq-env.conf"), "w").close()
        self.env = dict(os.environ, HOME=base_dir, RABBITMQ_NODENAME="fenlo@localhost",
                        RABBITMQ_CONFIG_FILE=os.path.join(base_dir, "rabbitmq.conf"),
                        RABBITMQ_CONF_ENV_FILE=os.path.join(base_dir, "rabbitmq-env.conf"),
                        RABBITMQ_ADVANCED_CONFIG_FILE=os.path.join(base_dir, "advanced.config"),
                        RABBITMQ_ENABLED_PLUGINS_FILE=os.path.join(base_dir, "enabled_plugins"),
                        RABBITMQ_MNESIA_BASE=os.path.join(base_dir, "mnesia"),
                        RABBITMQ_LOG_BASE=os.path.join(base_dir, "log"),
                        RABBITMQ_PID_FILE=os.path.join(base_dir, "rabbitmq.pid"))
        self._start()

    def _start(self, timeout=90.0):
        super().__init__(self.netns.popen([SERVER], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                          env=self.env, start_new_session=True))
        self.wait_for_line(r"Server startup complete", timeout)
        for port in self.ports:
            self.netns.connect(port, timeout=timeout).close()

    def restart(self):
        self.stop(timeout=60)
        self._start()

    def close(self):
        self.stop(timeout=60)
        # The node started the namespace's port mapper (epmd); it would outlive the test.
        pids = subprocess.run(["ip", "netns", "pids", self.netns.name], capture_output=True, text=True).stdout
        for pid in pids.split():
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if f.read().strip() == "epmd":
                        os.kill(int(pid), signal.SIGTERM)
            except OSError:
                pass
