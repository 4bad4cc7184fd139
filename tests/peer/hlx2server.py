#!/usr/bin/env python3
"""A stand-in for a version-2 streaming server, for tests and examples.

It listens on 127.0.0.1 on one port for sources. Every message is a frame:

  0x5A, a reserved byte, the message type (2 bytes, big-endian), the payload
  length (2 bytes, big-endian, at most 16377), the payload, a 0 byte

It answers each login and negotiation request with one frame of the same
type, as a server would: CIPHER "2.1" with "ACK:" and its cipher key; the
login (form "2:<id>:<user>:<auth>" in clear, or "2.1:<id>:<hex>:<hex>"
enciphered under that key) with "ACK:<id>:Allow" when stream id, user and
authentication are the configured ones, else "NAK:<id>:Deny"; the buffer
size with "ACK:" and the size asked for; the largest payload with "ACK:" and
the smaller of the size offered and its own (--payload); standby with
"ACK:Streaming"; the others with "ACK" or "ACK:Ok". Audio frames,
metadata pieces and file data get no answer.

Intro and backup files: FILETRANSFERBEGIN "<type>:<length>" announces a
file ("ACK", or "NAK:<reason>" for a type told to refuse), whose bytes then
come in FILETRANSFERDATA frames; "<type>:0" asks the server to forget its
file of that type ("ACK").

On start it prints "PORT <n>" and then "READY" on standard output. It records
what it receives in the output folder (--out-dir):

  events.log        one line per event: "<unix time> <event> <details>"
                    (connect N, login N form=.. stream=.. user=.. ok=0|1,
                    streaming N once standby is answered, closed N
                    <reason>, command ...)
  conn-N.frames     every frame of connection N but audio and metadata:
                    "<unix time> <type, 4 hex digits> <payload in hex>"
  conn-N.audio      the audio payloads of connection N, in order
  conn-N.arrivals   "<unix time> <type> <bytes>" for every audio frame
  conn-N.pieces     "<unix time> <type> <id> <span> <index> <slice bytes>"
                    for every metadata piece
  conn-N.files      "<unix time> <type> <payload bytes> <audio frames before
                    it> <text>" for every FILETRANSFERBEGIN (text: its
                    payload) and FILETRANSFERDATA (text: "-")
  upload-K.bin      the K-th file received whole; events.log has
                    "upload N <type> <bytes> K", "clear N <type>",
                    "refused N <type> <length>" and "stray-data N <bytes>"
  doc-K.xml         the K-th metadata document put together from its pieces
  docs.log          "<unix time> <type> <connection> <span> <K>" per document

Commands on standard input, one a line, each answered with "OK <command>"
(or "ERR <text>"); TYPE is a message name (CIPHER, AUTHENTICATIONREQUEST,
MSGMIMETYPE, BROADCASTSETUP, NEGOTIATEBUFFERSIZE, MAX_PAYLOAD_SIZE, ICYNAME,
ICYGENRE, ICYURL, ICYPUB, FLUSHCACHEDMETADATA, STANDBY):

  answer TYPE [text]        answer TYPE with this text (no text: an empty
                            payload); "\\0" in the text stands for a NUL
  answer-type TYPE CODE [text]  the same in a frame of message type CODE (hex)
  answer-raw TYPE HEX       answer TYPE with these raw bytes, not a frame
  silent TYPE               never answer TYPE
  hang-up TYPE              close the connection when TYPE arrives
  refuse-file FILETYPE [text]  answer announcements of that file type
                            ("intro", "backup") with "NAK:" and the text
  normal                    every answer as a server gives it again
  key TEXT | payload N      the cipher key / largest payload from now on
  stall | resume            stop / start reading what the sources send
                            after their login (connections stay open)
  read-rate <bytes/s>       read no faster than that after the login (0: no
                            limit); counted from when it was set or the
                            standby answer
  close                     close every open connection now
  quit                      stop and exit (end of input does the same)
"""

import argparse
import binascii
import os
import socket
import struct
import sys
import threading
import time

HOST = "127.0.0.1"
MAX_PAYLOAD = 16377

NAMES = {
    "AUTHENTICATIONREQUEST": 0x1001, "BROADCASTSETUP": 0x1002, "NEGOTIATEBUFFERSIZE": 0x1003,
    "STANDBY": 0x1004, "TERMINATE": 0x1005, "FLUSHCACHEDMETADATA": 0x1006,
    "LISTENERAUTHENTICATION": 0x1007, "MAX_PAYLOAD_SIZE": 0x1008, "CIPHER": 0x1009,
    "MSGMIMETYPE": 0x1040, "FILETRANSFERBEGIN": 0x1050, "FILETRANSFERDATA": 0x1051,
    "ICYNAME": 0x1100, "ICYGENRE": 0x1101, "ICYURL": 0x1102, "ICYPUB": 0x1103,
}
METADATA = (0x3901, 0x3902)
AUDIO = (0x7000, 0x8000, 0x8003, 0x8004)


