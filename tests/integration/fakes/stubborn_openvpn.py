#!/usr/bin/python3
"""Stands in for an OpenVPN that never connects and ignores SIGTERM: it prints a start line, serves
the management interface given on its command line (password, greeting, replies) and stays until
it is killed. Lets a test see the agent's grace period end in a forced termination."""

import signal
import socket
import sys

signal.signal(signal.SIGTERM, signal.SIG_IGN)
args = sys.argv[1:]
at = args.index("--management")
host, port = args[at + 1], int(args[at + 2])
print("2026-01-01 00:00:00 OpenVPN 2.6.14 x86_64-pc-linux-gnu [stubborn test double]", flush=True)
server = socket.create_server((host, port))
conn, _ = server.accept()
stream = conn.makefile("rwb", buffering=0)
conn.sendall(b"ENTER PASSWORD:")
stream.readline()
conn.sendall(b"SUCCESS: password is correct\r\n>INFO:OpenVPN Management Interface Version 5 -- type 'help'\r\n")
for line in stream:
    print("MANAGEMENT: CMD '%s'" % line.decode().strip(), flush=True)
    conn.sendall(b"SUCCESS: done\r\n")
signal.pause()
