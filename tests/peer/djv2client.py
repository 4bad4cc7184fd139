#!/usr/bin/env python3
"""A version-2 (framed) DJ source client for tests.

Frames are: 0x5A, 0x00, type (16 bits big-endian), payload length (16 bits
big-endian), payload, 0x00. The client logs in on the given port (djport2)
with or without the cipher, then sends the requests a source program sends
(mime type, setup, buffer and payload negotiation, ICY name, standby), then
audio frames and XML metadata cut into pieces sent in a chosen order.

Prints one line per reply: "REPLY <type hex> <payload repr>", then "SENT
<bytes>" and "CLOSED" when the server closed the connection. Exit status 0
when the login was accepted, 2 when it was refused. Only 127.0.0.1.
"""
import argparse
import socket
import struct
import sys
import time

CIPHER = 0x1009
AUTH = 0x1001
SETUP = 0x1002
BUFFER = 0x1003
STANDBY = 0x1004
TERMINATE = 0x1005
MAXPAYLOAD = 0x1008
MIME = 0x1040
ICYNAME = 0x1100
XMLNEW = 0x3902
AUDIO = {"mpeg": 0x7000, "aacp": 0x8003, "aac": 0x8003, "ogg": 0x8004}


def frame(msg_type, payload):
    return struct.pack(">BBHH", 0x5A, 0, msg_type, len(payload)) + payload + b"\x00"


def xtea_hex(text, key):
    """The login fields under the cipher: 64-bit blocks, 32 cycles, hex."""
    k = (key.encode() + b"\x00" * 16)[:16]
    kw = struct.unpack(">4I", k)
    data = text.encode()
    if len(data) % 8:
        data += b"\x00" * (8 - len(data) % 8)
    out = ""
    for i in range(0, len(data), 8):
        v0, v1 = struct.unpack(">2I", data[i:i + 8])
        s = 0
        for _ in range(32):
            v0 = (v0 + ((((v1 << 4) ^ (v1 >> 5)) + v1) ^ (s + kw[s & 3]))) & 0xFFFFFFFF
            s = (s + 0x9E3779B9) & 0xFFFFFFFF
            v1 = (v1 + ((((v0 << 4) ^ (v0 >> 5)) + v0) ^ (s + kw[(s >> 11) & 3]))) & 0xFFFFFFFF
        out += "%08x%08x" % (v0, v1)
    return out


def read_frame(sock):
    head = b""
    while len(head) < 6:
        chunk = sock.recv(6 - len(head))
        if not chunk:
            return None
        head += chunk
    _, _, msg_type, length = struct.unpack(">BBHH", head)
    rest = b""
    while len(rest) < length + 1:
        chunk = sock.recv(length + 1 - len(rest))
        if not chunk:
            return None
        rest += chunk
    return msg_type, rest[:length]


def exchange(sock, msg_type, payload):
    sock.sendall(frame(msg_type, payload))
    got = read_frame(sock)
    if got is None:
        print("CLOSED", flush=True)
        return None
    print("REPLY %04x %r" % (got[0], got[1]), flush=True)
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--login", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--cipher", help="the key: ask for form 2.1 and encipher the login")
    ap.add_argument("--mime", default="audio/mpeg")
    ap.add_argument("--file", help="audio to send in frames")
    ap.add_argument("--rate", type=int, default=32000, help="bytes per second")
    ap.add_argument("--frame-bytes", type=int, default=4096)
    ap.add_argument("--metadata", help="an XML text to send as metadata pieces")
    ap.add_argument("--piece-bytes", type=int, default=16, help="text bytes per piece")
    ap.add_argument("--piece-order", default="", help="comma-separated 1-based order, e.g. 2,3,1")
    ap.add_argument("--terminate", action="store_true")
    args = ap.parse_args()

    sock = socket.create_connection(("127.0.0.1", args.port), timeout=10)
    if args.cipher is not None:
        got = exchange(sock, CIPHER, b"2.1\x00")
        if got is None or not got[1].startswith(b"ACK"):
            return 2
        key = got[1].rstrip(b"\x00").decode()[4:]
        auth = "2.1:0:" + xtea_hex(args.login, key) + ":" + xtea_hex(args.password, key)
    else:
        auth = "2:0:" + args.login + ":" + args.password
    got = exchange(sock, AUTH, auth.encode() + b"\x00")
    if got is None or not got[1].startswith(b"ACK"):
        sock.settimeout(5)
        try:
            if sock.recv(16) == b"":
                print("CLOSED", flush=True)
        except OSError:
            print("CLOSED", flush=True)
        return 2
    for msg_type, payload in ((MIME, args.mime), (SETUP, "128000:128000"), (BUFFER, "8:8"),
                              (MAXPAYLOAD, "16377:0"), (ICYNAME, "Night Show"), (STANDBY, "")):
        if exchange(sock, msg_type, payload.encode() + b"\x00") is None:
            return 0
    sent = 0
    if args.file:
        with open(args.file, "rb") as f:
            data = f.read()
        start = time.monotonic()
        audio_type = AUDIO.get(args.mime.split("/")[-1], 0x7000)
        for i in range(0, len(data), args.frame_bytes):
            piece = data[i:i + args.frame_bytes]
            try:
                sock.sendall(frame(audio_type, piece))
            except OSError:
                print("CLOSED", flush=True)
                return 0
            sent += len(piece)
            wait = start + sent / args.rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)
    if args.metadata:
        text = args.metadata.encode()
        pieces = [text[i:i + args.piece_bytes] for i in range(0, len(text), args.piece_bytes)]
        order = [int(x) for x in args.piece_order.split(",")] if args.piece_order else \
            list(range(1, len(pieces) + 1))
        for index in order:
            body = struct.pack(">3H", 7, len(pieces), index) + pieces[index - 1] + b"\x00"
            sock.sendall(frame(XMLNEW, body))
    print("SENT %d" % sent, flush=True)
    if args.terminate:
        exchange(sock, TERMINATE, b"\x00")
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
