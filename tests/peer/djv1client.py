#!/usr/bin/env python3
"""A version-1 DJ source client, as common source programs behave.

It logs in on djport + 1 with "name:password" as the password line, reads the
reply, sends its header lines (the case and order given), an empty line, then
the bytes of an audio file, paced, and optionally a title through
"GET /admin.cgi?pass=NAME%3APASSWORD&mode=updinfo&song=..." on djport.

Prints one line per event on standard output: "REPLY <repr>", "TITLE <status>",
"SENT <bytes>", "CLOSED". Exit status 0 when the login was accepted, 2 when it
was refused. Only 127.0.0.1 is ever contacted.
"""
import argparse
import socket
import sys
import time
import urllib.parse


def read_reply(sock, timeout):
    sock.settimeout(timeout)
    data = b""
    try:
        while not data.endswith(b"\r\n\r\n") and data != b"invalid password\r\n":
            chunk = sock.recv(256)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data


def send_title(port, login, password, song):
    query = "pass=" + urllib.parse.quote(login + ":" + password, safe="") + "&mode=updinfo&song=" + \
        urllib.parse.quote(song, safe="")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("GET /admin.cgi?" + query + " HTTP/1.0\r\nUser-Agent: djclient\r\n\r\n").encode())
        s.settimeout(5)
        reply = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        except socket.timeout:
            pass
    status = reply.split(b"\r\n", 1)[0].decode("latin-1")
    return status


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True, help="djport; the source goes to djport + 1")
    ap.add_argument("--source-port", type=int, default=0, help="the source port when not djport + 1")
    ap.add_argument("--login", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--header", action="append", default=[], help="a header line, sent as given")
    ap.add_argument("--file", help="audio to send")
    ap.add_argument("--rate", type=int, default=32000, help="bytes per second")
    ap.add_argument("--ahead", type=int, default=0, help="bytes sent at once before the pacing by rate begins")
    ap.add_argument("--title", help="sent once the stream has started")
    ap.add_argument("--title-after", type=float, default=1.0, help="seconds into the stream")
    ap.add_argument("--hold", type=float, default=0.0, help="seconds to stay connected, silent, after the file")
    ap.add_argument("--split", action="store_true", help="send every header line in pieces of 3 bytes")
    args = ap.parse_args()

    source_port = args.source_port or args.port + 1
    sock = socket.create_connection(("127.0.0.1", source_port), timeout=5)
    sock.sendall((args.login + ":" + args.password + "\r\n").encode())
    reply = read_reply(sock, 10)
    print("REPLY " + repr(reply), flush=True)
    if not reply.startswith(b"OK2"):
        sock.settimeout(5)
        try:
            rest = sock.recv(16)
        except OSError:
            rest = b""
        if not rest:
            print("CLOSED", flush=True)
        return 2
    head = "".join(h + "\r\n" for h in args.header) + "\r\n"
    if args.split:
        for i in range(0, len(head), 3):
            sock.sendall(head[i:i + 3].encode())
            time.sleep(0.02)
    else:
        sock.sendall(head.encode())
    sent = 0
    start = time.monotonic()
    titled = False
    if args.file:
        with open(args.file, "rb") as f:
            data = f.read()
        step = max(1, args.rate // 10)
        for i in range(0, len(data), step):
            try:
                sock.sendall(data[i:i + step])
            except OSError:
                print("CLOSED", flush=True)
                return 0
            sent += len(data[i:i + step])
            if args.title and not titled and time.monotonic() - start >= args.title_after:
                print("TITLE " + send_title(args.port, args.login, args.password, args.title), flush=True)
                titled = True
            wait = start + max(0, sent - args.ahead) / args.rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)
    print("SENT %d" % sent, flush=True)
    if args.title and not titled:
        print("TITLE " + send_title(args.port, args.login, args.password, args.title), flush=True)
    if args.hold > 0:
        sock.settimeout(args.hold)
        try:
            if sock.recv(16) == b"":
                print("CLOSED", flush=True)
        except socket.timeout:
            pass
        except OSError:
            print("CLOSED", flush=True)
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
