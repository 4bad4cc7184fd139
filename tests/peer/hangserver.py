#!/usr/bin/env python3
"""A stand-in for a streaming server whose connects hang, for tests.

It listens on 127.0.0.1 on a pair of ports (PORT for titles, PORT + 1 for the
source, as a version-1 server does) with the smallest accept queue, never
accepts, and keeps that queue full with connections of its own. The kernel
then drops every further SYN, so a client's connect neither succeeds nor
fails: it hangs until the client gives up.

On start it prints "PORT <n>" and then "READY" on standard output, and runs
until standard input ends (or SIGINT / SIGTERM)."""

import signal
import socket
import sys
import threading

HOST = "127.0.0.1"
# Linux queues backlog + 1 connections; a few more than that make sure the
# queue is full whatever the kernel's rounding.
FILLERS = 3


def listener(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((HOST, port))
    s.listen(0)
    return s


def fill(port):
    """Connections that fill the accept queue; the later ones may hang
    themselves, so each is tried without waiting."""
    held = []
    for _ in range(FILLERS):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect((HOST, port))
        except (BlockingIOError, InterruptedError):
            pass
        held.append(c)
    return held


def bind_pair():
    for _ in range(200):
        first = listener(0)
        port = first.getsockname()[1]
        if port >= 65535:
            first.close()
            continue
        try:
            return first, listener(port + 1), port
        except OSError:
            first.close()
    raise RuntimeError("no free pair of ports")


def main():
    title, source, port = bind_pair()
    held = fill(port) + fill(port + 1)
    print("PORT %d" % port, flush=True)
    print("READY", flush=True)
    stop = threading.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda *_: stop.set())
    reader = threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True)
    reader.start()
    while not stop.wait(0.5):
        pass
    for c in held:
        c.close()
    title.close()
    source.close()


if __name__ == "__main__":
    main()
