#!/usr/bin/env python3
"""A real streaming server for system tests: Debian's icecast2 (2.4), with a
config of its own in a fresh folder, on free loopback ports, with a source
time-out of 10 s (a source that sends nothing for 10 s is dropped, and its
listeners with it). It refuses to run as root: as root it is started as the
system user the package makes (icecast2).

    server = icecastServer(folder)     # started, listening; server.stop() after
    server.port                        # listeners and titles; sources on port + 1
    server.source_connections()        # source logins since the start
    listener = mountListener(server.port, "/stream")   # records the mount
    listener.pieces()                  # [(time, bytes)] of what came
    listener.audio()                   # the bytes themselves

Run as a script it starts a server and prints "PORT <n>" and "READY", and
stops at "quit" on standard input (or its end).

Python 3 standard library only."""

import base64
import os
import pwd
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.request

ICECAST = "/usr/bin/icecast2"
RUN_AS = "icecast2"
SOURCE_PASSWORD = "src-pw"
ADMIN_USER = "admin"
ADMIN_PASSWORD = "adm-pw"
MOUNT = "/stream"
SOURCE_TIMEOUT = 10


def available():
    """True when icecast2 is installed (and, as root, its user exists)."""
    if not os.access(ICECAST, os.X_OK):
        return False
    if os.geteuid() == 0:
        try:
            pwd.getpwnam(RUN_AS)
        except KeyError:
            return False
    return True


def ephemeral_port_floor():
    """The lowest port the kernel hands out by itself (to a bind to port 0 or a connect)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port_pair():
    """A port p with p and p + 1 free on 127.0.0.1 (the source port is p + 1).
    Taken below the kernel's own range where there is room, so that no connect
    elsewhere on the machine is handed either before the program binds them."""
    floor = ephemeral_port_floor()
    pick = random.SystemRandom()
    for _ in range(200):
        if floor - 2 > 20001:
            port = pick.randint(20001, floor - 2)
        else:
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
        if port >= 65535:
            continue
        try:
            with socket.socket() as a, socket.socket() as b:
                a.bind(("127.0.0.1", port))
                b.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise RuntimeError("no two free ports in a row")


def read_pid(path):
    """The process id in a pid file, 0 while there is none."""
    try:
        with open(path) as f:
            return int(f.read().strip() or 0)
    except (OSError, ValueError):
        return 0


def listening_ports(pid):
    """The TCP ports on which process pid listens (IPv4 and IPv6), from /proc."""
    if pid <= 0:
        return set()
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        lines = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            if os.path.exists(table):
                with open(table) as f:
                    lines += f.read().splitlines()[1:]
    except OSError:
        return set()
    ports = set()
    for line in lines:
        fields = line.split()
        if len(fields) > 9 and fields[3] == "0A" and fields[9] in inodes:
            ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


CONFIG = """<icecast>
  <location>test</location>
  <admin>test@localhost</admin>
  <hostname>127.0.0.1</hostname>
  <limits>
    <clients>20</clients>
    <sources>4</sources>
    <queue-size>524288</queue-size>
    <client-timeout>30</client-timeout>
    <header-timeout>15</header-timeout>
    <source-timeout>{timeout}</source-timeout>
    <burst-on-connect>0</burst-on-connect>
  </limits>
  <authentication>
    <source-password>{source}</source-password>
    <relay-password>{source}</relay-password>
    <admin-user>{admin_user}</admin-user>
    <admin-password>{admin}</admin-password>
  </authentication>
{listen}
  <fileserve>0</fileserve>
  <paths>
    <basedir>{dir}</basedir>
    <logdir>{dir}/log</logdir>
    <pidfile>{dir}/icecast.pid</pidfile>
    <webroot>/usr/share/icecast2/web</webroot>
    <adminroot>/usr/share/icecast2/admin</adminroot>
  </paths>
  <logging>
    <accesslog>access.log</accesslog>
    <errorlog>error.log</errorlog>
    <loglevel>3</loglevel>
  </logging>
  <security>
    <chroot>0</chroot>
  </security>
