#!/usr/bin/env python3
"""A stand-in for a version-1 streaming server, for tests and examples.

It listens on 127.0.0.1 on two ports:

  PORT      title requests: "GET /admin.cgi?pass=...&mode=updinfo&song=... HTTP/1.0"
  PORT + 1  the source login: a password line, then (after "OK2") header lines
            ending with an empty line, then the raw audio stream

On start it prints "PORT <n>" and then "READY" on standard output. It records
everything it receives in the output folder (--out-dir):

  events.log          one line per event: "<unix time> <event> <details>"
  source-N.login      the raw bytes of connection N before its audio
                      (password line and header block, line ends as sent)
  source-N.headers    the header lines of connection N, one per line
  source-N.audio      the audio bytes of connection N
  source-N.arrivals   "<unix time> <bytes>" for every piece of audio received
  stream.mp3|.aac     the audio of every connection in order (the extension
                      follows the content type; ".bin" for others)
  titles.log          "<unix time>\t<song>\t<status>" for every title request
                      (song URL-decoded; status the code that was answered)
  title-N.request     the raw bytes of title request N

Commands on standard input, one a line, each answered with "OK <command>"
(or "ERR <text>") on standard output; they act on the running server:

  refuse | accept            stop / start listening on the source port
  stall | resume             stop / start reading source audio (connections
                             stay open; the login is still answered)
  read-rate <bytes/s>        read source audio no faster than that (0: no limit)
  close                      close every open source connection now
  close-after <bytes>        close each source connection once it has
                             received that many audio bytes (0: never)
  reply-delay <seconds>      wait before answering a login or a title request
  password <text>            the password from now on
  title-status <code>        answer title requests with this status (200)
  title-lf on|off            answer title requests with LF-only line ends
  title-silent on|off        close title connections without any reply
  quit                       stop and exit (end of input does the same)

With --no-commands standard input is not read and the server runs until it
gets SIGINT or SIGTERM (for use from a script in the background).
"""

import argparse
import codecs
import os
import signal
import socket
import sys
import threading
import time
import urllib.parse

HOST = "127.0.0.1"


class settings:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.password = args.password
        self.stall = args.stall
        self.read_rate = args.read_rate
        self.close_after = args.close_after
        self.reply_delay = args.reply_delay
        self.title_status = args.title_status
        self.title_lf = args.title_lf
        self.title_silent = args.title_silent
        # Python escapes (\r, \x00) give any bytes.
        self.bad_password_reply = codecs.escape_decode(args.bad_password_reply.encode("latin-1"))[0]


class recorder:
    """Files of the output folder; every write is flushed at once."""

    def __init__(self, out_dir):
        self.dir = out_dir
        os.makedirs(out_dir, exist_ok=True)
        self.lock = threading.Lock()
        self.events = open(os.path.join(out_dir, "events.log"), "a", buffering=1)
        self.titles = open(os.path.join(out_dir, "titles.log"), "a", buffering=1)
        self.stream = None
        self.stream_ext = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def event(self, text):
        with self.lock:
            self.events.write("%.3f %s\n" % (time.time(), text))

    def title(self, song, status):
        with self.lock:
            self.titles.write("%.3f\t%s\t%s\n" % (time.time(), song, status))

    def stream_audio(self, ext, data):
        with self.lock:
            if self.stream is None:
                self.stream_ext = ext
                self.stream = open(self.path("stream." + ext), "ab", buffering=0)
            self.stream.write(data)


def recv_line(conn, buf):
    """The next line (without its newline) and what follows it; EOFError
    when the peer closes first."""
    while b"\n" not in buf:
        data = conn.recv(4096)
        if not data:
            raise EOFError
        buf += data
    return buf.split(b"\n", 1)


def extension_for(content_type):
    subtype = content_type.split("/", 1)[-1].strip().lower()
    return {"mpeg": "mp3", "mp3": "mp3", "aacp": "aac", "aac": "aac"}.get(subtype, "bin")


