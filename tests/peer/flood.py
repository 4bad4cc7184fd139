#!/usr/bin/env python3
"""A hostile client for tests: many connections from one local address.

Modes:
  idle     connections that send nothing; each one the server closes is
           opened again at once
  junk     bytes that are no frame or request, sent without pause
  control  bytes outside 0x20-0x7E, sent without pause (the Flash port)
  header   a version-1 DJ login with --login and --password, then header
           lines without end

A connection the server closes is opened again after --reopen-ms (at once
by default). Prints "RUNNING" once every connection has been opened once, then runs until
it is killed (SIGTERM) or --seconds pass, and prints "CONNECTS <n>" and
"BYTES <n>" at the end. Only loopback addresses are used.
"""
import argparse
import errno
import heapq
import random
import selectors
import signal
import socket
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--source", default="127.0.0.2", help="the local address to connect from")
    ap.add_argument("--mode", choices=("idle", "junk", "control", "header"), required=True)
    ap.add_argument("--connections", type=int, default=31)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--login", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--reopen-ms", type=float, default=0.0, help="pause before a closed connection is opened again")
    args = ap.parse_args()
    if not args.source.startswith("127."):
        return 2

    rng = random.Random(44)
    if args.mode == "junk":
        block = bytes(rng.randrange(256) for _ in range(65536))
    elif args.mode == "control":
        block = bytes(rng.choice([b for b in range(256) if b != 0 and not 0x20 <= b <= 0x7E])
                      for _ in range(65536))
    elif args.mode == "header":
        block = b"".join(b"icy-x-%d:%s\r\n" % (i, b"y" * 40) for i in range(1200))
    else:
        block = b""
    login = (args.login + ":" + args.password + "\r\n").encode()

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    sel = selectors.DefaultSelector()
    state = {}  # socket -> [phase, bytes to send first]
    counts = {"connects": 0, "bytes": 0}

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((args.source, 0))
            err = s.connect_ex(("127.0.0.1", args.port))
        except OSError:
            s.close()
            return False
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        counts["connects"] += 1
        first = login if args.mode == "header" else b""
        # header: the login goes first, then lines once the reply came
        state[s] = ["connecting", first]
        sel.register(s, selectors.EVENT_WRITE | selectors.EVENT_READ)
        return True

    def drop(s):
        sel.unregister(s)
        del state[s]
        s.close()

    opened = 0
    while opened < args.connections:
        if open_one():
            opened += 1
    print("RUNNING", flush=True)
    reopen = []  # times at which a closed connection is opened again
    end = time.monotonic() + args.seconds
    READ, WRITE = selectors.EVENT_READ, selectors.EVENT_WRITE
    while not stop and time.monotonic() < end:
        now = time.monotonic()
        while reopen and reopen[0] <= now:
            heapq.heappop(reopen)
            if not open_one():
                heapq.heappush(reopen, now + 0.01)
        timeout = 0.05 if not reopen else max(0.0, min(0.05, reopen[0] - now))
        for key, events in sel.select(timeout):
            s = key.fileobj
            if s not in state:
                continue
            phase = state[s]
            closed = False
            if events & READ:
                try:
                    data = s.recv(65536)
                    if not data:
                        closed = True
                    elif args.mode == "header" and phase[0] == "waiting" and data.startswith(b"OK2"):
                        phase[0] = "flooding"
                        sel.modify(s, READ | WRITE)
                except BlockingIOError:
                    pass
                except OSError:
                    closed = True
            if not closed and events & WRITE:
                try:
                    if phase[1]:
                        sent = s.send(phase[1])
                        phase[1] = phase[1][sent:]
                        counts["bytes"] += sent
                    elif args.mode in ("junk", "control") or phase[0] == "flooding":
                        counts["bytes"] += s.send(block)
                    if not phase[1] and args.mode in ("idle", "header") and phase[0] == "connecting":
                        # nothing more to send until the server answers or closes
                        phase[0] = "waiting"
                        sel.modify(s, READ)
                except BlockingIOError:
                    pass
                except OSError:
                    closed = True
            if closed:
                drop(s)
                if args.reopen_ms > 0:
                    heapq.heappush(reopen, time.monotonic() + args.reopen_ms / 1000.0)
                elif not open_one():
                    heapq.heappush(reopen, time.monotonic() + 0.01)
    print("CONNECTS %d" % counts["connects"], flush=True)
    print("BYTES %d" % counts["bytes"], flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
