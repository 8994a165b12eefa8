#!/usr/bin/python3
"""The platform's side of the agent's command channel, for tests and for trying the agent: send a
command, a device configuration or a logging configuration to an agent over the command broker,
and show what agents publish there (connection events, acknowledgements, status, dumps).

It connects as the platform user of the broker that the platform simulator configures; see
README.md beside this file.
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import secrets
import subprocess
import sys
import threading
import time

import paho.mqtt.client as mqtt

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Where scripts/run keeps the simulator's state, wherever this tool is run from.
DEFAULT_STATE_DIR = os.path.join(os.environ.get("FENLO_RUN_DIR") or os.path.join(ROOT, "run"), "platformsim")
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


def fail(text):
    """Ends the tool with one line for the person who ran it."""
    raise SystemExit("platformcmd: " + text)


def load_connection(state_dir, name="platform.json"):
    path = os.path.join(state_dir, "broker", name)
    try:
        with open(path) as f:
            conn = json.load(f)
        with open(conn["passwordFile"]) as f:
            conn["password"] = f.read().strip()
    except FileNotFoundError:
        fail("no broker data in %s: start scripts/run first, or name the simulator's state with "
             "--state-dir" % os.path.dirname(path))
    except (OSError, ValueError, KeyError) as error:
        fail("cannot read the broker data %s: %s" % (path, error))
    return conn


def connect(conn, client_id, on_message=None, subscribe=None, announce=False, clean=True):
    """A connected client with its network loop running; `subscribe` topics are (re)subscribed on every
    connect, so a watcher survives a broker restart. With `clean` False the broker keeps the session
    and queues what arrives while the watcher is away."""
    ready = threading.Event()
    client = mqtt.Client(client_id=client_id, clean_session=clean, protocol=mqtt.MQTTv311)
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
    try:
        client.connect(conn["host"], int(conn["port"]), keepalive=30)
    except OSError as error:
        fail("cannot connect to the broker at %s:%s: %s (is scripts/run running?)"
             % (conn["host"], conn["port"], error.strerror or error))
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


def local_time(milliseconds):
    when = datetime.datetime.fromtimestamp(milliseconds / 1000.0)
    return when.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (milliseconds % 1000)


def point_values(point):
    """(tag ID, value) of a point: the tags in ascending order take the values of the type arrays. With
    values of several types the types' order in the message is not the tags' order, so then each tag
    is shown with its type's values."""
    tags = point.get("tags", [])
    arrays = [(name, values) for name, values in point.items() if name not in ("tags", "time")]
    if len(arrays) == 1 and len(arrays[0][1]) == len(tags):
        return ["%s=%s" % (tag, json.dumps(value)) for tag, value in zip(tags, arrays[0][1])]
    return ["tags %s" % json.dumps(tags)] + ["%s %s" % (name, json.dumps(values)) for name, values in arrays]


KINDS = {"rt": "real-time", "ht": "historical", "al": "alarm"}


def readable(topic, payload):
    """The lines a person reads for one logging-broker message: local time, device, tag=value."""
    parts = topic.split("/")
    text = payload.decode("utf-8", "replace")
    if len(parts) >= 5 and parts[2] == "data":
        kind, device = KINDS.get(parts[3], parts[3]), "/".join(parts[4:])
        try:
            message = json.loads(text)
        except ValueError:
            return ["%s %s %s %s" % (local_time(int(time.time() * 1000)), device, kind, text)]
        lines = []
        for point in message.get("points", []):
            lines.append(" ".join([local_time(point.get("time", 0)), device, kind] + point_values(point)))
        for alarm in message.get("alarms", []):
            lines.append(" ".join(str(x) for x in [local_time(alarm.get("time", 0)), device, "alarm",
                                                      alarm.get("alarm"), alarm.get("type"),
                                                      alarm.get("occurrence", "")]).rstrip())
        return lines
    return ["%s %s %s" % (local_time(int(time.time() * 1000)), "/".join(parts[2:]) or topic, text)]


