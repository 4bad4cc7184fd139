#!/usr/bin/env python3
"""A stand-in for a remote streaming server that the source relay pulls from.

It listens on 127.0.0.1 (port 0 by default), prints "PORT <n>" and "READY" on
standard output, and answers each HTTP GET by the route of its path, from a
JSON file (--routes). Every route is an object:

  status     the status line without CR LF ("ICY 200 OK", "HTTP/1.0 302 Found")
  headers    [[name, value], ...] sent as given; "{port}" in a value becomes
             this server's port
  raw        instead of status and headers: these bytes (latin-1 text) are the
             whole reply before the body
  body       what follows the header (absent: the connection is closed):
    audio_file   bytes to stream, repeated; else "pattern" (text) repeated
    bytes        audio bytes in all (0: no limit)
    rate         audio bytes per second (0: as fast as the socket takes them)
    metaint      an in-band metadata block after every metaint audio bytes
    titles       StreamTitle of each block in turn ([] or absent: empty blocks)
    ahead        audio bytes sent at once before the pacing by rate begins (a
                 server's burst to a new listener)
    until        Unix time at which the audio ends, if bytes have not ended it
    parts        instead of one audio description: a list of them sent in turn,
                 each with the keys above (audio_file or pattern, bytes, rate,
                 ahead, until; no metaint); each part's start is logged as a line
                 "<unix time> <n> <part index>" in <out-dir>/parts.log, taken
                 just before its first byte is sent
    frames       version 2 instead: a list of frames sent in order, each
                 {"type": n, "hex": payload} or {"type": n, "text": payload}
                 or {"raw_hex": bytes}; "audio_frames" (count, "type", "size")
                 adds that many audio frames of the audio bytes after them
    then         "close" (default) or "hold": keep the connection open, silent
  once       true: only the first request gets the route, later ones a 404

A path without a route gets "HTTP/1.0 404 Not Found". Each request is recorded,
as received up to its empty line, in <out-dir>/request-N.txt (N from 1), and a
line "<n> <path>" goes to <out-dir>/requests.log.

Commands on standard input, each answered with "OK <command>":
  quit       stop and exit (end of input does the same)
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time


def frame(msg_type, payload):
    return bytes([0x5A, 0]) + struct.pack(">HH", msg_type, len(payload)) + payload + b"\x00"


class relayServer:
    def __init__(self, routes, out_dir):
        self.routes = routes
        self.out_dir = out_dir
        self.count = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        try:
            conn.settimeout(10)
            request = b""
            while b"\r\n\r\n" not in request and len(request) < 65536:
                data = conn.recv(4096)
                if not data:
                    return
                request += data
            with self.lock:
                self.count += 1
                n = self.count
            with open(os.path.join(self.out_dir, "request-%d.txt" % n), "wb") as f:
                f.write(request)
            words = request.split(b"\r\n", 1)[0].split(b" ")
            path = words[1].decode("latin-1") if len(words) > 1 else ""
            with open(os.path.join(self.out_dir, "requests.log"), "a") as f:
                f.write("%d %s\n" % (n, path))
            route = self.routes.get(path)
            with self.lock:
                if route is not None and route.get("once"):
                    self.routes = dict(self.routes)
                    del self.routes[path]
            if route is None:
                conn.sendall(b"HTTP/1.0 404 Not Found\r\n\r\n")
                return
            self.reply(conn, route, n)
            if route.get("body") is not None:
                with open(os.path.join(self.out_dir, "ends.log"), "a") as f:
                    f.write("%.3f %d\n" % (time.time(), n))
        except OSError:
            pass
        finally:
            conn.close()

    def reply(self, conn, route, n):
        if "raw" in route:
            head = route["raw"].encode("latin-1")
        else:
            head = route.get("status", "HTTP/1.0 200 OK") + "\r\n"
            for name, value in route.get("headers", []):
                head += "%s: %s\r\n" % (name, value.replace("{port}", str(self.port)))
            head = (head + "\r\n").encode("latin-1")
        conn.sendall(head)
        body = route.get("body")
        if body is None:
            return
        conn.settimeout(None)
        if "frames" in body:
            self.send_frames(conn, body)
        elif "parts" in body:
            for index, part in enumerate(body["parts"]):
                if self.stopping.is_set():
                    break
                with open(os.path.join(self.out_dir, "parts.log"), "a") as f:
                    f.write("%.3f %d %d\n" % (time.time(), n, index))
                self.send_v1(conn, part)
        else:
            self.send_v1(conn, body)
        if body.get("then") == "hold":
            while not self.stopping.is_set():
                if not conn.recv(1):
                    break

    def audio_source(self, body):
        if "audio_file" in body:
            with open(body["audio_file"], "rb") as f:
                data = f.read()
        else:
            data = body.get("pattern", "0123456789").encode("latin-1")
        while True:
            yield data

    def send_paced(self, conn, chunk, rate, started, sent):
        conn.sendall(chunk)
        if rate > 0:
            due = started + (sent + len(chunk)) / rate
            delay = due - time.monotonic()
            if delay > 0:
                self.stopping.wait(delay)

    def send_v1(self, conn, body):
        total = body.get("bytes", 0)
        rate = body.get("rate", 0)
        ahead = body.get("ahead", 0)
        until = body.get("until", 0)
        metaint = body.get("metaint", 0)
        titles = body.get("titles", [])
        source = self.audio_source(body)
        buffer = b""
        sent = 0
        until_meta = metaint
        block_no = 0
        started = time.monotonic()
        while not self.stopping.is_set() and (total == 0 or sent < total):
            if until and time.time() >= until:
                break
            if len(buffer) < 4096:
                buffer += next(source)
            step = 4096 if total == 0 else min(4096, total - sent)
            if sent < ahead:
                step = min(step, ahead - sent)
            if metaint > 0:
                step = min(step, until_meta)
            chunk, buffer = buffer[:step], buffer[step:]
            if sent < ahead:
                conn.sendall(chunk)
                started = time.monotonic()  # the pacing counts from the end of the burst
            else:
                self.send_paced(conn, chunk, rate, started, sent - ahead)
            sent += len(chunk)
            if metaint > 0:
                until_meta -= len(chunk)
                if until_meta == 0:
                    until_meta = metaint
                    text = b""
                    if titles:
                        title = titles[block_no % len(titles)]
                        text = ("StreamTitle='%s';" % title).encode("utf-8")
                    block_no += 1
                    blocks = (len(text) + 15) // 16
                    conn.sendall(bytes([blocks]) + text.ljust(blocks * 16, b"\x00"))

    def send_frames(self, conn, body):
        rate = body.get("rate", 0)
        started = time.monotonic()
        sent = 0
        for item in body["frames"]:
            if "raw_hex" in item:
                data = bytes.fromhex(item["raw_hex"])
            elif "text" in item:
                data = frame(item["type"], item["text"].encode("utf-8"))
            else:
                data = frame(item["type"], bytes.fromhex(item.get("hex", "")))
            conn.sendall(data)
        audio = body.get("audio_frames")
        if audio:
            source = self.audio_source(body)
            buffer = b""
            for _ in range(audio.get("count", 0)):
                if self.stopping.is_set():
                    break
                while len(buffer) < audio.get("size", 1000):
                    buffer += next(source)
                payload, buffer = buffer[: audio["size"]], buffer[audio["size"]:]
                self.send_paced(conn, frame(audio.get("type", 0x7000), payload), rate, started, sent)
                sent += len(payload)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True)
    parser.add_argument("--out-dir", required=True)
    args = parser.parse_args()
    with open(args.routes) as f:
        routes = json.load(f)
    server = relayServer(routes, args.out_dir)
    print("PORT %d" % server.port, flush=True)
    threading.Thread(target=server.serve, daemon=True).start()
    print("READY", flush=True)
    for line in sys.stdin:
        line = line.strip()
        print("OK %s" % line, flush=True)
        if line == "quit":
            break
    server.stopping.set()
    server.sock.close()


if __name__ == "__main__":
    main()
