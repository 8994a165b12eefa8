#!/usr/bin/python3
"""The platform's side of the agent's command channel, for tests and for trying the agent: send a
command, a device configuration or a logging configuration to an agent over the command broker,
and show what agents publish there (connection events, acknowledgements, status, dumps).

It connects as the platform user of the broker that the platform simulator configures; see
README.md beside this file.
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import sys
import threading
import time

import paho.mqtt.client as mqtt

DEFAULT_STATE_DIR = os.path.join("run", "platformsim")
# The salt of the logging-configuration hash, as agents hold it unless their "hash_salt" says otherwise.
DEFAULT_LOGGING_SALT = "k7Qm2xVw9RtL4pZc"


def logging_config_hash(config, salt=DEFAULT_LOGGING_SALT):
    """The hash a logging configuration travels with: SHA-256, in Base64, of "lodrin-config.", the
    salt, "." and the configuration text."""
    data = b"lodrin-config." + salt.encode("utf-8") + b"." + config
    return base64.b64encode(hashlib.sha256(data).digest()).decode()
CONNECT_SECONDS = 10


def field(text):
    """One length-prefixed field: decimal byte length, ":", the bytes, ";"."""
    data = text.encode("utf-8") if isinstance(text, str) else text
    return str(len(data)).encode() + b":" + data + b";"


def command_payload(reference, component, command, data=""):
    return field(reference) + field(component) + field(command) + field(data)


def load_connection(state_dir, name="platform.json"):
    with open(os.path.join(state_dir, "broker", name)) as f:
        conn = json.load(f)
    with open(conn["passwordFile"]) as f:
        conn["password"] = f.read().strip()
    return conn


def connect(conn, client_id, on_message=None, subscribe=None, announce=False):
    """A connected client with its network loop running; `subscribe` topics are (re)subscribed on every
    connect, so a watcher survives a broker restart."""
    ready = threading.Event()
    client = mqtt.Client(client_id=client_id, clean_session=True, protocol=mqtt.MQTTv311)
    client.username_pw_set(conn["username"], conn["password"])
    client.tls_set(ca_certs=conn["cafile"])
    client.reconnect_delay_set(min_delay=0.2, max_delay=2)

    def on_connect(c, userdata, flags, rc):
        if rc != 0:
            sys.stderr.write("platformcmd: broker refused the connection: %s\n" % mqtt.connack_string(rc))
            return
        if subscribe:
            c.subscribe([(topic, 2) for topic in subscribe])
        else:
            ready.set()

    def on_subscribe(c, userdata, mid, granted):
        ready.set()
        if announce:
            print("platformcmd subscribed to %s" % " ".join(subscribe), flush=True)

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    if on_message:
        client.on_message = on_message
    client.connect(conn["host"], int(conn["port"]), keepalive=30)
    client.loop_start()
    if not ready.wait(CONNECT_SECONDS):
        client.loop_stop()
        raise SystemExit("platformcmd: could not connect to %s:%s" % (conn["host"], conn["port"]))
    return client


def show(message):
    try:
        text = message.payload.decode("utf-8")
    except UnicodeDecodeError:
        text = repr(message.payload)
    print("%s %s" % (message.topic, json.dumps(text)), flush=True)


def watch(conn, agent):
    topic = "/agents/%s/#" % agent
    client = connect(conn, "platformcmd-watch-" + secrets.token_hex(4), lambda c, u, m: show(m), [topic], announce=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        client.disconnect()
        client.loop_stop()
    return 0


def logging_watch(conn, agent, realtime):
    """Lines of "topic payload"; the agent's messages are one line of compact JSON each."""
    def on_message(c, userdata, message):
        print("%s %s" % (message.topic, message.payload.decode("utf-8", "replace")), flush=True)

    client = connect(conn, "platformcmd-logging-" + secrets.token_hex(4), on_message, ["lodrin/%s/#" % agent],
                     announce=True)
    try:
        while True:
            if realtime and agent != "+":
                client.publish("lodrin/%s/meta/rt" % agent, b"RT", qos=0)
            time.sleep(10 if realtime else 3600)
    except KeyboardInterrupt:
        pass
    finally:
        client.disconnect()
        client.loop_stop()
    return 0