</icecast>
"""


LISTEN = """  <listen-socket>
    <port>{port}</port>
    <bind-address>127.0.0.1</bind-address>
    <shoutcast-mount>{mount}</shoutcast-mount>
  </listen-socket>"""


class icecastServer:
    """icecast2 on its own ports with its config, logs and pid file in folder
    (a new subfolder "icecast" of it). listen, when given, stands in for the
    one listen-socket on a free port pair (it may add mount elements too);
    ports are then the listen ports it opens, each with its source port + 1,
    and port is the first of them."""

    def __init__(self, folder, source_password=SOURCE_PASSWORD, timeout=SOURCE_TIMEOUT, listen=None, ports=None):
        self.dir = os.path.join(folder, "icecast")
        os.makedirs(os.path.join(self.dir, "log"), exist_ok=True)
        self.config = os.path.join(self.dir, "icecast.xml")
        self.proc = None
        # The ports are free when picked, but another test may bind one before
        # the server does; the server then runs without it and a connect there
        # reaches the other program. Only ports the server itself listens on
        # count, and a pair it did not get is picked again (the caller's own
        # listen block names its ports, so it has one try).
        for _ in range(1 if listen is not None else 5):
            self.ports = list(ports) if listen is not None else [free_port_pair()]
            self.port = self.ports[0]
            block = listen if listen is not None else LISTEN.format(port=self.port, mount=MOUNT)
            with open(self.config, "w") as f:
                f.write(CONFIG.format(timeout=timeout, source=source_password, admin_user=ADMIN_USER,
                                      admin=ADMIN_PASSWORD, listen=block, dir=self.dir))
            if self._start():
                return
        output = self.log_text()
        self.stop()
        raise RuntimeError("icecast2 did not start:\n" + output)

    def _start(self):
        """Starts the server; true once it listens on every port of self.ports and its source port."""
        command = [ICECAST, "-c", self.config]
        if os.geteuid() == 0:
            user = pwd.getpwnam(RUN_AS)
            # Its folder is its own; the folders above must let it pass.
            for root, dirs, files in os.walk(self.dir):
                for name in [root] + [os.path.join(root, n) for n in dirs + files]:
                    os.chown(name, user.pw_uid, user.pw_gid)
            parent = os.path.dirname(self.dir)
            while parent not in ("/", ""):
                os.chmod(parent, os.stat(parent).st_mode | 0o011)
                parent = os.path.dirname(parent)
            command = ["runuser", "-u", RUN_AS, "--"] + command
        pidfile = os.path.join(self.dir, "icecast.pid")
        if os.path.exists(pidfile):
            os.remove(pidfile)
        with open(os.path.join(self.dir, "stdout"), "wb") as out:
            self.proc = subprocess.Popen(command, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
        wanted = set(self.ports) | {port + 1 for port in self.ports}
        end = time.monotonic() + 20
        while time.monotonic() < end and self.proc.poll() is None:
            if wanted <= listening_ports(read_pid(pidfile)):
                return True
            if "Could not create listener socket" in self.log_text():
                break
            time.sleep(0.1)
        self.stop()
        return False

    def log_text(self):
        out = ""
        for name in ("stdout", os.path.join("log", "error.log")):
            try:
                with open(os.path.join(self.dir, name), "rb") as f:
                    out += f.read().decode("utf-8", "replace")
            except OSError:
                pass
        return out

    def stats(self):
        """The server's /admin/stats XML, "" when it does not answer."""
        request = urllib.request.Request("http://127.0.0.1:%d/admin/stats" % self.port)
        token = base64.b64encode(("%s:%s" % (ADMIN_USER, ADMIN_PASSWORD)).encode()).decode()
        request.add_header("Authorization", "Basic " + token)
        try:
            with urllib.request.urlopen(request, timeout=5) as reply:
                return reply.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stat(self, name):
        m = re.search(r"<%s>(\d+)</%s>" % (name, name), self.stats())
        return int(m.group(1)) if m else None

    def source_connections(self):
        """Source logins since the start, from the server's own count."""
        return self.stat("source_total_connections")

    def mount_up(self, mount=MOUNT):
        return ('<source mount="%s">' % mount) in self.stats()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class mountListener:
    """A listener of the mount that records, from the first audio byte, when
    each piece arrived: (monotonic time, bytes). It waits for the mount to
    exist and then listens until stop(); a drop ends the recording (the
    listener does not come back, so a drop shows as a gap to the end)."""

    def __init__(self, port, mount=MOUNT, wait=30.0):
        self.arrivals = []
        self.data = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.ended = None  # why the recording ended before stop(), if it did
        self.sock = None
        end = time.monotonic() + wait
        while True:
            self.sock = socket.create_connection(("127.0.0.1", port), 5)
            self.sock.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: test-listener\r\n\r\n"
                               % mount).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                data = self.sock.recv(1)
                if not data:
                    break
                head += data
            if head.split(b" ")[1:2] == [b"200"]:
                break
            self.sock.close()
            if time.monotonic() > end:
                raise RuntimeError("the mount did not come up: %r" % head)
            time.sleep(0.2)
        self.sock.settimeout(0.5)
        self.thread = threading.Thread(target=self._record, daemon=True)
        self.thread.start()

    def _record(self):
        while not self.stopping.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                self.ended = str(e)
                return
            if not data:
                self.ended = "closed by the server"
                return
            with self.lock:
                self.arrivals.append((time.monotonic(), len(data)))
                self.data.append(data)

    def total(self):
        with self.lock:
            return sum(b for _, b in self.arrivals)

    def audio(self):
        """Every byte that came, in order."""
        with self.lock:
            return b"".join(self.data)

    def pieces(self):
        """[(time, bytes)] of every piece so far."""
        with self.lock:
            return list(self.arrivals)

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()


def main():
    import tempfile
    folder = tempfile.mkdtemp(prefix="vt_icecast_")
    server = icecastServer(folder)
    print("PORT %d" % server.port, flush=True)
    print("READY", flush=True)
    for line in sys.stdin:
        if line.strip() == "quit":
            break
    server.stop()
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