def logging_watch(conn, agent, realtime, raw=False, session=None):
    """One line per point or alarm (local time, device, tag=value); with `raw` the topic and the
    message's compact JSON instead."""
    def on_message(c, userdata, message):
        if raw:
            print("%s %s" % (message.topic, message.payload.decode("utf-8", "replace")), flush=True)
        else:
            for line in readable(message.topic, message.payload):
                print(line, flush=True)

    client = connect(conn, session or "platformcmd-logging-" + secrets.token_hex(4), on_message,
                     ["lodrin/%s/#" % agent], announce=True, clean=session is None)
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

    lc = sub.add_parser("logging-config", help="send a logging configuration, checked first with the agent's "
                        "own rules; or only check it (--check FILE)")
    lc.add_argument("agent", nargs="?")
    lc.add_argument("file", nargs="?", help="configuration JSON file, - for standard input; empty clears")
    lc.add_argument("--check", metavar="FILE", help="only check FILE with the agent's rules, send nothing")
    lc.add_argument("--force", action="store_true", help="send even what the checks refuse (tests)")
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
                        "point or alarm: local time, device, tag=value")
    lw.add_argument("--raw", action="store_true", help="one line per message instead: topic, JSON payload")
    lw.add_argument("agent", nargs="?", default="+", help="public ID (default: every agent)")
    lw.add_argument("--realtime", action="store_true",
                    help='ask the agents for real-time data: "RT" on their meta real-time topic every 10 s')
    lw.add_argument("--session", metavar="CLIENT_ID", help="keep a session under this client ID, so that a "
                    "broker with persistence queues messages across a restart of the broker or the watcher")
    return p.parse_args(argv)


def read_input(path):
    if path == "-":
        return sys.stdin.buffer.read()
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as error:
        fail("cannot read %s: %s" % (path, error.strerror or error))


def checker():
    build = os.environ.get("FENLO_BUILD_DIR") or os.path.join(ROOT, "build")
    path = os.path.join(build, "lodrin", "lodrin-configcheck")
    return path if os.access(path, os.X_OK) else None


def check_config(name, config):
    """The agent's verdict on a configuration: (accepted, lines); None when the checker is not built."""
    tool = checker()
    if tool is None:
        return None
    done = subprocess.run([tool, "-"], input=config, capture_output=True)
    lines = [line.replace("-: ", name + ": ", 1) for line in done.stdout.decode("utf-8", "replace").splitlines()]
    return done.returncode == 0, lines


def json_problem(name, config):
    try:
        json.loads(config.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        return "%s is not valid JSON: %s" % (name, error)
    return None


def check_only(path):
    config = read_input(path).strip()
    problem = json_problem(path, config)
    if problem:
        print(problem)
        return 1
    verdict = check_config(path, config)
    if verdict is None:
        fail("the configuration checker is not built: cmake --build build --target lodrin-configcheck")
    for line in verdict[1]:
        print(line)
    return 0 if verdict[0] else 1


def main(argv=None):
    args = parse_args(argv)
    if args.action == "logging-config" and args.check:
        return check_only(args.check)
    if args.action == "logging-config" and (args.agent is None or args.file is None):
        fail("logging-config needs the agent's public ID and a FILE (or --check FILE)")
    conn = load_connection(args.state_dir)
    if args.action == "watch":
        return watch(conn, args.agent)
    if args.action == "logging-watch":
        return logging_watch(load_connection(args.state_dir, "logging.json"), args.agent, args.realtime,
                             args.raw, args.session)
    if args.action == "command":
        reference = args.reference or "ref-" + secrets.token_hex(6)
        payload = command_payload(reference, args.component, args.command, args.data)
        return publish(conn, args.agent, "/execute-command", payload,
                       wait_ack=None if args.no_wait else reference, timeout=args.timeout)
    if args.action == "config":
        return publish(conn, args.agent, "/execute-config", read_input(args.file))
    if args.action == "logging-config":
        config = read_input(args.file).strip()
        if config and not args.force:
            problem = json_problem(args.file, config)
            if problem:
                fail(problem)
            verdict = check_config(args.file, config)
            if verdict is not None and not verdict[0]:
                for line in verdict[1][:-1]:
                    sys.stderr.write(line + "\n")
                fail("%s not sent: the agent would refuse parts of it (--force sends it anyway)" % args.file)
        digest = args.hash if args.hash is not None else (logging_config_hash(config, args.salt) if config else "")
        return publish(conn, args.agent, "/execute-logging-config", digest.encode() + b"," + config)
    return publish(conn, args.agent, args.suffix, args.payload.encode("utf-8"), qos=args.qos)


if __name__ == "__main__":
    sys.exit(main())
