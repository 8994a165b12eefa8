"""The far side of the agent's VPN tunnel: a second network namespace joined to the agent's by a
veth pair, with a real OpenVPN server (trusting the platform simulator's VPN test CA), a stunnel
server in front of it and the proxies the agent may have to go through.

Addresses (only inside the test's own namespaces): the agent's end 10.77.0.1, the server's end
10.77.0.2; the tunnel gives the server 10.8.0.1 and the agent 10.8.0.2.
"""

import os
import subprocess
import time

import harness

AGENT_ADDRESS = "10.77.0.1"
SERVER_ADDRESS = "10.77.0.2"
TUNNEL_SERVER = "10.8.0.1"
VPN_PORT = 1194
STUNNEL_PORT = 443
HTTP_PROXY_PORT = 8888
SOCKS_PROXY_PORT = 1080
PROXY_USER = "fenlo"
PROXY_PASSWORD = "pr0xy-vpn-s3cret"


class ServerSide:
    """The server namespace and its link to the agent's namespace."""

    def __init__(self, agent_ns, workdir):
        self.agent_ns = agent_ns
        self.ns = harness.NetNs(mac=None)
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        os.chmod(workdir, 0o755)
        self.processes = []
        # Made inside the agent's namespace, so the names never meet other tests' links.
        agent_ns.exec(["ip", "link", "add", "vpnc", "address", harness.DEVICE_MAC, "type", "veth",
                       "peer", "name", "vpns", "netns", self.ns.name])
        agent_ns.exec(["ip", "addr", "add", AGENT_ADDRESS + "/24", "dev", "vpnc"])
        agent_ns.exec(["ip", "link", "set", "vpnc", "up"])
        self.ns.exec(["ip", "addr", "add", SERVER_ADDRESS + "/24", "dev", "vpns"])
        self.ns.exec(["ip", "link", "set", "vpns", "up"])

    def _start(self, ns, argv, ready, timeout=15.0):
        process = harness.Process(ns.popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
        self.processes.append(process)
        if ready:
            process.wait_for_line(ready, timeout)
        return process

    def openvpn_server(self, vpn_dir, proto="udp", local=None):
        """OpenVPN in server mode on VPN_PORT with the simulator's VPN CA and server certificate."""
        config = os.path.join(self.workdir, f"server-{proto}.conf")
        lines = [
            "dev tun", f"proto {'udp' if proto == 'udp' else 'tcp-server'}", f"port {VPN_PORT}",
            "server 10.8.0.0 255.255.255.0", "topology subnet", "keepalive 1 4",
            f"ca {vpn_dir}/ca.crt", f"cert {vpn_dir}/server.crt", f"key {vpn_dir}/server.key", "dh none",
            "verb 3",
        ]
        if local:
            lines.append(f"local {local}")
        with open(config, "w") as out:
            out.write("\n".join(lines) + "\n")
        return self._start(self.ns, ["openvpn", "--config", config], r"Initialization Sequence Completed")

    def stunnel_server(self, vpn_dir):
        """TLS on SERVER_ADDRESS:STUNNEL_PORT in front of the OpenVPN server's TCP port."""
        config = os.path.join(self.workdir, "stunnel-server.conf")
        with open(config, "w") as out:
            out.write(f"foreground = yes\npid =\n[vpn]\naccept = {SERVER_ADDRESS}:{STUNNEL_PORT}\n"
                      f"connect = 127.0.0.1:{VPN_PORT}\ncert = {vpn_dir}/server.crt\nkey = {vpn_dir}/server.key\n")
        return self._start(self.ns, ["stunnel4", config], r"Configuration successful")

    def http_proxy(self):
        """tinyproxy with basic authentication in the agent's namespace, on 127.0.0.1."""
        config = os.path.join(self.workdir, "tinyproxy.conf")
        with open(config, "w") as out:
            out.write(f"Port {HTTP_PROXY_PORT}\nListen 127.0.0.1\nTimeout 600\n"
                      f"BasicAuth {PROXY_USER} {PROXY_PASSWORD}\nLogLevel Info\nMaxClients 20\n")
        return self._start(self.agent_ns, ["tinyproxy", "-d", "-c", config], r"listening on fd")

    def socks_proxy(self):
        """microsocks with user and password in the agent's namespace, on 127.0.0.1."""
        process = self._start(self.agent_ns, ["microsocks", "-i", "127.0.0.1", "-p", str(SOCKS_PROXY_PORT),
                                              "-u", PROXY_USER, "-P", PROXY_PASSWORD], None)
        self.agent_ns.connect(SOCKS_PROXY_PORT).close()
        return process

    def carries_traffic(self, timeout=10.0):
        """True when a TCP connection from the agent's namespace to the server's end of the tunnel
        delivers its bytes."""
        listener = self.ns.listen(0, host=TUNNEL_SERVER)
        try:
            listener.settimeout(timeout)
            client = self.agent_ns.connect(listener.getsockname()[1], host=TUNNEL_SERVER, timeout=timeout)
            with client:
                client.sendall(b"through the tunnel")
                peer, _ = listener.accept()
                with peer:
                    peer.settimeout(timeout)
                    return peer.recv(100) == b"through the tunnel"
        except OSError:
            return False
        finally:
            listener.close()

    def close(self):
        for process in reversed(self.processes):
            process.stop(timeout=5)
        self.ns.delete()


def children_named(name, parent_pid=None):
    """PIDs of processes whose program is `name`, optionally only children of `parent_pid`."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if comm == name and (parent_pid is None or ppid == parent_pid):
            pids.append(int(entry))
    return pids


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode(errors="replace").split("\0")
    except OSError:
        return []