def publish(conn, agent, suffix, payload, qos=2, wait_ack=None, timeout=10.0):
    """Publishes; with `wait_ack` (a reference) waits for that acknowledgement and prints it."""
    acked = threading.Event()
    started = []

    def on_message(c, userdata, message):
        if message.payload.decode("utf-8", "replace") == wait_ack:
            print("acknowledged %s in %.1f ms" % (wait_ack, (time.monotonic() - started[0]) * 1000), flush=True)
            acked.set()

    subscribe = ["/agents/%s/acknowledge-command" % agent] if wait_ack is not None else None
    client = connect(conn, "platformcmd-" + secrets.token_hex(4), on_message, subscribe)
    try:
        started.append(time.monotonic())
        client.publish("/agents/%s%s" % (agent, suffix), payload, qos=qos).wait_for_publish()
        if wait_ack is None:
            return 0
        if not acked.wait(timeout):
            sys.stderr.write("platformcmd: no acknowledgement of %s within %.0f s\n" % (wait_ack, timeout))
            return 1
        return 0
    finally:
        client.disconnect()
        client.loop_stop()


def parse_args(argv):
    p = argparse.ArgumentParser(prog="platformcmd", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--state-dir", default=DEFAULT_STATE_DIR,
                   help="the platform simulator's state directory (default %(default)s)")
    p.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for an acknowledgement")
    sub = p.add_subparsers(dest="action", required=True)

    c = sub.add_parser("command", help="run a command of an agent component and wait for its acknowledgement")
    c.add_argument("agent", help="the agent's public ID")
    c.add_argument("component", help='component name, e.g. __commandclient__ or apiclient')
    c.add_argument("command", help='command text, e.g. "keepalive 120"')
    c.add_argument("--data", default="", help="data handed to the command")
    c.add_argument("--reference", help="reference to acknowledge (default: random)")
    c.add_argument("--no-wait", action="store_true", help="do not wait for the acknowledgement")

    f = sub.add_parser("config", help="send a device configuration (the agent's component \"config\")")
    f.add_argument("agent")
    f.add_argument("file", help="configuration file, - for standard input")

    lc = sub.add_parser("logging-config", help="send a logging configuration")
    lc.add_argument("agent")
    lc.add_argument("file", help="configuration JSON file, - for standard input; empty clears")
    lc.add_argument("--hash", help="send this hash instead of the one computed with --salt (tests)")
    lc.add_argument("--salt", default=DEFAULT_LOGGING_SALT, help="the agents' hash salt (default: the built-in one)")

    r = sub.add_parser("raw", help="publish a payload as given on one of the agent's topics (tests)")
    r.add_argument("agent")
    r.add_argument("suffix", help='topic after /agents/<ID>, e.g. /execute-command')
    r.add_argument("payload", help="the payload text; may be empty")
    r.add_argument("--qos", type=int, default=2, choices=(0, 1, 2))

    w = sub.add_parser("watch", help="print what agents publish, one line per message: topic, JSON text")
    w.add_argument("agent", nargs="?", default="+", help="public ID (default: every agent)")

    lw = sub.add_parser("logging-watch", help="print what agents send to the logging broker, one line per "
                        "message: topic, payload")
    lw.add_argument("agent", nargs="?", default="+", help="public ID (default: every agent)")
    lw.add_argument("--realtime", action="store_true",
                    help='ask the agents for real-time data: "RT" on their meta real-time topic every 10 s')
    return p.parse_args(argv)


def read_input(path):
    if path == "-":
        return sys.stdin.buffer.read()
    with open(path, "rb") as f:
        return f.read()


def main(argv=None):
    args = parse_args(argv)
    conn = load_connection(args.state_dir)
    if args.action == "watch":
        return watch(conn, args.agent)
    if args.action == "logging-watch":
        return logging_watch(load_connection(args.state_dir, "logging.json"), args.agent, args.realtime)
    if args.action == "command":
        reference = args.reference or "ref-" + secrets.token_hex(6)
        payload = command_payload(reference, args.component, args.command, args.data)
        return publish(conn, args.agent, "/execute-command", payload,
                       wait_ack=None if args.no_wait else reference, timeout=args.timeout)
    if args.action == "config":
        return publish(conn, args.agent, "/execute-config", read_input(args.file))
    if args.action == "logging-config":
        config = read_input(args.file).strip()
        digest = args.hash if args.hash is not None else (logging_config_hash(config, args.salt) if config else "")
        return publish(conn, args.agent, "/execute-logging-config", digest.encode() + b"," + config)
    return publish(conn, args.agent, args.suffix, args.payload.encode("utf-8"), qos=args.qos)


if __name__ == "__main__":
    sys.exit(main())