def frame(msg_type, payload):
    return struct.pack(">BBHH", 0x5A, 0, msg_type, len(payload)) + payload + b"\0"


def xtea_decipher_hex(text, key):
    """The inverse of the login cipher: 8 hex digits per 32-bit half, the key
    zero-padded or cut to 16 bytes, trailing zero bytes of the data dropped."""
    key = (key + b"\0" * 16)[:16]
    k = struct.unpack(">4I", key)
    data = binascii.unhexlify(text)
    out = b""
    mask = 0xFFFFFFFF
    for at in range(0, len(data), 8):
        v0, v1 = struct.unpack(">2I", data[at:at + 8])
        s = (0x9E3779B9 * 32) & mask
        for _ in range(32):
            v1 = (v1 - ((((v0 << 4) ^ (v0 >> 5)) + v0) ^ (s + k[(s >> 11) & 3]))) & mask
            s = (s - 0x9E3779B9) & mask
            v0 = (v0 - ((((v1 << 4) ^ (v1 >> 5)) + v1) ^ (s + k[s & 3]))) & mask
        out += struct.pack(">2I", v0, v1)
    return out.rstrip(b"\0")


class server:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.key = args.key.encode("latin-1")
        self.payload = args.payload
        self.stall = args.stall
        self.read_rate = args.read_rate
        self.answers = {}  # type -> ("text", bytes) | ("type", code, bytes) | ("raw", bytes) | ("silent",) | ("hang-up",)
        self.dir = args.out_dir
        os.makedirs(self.dir, exist_ok=True)
        self.events = open(self.path("events.log"), "a", buffering=1)
        self.docs = open(self.path("docs.log"), "a", buffering=1)
        self.count = 0
        self.doc_count = 0
        self.upload_count = 0
        self.refusals = {}  # file type -> reason
        self.open = set()
        self.stopping = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if args.recv_buffer:
            # Accepted sockets inherit it: a slow or stalled reader fills up sooner.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.recv_buffer)
        self.listener.bind((HOST, args.port))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.threads = []
        self.start(self.accept_loop)

    def path(self, name):
        return os.path.join(self.dir, name)

    def event(self, text):
        with self.lock:
            self.events.write("%.3f %s\n" % (time.time(), text))

    def start(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self.threads.append(t)

    def accept_loop(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(None)
            self.start(self.handle, conn)

    # --- answers ---

    def normal_answer(self, msg_type, text):
        a = self.args
        if msg_type == 0x1009:
            return b"ACK:" + self.key if text == "2.1" else b"NAK:bad cipher request"
        if msg_type == 0x1001:
            return None  # the login is checked by handle
        if msg_type == 0x1003:
            return ("ACK:" + text.split(":")[0]).encode("latin-1")
        if msg_type == 0x1008:
            offered = int(text.split(":")[0] or "0")
            return ("ACK:%d" % min(offered, self.payload)).encode("latin-1")
        if msg_type == 0x1004:
            return b"ACK:Streaming"
        if msg_type in (0x1006, 0x1040):
            return b"ACK:Ok"
        return b"ACK"

    def check_login(self, n, text):
        a = self.args
        parts = text.split(":")
        ok = False
        form, stream, user, auth = "?", "", "", ""
        try:
            if parts[0] == "2.1" and len(parts) == 4:
                form = "2.1"
                stream = parts[1]
                user = xtea_decipher_hex(parts[2], self.key).decode("latin-1")
                auth = xtea_decipher_hex(parts[3], self.key).decode("latin-1")
            elif parts[0] == "2" and len(parts) >= 4:
                form = "2.0"
                stream, user, auth = parts[1], parts[2], ":".join(parts[3:])
            ok = stream == str(a.stream_id) and user == a.user and auth == a.auth
        except (ValueError, binascii.Error, struct.error):
            ok = False
        self.event("login %d form=%s stream=%s user=%s ok=%d" % (n, form, stream, user, 1 if ok else 0))
        return ("ACK:%s:Allow" % stream if ok else "NAK:%s:Deny" % stream).encode("latin-1")

    # --- one source ---

    def receive(self, conn, n, pace):
        """n bytes from the source; once it streams, read no faster than the
        read rate and not at all while stalled. pace: this connection's count."""
        data = b""
        while len(data) < n:
            if self.stopping.is_set():
                raise EOFError
            with self.lock:
                stall, rate = self.stall, self.read_rate
            if not pace["streaming"]:
                stall, rate = False, 0
            if stall:
                time.sleep(0.05)
                continue
            if rate != pace["rate"]:
                pace.update(rate=rate, start=time.time(), at=pace["bytes"])
            want = n - len(data)
            if rate:
                allowed = int((time.time() - pace["start"]) * rate) - (pace["bytes"] - pace["at"])
                if allowed < 1:
                    time.sleep(0.02)
                    continue
                want = min(want, allowed)
            piece = conn.recv(want)
            if not piece:
                raise EOFError
            data += piece
            pace["bytes"] += len(piece)
        return data

    def handle(self, conn):
        with self.lock:
            self.count += 1
            n = self.count
            self.open.add(conn)
        self.event("connect %d" % n)
        frames = open(self.path("conn-%d.frames" % n), "a", buffering=1)
        audio = open(self.path("conn-%d.audio" % n), "ab", buffering=0)
        arrivals = open(self.path("conn-%d.arrivals" % n), "a", buffering=1)
        pieces = open(self.path("conn-%d.pieces" % n), "a", buffering=1)
        files = open(self.path("conn-%d.files" % n), "a", buffering=1)
        audio_frames = 0
        upload = None  # [file type, length, bytes so far] of the file announced
        partial = {}
        reason = "closed by source"
        pace = {"streaming": False, "rate": None, "start": time.time(), "at": 0, "bytes": 0}
        try:
            while not self.stopping.is_set():
                header = self.receive(conn, 6, pace)
                sync, _, msg_type, length = struct.unpack(">BBHH", header)
                if sync != 0x5A:
                    reason = "bad sync byte"
                    return
                if length > MAX_PAYLOAD:
                    reason = "payload too long"
                    return
                body = self.receive(conn, length + 1, pace)
                payload = body[:-1]
                if body[-1:] != b"\0":
                    reason = "no terminator"
                    return
                now = time.time()
                if msg_type in AUDIO:
                    audio_frames += 1
                    audio.write(payload)
                    arrivals.write("%.3f %04x %d\n" % (now, msg_type, len(payload)))
                    continue
                if msg_type in METADATA:
                    ident, span, index = struct.unpack(">3H", payload[:6])
                    pieces.write("%.3f %04x %d %d %d %d\n" % (now, msg_type, ident, span, index, len(payload) - 6))
                    key = (msg_type, ident)
                    if index == 1:
                        partial[key] = b""
                    partial[key] = partial.get(key, b"") + payload[6:]
                    if index == span:
                        self.document(n, msg_type, span, partial.pop(key))
                    continue
                if msg_type == 0x1051:
                    files.write("%.3f 1051 %d %d -\n" % (now, len(payload), audio_frames))
                    upload = self.file_data(n, upload, payload)
                    continue
                frames.write("%.3f %04x %s\n" % (now, msg_type, binascii.hexlify(payload).decode("ascii")))
                text = payload.split(b"\0", 1)[0].decode("latin-1")
                if msg_type == 0x1050:
                    files.write("%.3f 1050 %d %d %s\n" % (now, len(payload), audio_frames, text))
                    upload, answer = self.file_begin(n, text)
                with self.lock:
                    special = self.answers.get(msg_type)
                if special and special[0] == "hang-up":
                    reason = "hung up on %04x" % msg_type
                    return
                if special and special[0] == "silent":
                    continue
                if msg_type == 0x1001:
                    answer = self.check_login(n, text)
                elif msg_type != 0x1050:
                    answer = self.normal_answer(msg_type, text)
                if special and special[0] == "text":
                    conn.sendall(frame(msg_type, special[1]))
                elif special and special[0] == "type":
                    conn.sendall(frame(special[1], special[2]))
                elif special and special[0] == "raw":
                    conn.sendall(special[1])
                else:
                    conn.sendall(frame(msg_type, answer))
                if msg_type == 0x1004 and not pace["streaming"]:
                    pace["streaming"] = True
                    self.event("streaming %d" % n)
        except (EOFError, ConnectionError, OSError):
            pass
        finally:
            for f in (frames, audio, arrivals, pieces, files):
                f.close()
            with self.lock:
                self.open.discard(conn)
            try:
                conn.close()
            except OSError:
                pass
            self.event("closed %d %s" % (n, reason))

    def file_begin(self, n, text):
        """The upload an announcement starts (or None) and the answer to it."""
        kind, _, length = text.partition(":")
        try:
            size = int(length)
        except ValueError:
            return None, b"NAK:bad announcement"
        with self.lock:
            reason = self.refusals.get(kind)
        if reason is not None:
            self.event("refused %d %s %d" % (n, kind, size))
            return None, b"NAK:" + reason
        if size == 0:
            self.event("clear %d %s" % (n, kind))
            return None, b"ACK"
        return [kind, size, b""], b"ACK"

    def file_data(self, n, upload, data):
        if upload is None:
            self.event("stray-data %d %d" % (n, len(data)))
            return None
        upload[2] += data
        if len(upload[2]) < upload[1]:
            return upload
        with self.lock:
            self.upload_count += 1
            k = self.upload_count
        with open(self.path("upload-%d.bin" % k), "wb") as f:
            f.write(upload[2])
        self.event("upload %d %s %d %d" % (n, upload[0], len(upload[2]), k))
        return None

    def document(self, n, msg_type, span, data):
        with self.lock:
            self.doc_count += 1
            k = self.doc_count
        with open(self.path("doc-%d.xml" % k), "wb") as f:
            f.write(data)
        with self.lock:
            self.docs.write("%.3f %04x %d %d %d\n" % (time.time(), msg_type, n, span, k))

    # --- control ---

    def command(self, line):
        words = line.split(" ")
        cmd = words[0]
        if not cmd:
            return None

        def msg(word):
            if word not in NAMES:
                raise ValueError("unknown message " + word)
            return NAMES[word]

        def text(rest):
            return " ".join(rest).replace("\\0", "\0").encode("latin-1")

        with self.lock:
            if cmd == "answer":
                self.answers[msg(words[1])] = ("text", text(words[2:]))
            elif cmd == "answer-type":
                self.answers[msg(words[1])] = ("type", int(words[2], 16), text(words[3:]))
            elif cmd == "answer-raw":
                self.answers[msg(words[1])] = ("raw", binascii.unhexlify(words[2]))
            elif cmd == "silent":
                self.answers[msg(words[1])] = ("silent",)
            elif cmd == "hang-up":
                self.answers[msg(words[1])] = ("hang-up",)
            elif cmd == "refuse-file":
                self.refusals[words[1]] = text(words[2:])
            elif cmd == "normal":
                self.answers = {}
                self.refusals = {}
            elif cmd == "key":
                self.key = " ".join(words[1:]).encode("latin-1")
            elif cmd == "payload":
                self.payload = int(words[1])
            elif cmd == "stall":
                self.stall = True
            elif cmd == "resume":
                self.stall = False
            elif cmd == "read-rate":
                self.read_rate = int(words[1])
            elif cmd == "close":
                for c in list(self.open):
                    try:
                        c.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            elif cmd == "quit":
                return "quit"
            else:
                raise ValueError("unknown command " + cmd)
        self.event("command " + line)
        return "ok"

    def run(self):
        print("PORT %d" % self.port, flush=True)
        print("READY", flush=True)
        for raw in sys.stdin:
            line = raw.rstrip("\n")
            try:
                result = self.command(line)
            except (ValueError, IndexError, binascii.Error) as e:
                print("ERR %s" % e, flush=True)
                continue
            if result is None:
                continue
            print("OK %s" % line, flush=True)
            if result == "quit":
                break
        self.stopping.set()
        self.listener.close()
        with self.lock:
            conns = list(self.open)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in list(self.threads):
            t.join(timeout=2.0)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0, help="the port (default 0: a free one, printed)")
    p.add_argument("--out-dir", default=".", help="folder for the recorded files (default: the current folder)")
    p.add_argument("--stream-id", type=int, default=1, help="the stream id a login must name (default 1)")
    p.add_argument("--user", default="user", help="the user id a login must give (default %(default)s)")
    p.add_argument("--auth", default="auth", help="the authentication a login must give (default %(default)s)")
    p.add_argument("--key", default="testkey", help="the cipher key handed to 2.1 sources (default %(default)s)")
    p.add_argument("--payload", type=int, default=MAX_PAYLOAD, help="the largest payload this server takes")
    p.add_argument("--stall", action="store_true", help="start without reading what the sources stream")
    p.add_argument("--read-rate", type=int, default=0, metavar="BYTES",
                   help="read no faster than that many bytes a second (default 0: no limit)")
    p.add_argument("--recv-buffer", type=int, default=0, metavar="BYTES",
                   help="the receive buffer of source connections (default: the system's)")
    server(p.parse_args()).run()


if __name__ == "__main__":
    main()