class server:
    def __init__(self, args):
        self.args = args
        self.cfg = settings(args)
        self.rec = recorder(args.out_dir)
        self.stopping = threading.Event()
        self.source_count = 0
        self.title_count = 0
        self.count_lock = threading.Lock()
        self.open_sources = set()
        self.source_lock = threading.Lock()
        self.source_listener = None
        self.source_reserve = None  # the source port, bound and not listening
        self.title_listener, self.port = self.bind_pair(args.port)
        self.source_thread = None
        self.threads = []
        if not args.refuse:
            self.listen_source()
        self.start_thread(self.accept_loop, self.title_listener, self.handle_title)

    # --- sockets ---

    def make_listener(self, port, listening=True):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.args.recv_buffer:
            # Accepted sockets inherit it: a stalled reader fills up sooner.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.args.recv_buffer)
        s.bind((HOST, port))
        if listening:
            s.listen(16)
        s.settimeout(0.2)
        return s

    def reserve_source_port(self):
        """While the source port refuses, a socket stays bound to it without
        listening: a connect there is refused, and no other program (another
        test's client on an ephemeral port) can take the port meanwhile."""
        if self.source_reserve is None:
            try:
                self.source_reserve = self.make_listener(self.port + 1, listening=False)
            except OSError:
                self.source_reserve = None

    def bind_pair(self, port):
        """The title listener on port (0: a free port whose successor is free too)."""
        if port:
            return self.make_listener(port), port
        for _ in range(200):
            s = self.make_listener(0)
            p = s.getsockname()[1]
            if p >= 65535:
                s.close()
                continue
            try:
                self.source_reserve = self.make_listener(p + 1, listening=False)
                return s, p
            except OSError:
                s.close()
        raise RuntimeError("no free pair of ports")

    def listen_source(self):
        if self.source_listener is not None:
            return
        reserve, self.source_reserve = self.source_reserve, None
        if reserve is None:
            reserve = self.make_listener(self.port + 1, listening=False)
        reserve.listen(16)
        self.source_listener = reserve
        self.source_thread = self.start_thread(self.accept_loop, self.source_listener, self.handle_source)

    def refuse_source(self):
        listener = self.source_listener
        if listener is None:
            return
        self.source_listener = None
        listener.close()
        if self.source_thread is not None:
            self.source_thread.join()
            self.source_thread = None
        if not self.stopping.is_set():
            self.reserve_source_port()

    def start_thread(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self.threads.append(t)
        return t

    def accept_loop(self, listener, handler):
        while not self.stopping.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return  # closed by refuse or quit
            conn.settimeout(None)
            self.start_thread(handler, conn)

    # --- source connections ---

    def delay(self):
        with self.cfg.lock:
            seconds = self.cfg.reply_delay
        end = time.time() + seconds
        while time.time() < end and not self.stopping.is_set():
            time.sleep(0.05)

    def handle_source(self, conn):
        with self.count_lock:
            self.source_count += 1
            n = self.source_count
        with self.source_lock:
            self.open_sources.add(conn)
        self.rec.event("source-connect %d" % n)
        login = open(self.rec.path("source-%d.login" % n), "ab", buffering=0)
        audio_bytes = 0
        reason = "closed by client"
        try:
            buf = b""
            # The password line.
            line, buf = recv_line(conn, buf)
            login.write(line + b"\n")
            self.delay()
            with self.cfg.lock:
                password = self.cfg.password
            if line.rstrip(b"\r").decode("latin-1") != password:
                self.rec.event("login-bad %d" % n)
                if self.cfg.bad_password_reply:
                    conn.sendall(self.cfg.bad_password_reply)
                reason = "bad password"
                return
            self.rec.event("login-ok %d" % n)
            conn.sendall(b"OK2\r\nicy-caps:11\r\n\r\n")
            # Header lines up to the empty line.
            headers = open(self.rec.path("source-%d.headers" % n), "a", buffering=1)
            content_type = ""
            while True:
                line, buf = recv_line(conn, buf)
                login.write(line + b"\n")
                text = line.rstrip(b"\r").decode("latin-1")
                if text == "":
                    break
                headers.write(text + "\n")
                if text.lower().startswith("content-type:"):
                    content_type = text.split(":", 1)[1]
            headers.close()
            self.rec.event("headers-done %d" % n)
            ext = extension_for(content_type)
            audio = open(self.rec.path("source-%d.audio" % n), "ab", buffering=0)
            arrivals = open(self.rec.path("source-%d.arrivals" % n), "a", buffering=1)

            def keep(data):
                nonlocal audio_bytes
                audio.write(data)
                self.rec.stream_audio(ext, data)
                arrivals.write("%.3f %d\n" % (time.time(), len(data)))
                audio_bytes += len(data)

            if buf:
                keep(buf)
            # The read-rate limit counts from when it was set (or the connection began).
            rate, rate_start, rate_bytes = None, 0.0, 0
            while not self.stopping.is_set():
                with self.cfg.lock:
                    stall = self.cfg.stall
                    close_after = self.cfg.close_after
                    read_rate = self.cfg.read_rate
                if close_after and audio_bytes >= close_after:
                    reason = "closed after %d bytes" % audio_bytes
                    return
                if stall:
                    time.sleep(0.05)
                    continue
                if read_rate != rate:
                    rate, rate_start, rate_bytes = read_rate, time.time(), audio_bytes
                want = 65536
                if rate:
                    allowed = int((time.time() - rate_start) * rate) - (audio_bytes - rate_bytes)
                    if allowed < 1:
                        time.sleep(0.02)
                        continue
                    want = min(want, allowed)
                conn.settimeout(0.2)
                try:
                    if close_after:
                        want = max(1, min(want, close_after - audio_bytes))
                    data = conn.recv(want)
                except socket.timeout:
                    continue
                if not data:
                    return
                keep(data)
        except (EOFError, ConnectionError, OSError):
            pass
        finally:
            login.close()
            with self.source_lock:
                self.open_sources.discard(conn)
            try:
                conn.close()
            except OSError:
                pass
            self.rec.event("source-closed %d bytes=%d %s" % (n, audio_bytes, reason))

    def close_sources(self):
        with self.source_lock:
            conns = list(self.open_sources)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # --- title requests ---

    def handle_title(self, conn):
        with self.count_lock:
            self.title_count += 1
            n = self.title_count
        try:
            conn.settimeout(5.0)
            data = b""
            while b"\r\n\r\n" not in data and b"\n\n" not in data:
                try:
                    piece = conn.recv(4096)
                except socket.timeout:
                    break
                if not piece:
                    break
                data += piece
            with open(self.rec.path("title-%d.request" % n), "wb") as f:
                f.write(data)
            first = data.split(b"\n", 1)[0].rstrip(b"\r").decode("latin-1")
            parts = first.split(" ")
            target = parts[1] if len(parts) >= 2 else ""
            url = urllib.parse.urlsplit(target)
            query = {}
            for piece in url.query.split("&"):
                if "=" in piece:
                    k, v = piece.split("=", 1)
                    query[k] = urllib.parse.unquote(v, encoding="utf-8", errors="replace")
            with self.cfg.lock:
                password = self.cfg.password
                status = self.cfg.title_status
                lf = self.cfg.title_lf
                silent = self.cfg.title_silent
            if url.path != "/admin.cgi" or query.get("mode") != "updinfo":
                status = 404
            elif query.get("pass") != password:
                status = 403
            song = query.get("song", "")
            self.rec.title(song, "silent" if silent else str(status))
            self.rec.event("title %d status=%s" % (n, "silent" if silent else status))
            self.delay()
            if silent:
                return
            reason = {200: "OK", 403: "Forbidden", 404: "Not Found"}.get(status, "Error")
            eol = "\n" if lf else "\r\n"
            body = "<html><body>%s</body></html>" % reason
            reply = "HTTP/1.0 %d %s%sContent-Type:text/html%s%s%s" % (status, reason, eol, eol, eol, body)
            conn.sendall(reply.encode("latin-1"))
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    # --- control ---

    def command(self, line):
        words = line.split()
        if not words:
            return None
        cmd, rest = words[0], words[1:]
        c = self.cfg

        def on_off():
            if not rest or rest[0] not in ("on", "off"):
                raise ValueError("expected on or off")
            return rest[0] == "on"

        if cmd == "refuse":
            self.refuse_source()
        elif cmd == "accept":
            self.listen_source()
        elif cmd == "stall":
            with c.lock:
                c.stall = True
        elif cmd == "resume":
            with c.lock:
                c.stall = False
        elif cmd == "read-rate":
            with c.lock:
                c.read_rate = int(rest[0])
        elif cmd == "close":
            self.close_sources()
        elif cmd == "close-after":
            with c.lock:
                c.close_after = int(rest[0])
        elif cmd == "reply-delay":
            with c.lock:
                c.reply_delay = float(rest[0])
        elif cmd == "password":
            with c.lock:
                c.password = line.split(None, 1)[1] if len(words) > 1 else ""
        elif cmd == "title-status":
            with c.lock:
                c.title_status = int(rest[0])
        elif cmd == "title-lf":
            v = on_off()
            with c.lock:
                c.title_lf = v
        elif cmd == "title-silent":
            v = on_off()
            with c.lock:
                c.title_silent = v
        elif cmd == "quit":
            return "quit"
        else:
            raise ValueError("unknown command " + cmd)
        self.rec.event("command " + line)
        return "ok"

    def run(self):
        print("PORT %d" % self.port, flush=True)
        print("READY", flush=True)
        if self.args.no_commands:
            stop = threading.Event()
            for s in (signal.SIGINT, signal.SIGTERM):
                signal.signal(s, lambda *_: stop.set())
            while not stop.wait(0.5):
                pass
            self.stop()
            return
        for raw in sys.stdin:
            line = raw.strip()
            try:
                result = self.command(line)
            except (ValueError, IndexError, OSError) as e:
                print("ERR %s" % e, flush=True)
                continue
            if result is None:
                continue
            print("OK %s" % line, flush=True)
            if result == "quit":
                break
        self.stop()

    def stop(self):
        self.stopping.set()
        self.refuse_source()
        if self.source_reserve is not None:
            self.source_reserve.close()
            self.source_reserve = None
        self.close_sources()
        self.title_listener.close()
        for t in list(self.threads):
            t.join(timeout=2.0)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, default=0,
                   help="title port; the source port is PORT+1 (default 0: choose a free pair and print it)")
    p.add_argument("--password", default="changeme", help="the source and title password (default %(default)s)")
    p.add_argument("--out-dir", default=".", help="folder for the recorded files (default: the current folder)")
    p.add_argument("--refuse", action="store_true", help="start without listening on the source port")
    p.add_argument("--stall", action="store_true", help="start without reading source audio")
    p.add_argument("--read-rate", type=int, default=0, metavar="BYTES",
                   help="read source audio no faster than that many bytes a second (0: no limit)")
    p.add_argument("--close-after", type=int, default=0, metavar="BYTES",
                   help="close each source connection after that many audio bytes")
    p.add_argument("--reply-delay", type=float, default=0.0, metavar="SECONDS",
                   help="wait before answering a login or a title request")
    p.add_argument("--title-status", type=int, default=200, metavar="CODE",
                   help="status answered to title requests with the right password (default 200)")
    p.add_argument("--title-lf", action="store_true", help="answer title requests with LF-only line ends")
    p.add_argument("--title-silent", action="store_true", help="close title connections without a reply")
    p.add_argument("--no-commands", action="store_true",
                   help="do not read commands from standard input; run until SIGINT or SIGTERM")
    p.add_argument("--bad-password-reply", default="invalid password\\r\\n", metavar="TEXT",
                   help="reply to a wrong password, with Python escapes; empty: close without a reply")
    p.add_argument("--recv-buffer", type=int, default=0, metavar="BYTES",
                   help="receive buffer size of accepted sockets (0: the system's)")
    args = p.parse_args()
    server(args).run()


if __name__ == "__main__":
    main()
