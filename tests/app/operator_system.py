#!/usr/bin/env python3
"""System tests of a station operator's first runs: what examples/vt_coder.conf
opens as shipped, an empty music folder that fills while the station runs,
and the README's Icecast 2.4 set-up with the example's two endpoints, against
a real icecast2 (tests/peer/icecast.py).

Run by ctest one class at a time: operator_system.py <ClassName>. The program
is found through VT_BINARY_DIR (the build folder)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peer"))

import icecast  # noqa: E402
import peers  # noqa: E402
import isolation_system as iso  # noqa: E402

EXAMPLE = os.path.join(SOURCE, "examples", "vt_coder.conf")
README = os.path.join(SOURCE, "README.md")


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def listening_ports(pid):
    """The TCP ports the process listens on, from its descriptors and the
    kernel's socket tables."""
    inodes = set()
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            link = os.readlink(os.path.join(fds, fd))
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", link)
        if m:
            inodes.add(m.group(1))
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            lines = read_text("/proc/%d/net/%s" % (pid, table)).splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def example_config(folder, replace=()):
    """The example as shipped with its paths under folder (the folders made)
    and each (old, new) of replace applied to its statements."""
    paths = {
        "playlistfile": os.path.join(folder, "music", "station.lst"),
        "playlists": os.path.join(folder, "priority") + "/",
        "archive": os.path.join(folder, "priority", "archived") + "/",
        "calendarfile": os.path.join(folder, "calendar.xml"),
        "logfile": os.path.join(folder, "log", "vt_coder.log"),
    }
    for d in ("music", "priority", os.path.join("priority", "archived"), "log"):
        os.makedirs(os.path.join(folder, d), exist_ok=True)
    lines = []
    for line in read_text(EXAMPLE).splitlines():
        name = line.split("=", 1)[0]
        if not line.startswith((";", "#")) and name in paths:
            line = "%s=%s" % (name, paths[name])
        for old, new in replace:
            if line == old:
                line = new
        lines.append(line)
    config = os.path.join(folder, "vt.conf")
    with open(config, "w") as f:
        f.write("\n".join(lines) + "\n")
    # The list the example describes, beside the files it plays.
    with open(paths["playlistfile"], "w") as f:
        f.write("*.mp3\n")
    return config, paths


def readme_icecast_snippet():
    """The README's listen-socket snippet: its indented block that holds
    <listen-socket>, as a reader would copy it."""
    blocks, block = [], []
    for line in read_text(README).splitlines() + [""]:
        if line.startswith("    ") or (block and not line.strip()):
            block.append(line[4:])
        else:
            if block:
                blocks.append("\n".join(block).strip())
            block = []
    found = [b for b in blocks if "<listen-socket>" in b]
    if len(found) != 1:
        raise AssertionError("the README has %d blocks with <listen-socket>" % len(found))
    return found[0]


class program:
    """vt_coder in the foreground with the given configuration."""

    def __init__(self, config, log, cwd):
        self.log = log
        self.proc = subprocess.Popen([iso.BINARY, config], cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def texts(self, kind=None):
        return iso.log_texts(self.log, kind)

    def logged(self, text):
        return any(text in t for t in self.texts())

    def stop(self):
        return iso.stop_program(self.proc)


class operatorTest(unittest.TestCase):
    def setUp(self):
        peers.require_binary(self, iso.BINARY)
        self.dir = tempfile.mkdtemp(prefix="vt_operator_")
        self.runs, self.servers, self.listeners = [], [], []

    def tearDown(self):
        for listener in self.listeners:
            listener.stop()
        for r in self.runs:
            r.stop()
        for s in self.servers:
            s.stop()
        if iso.isolationTest._outcome_failed(self):
            for r in self.runs:
                for k, t in iso.read_log(r.log)[-80:]:
                    sys.stderr.write("  log: %s %s\n" % (k, t))
            for s in self.servers:
                sys.stderr.write(s.log_text()[-3000:])
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_program(self, config, log):
        r = program(config, log, self.dir)
        self.runs.append(r)
        return r

    def icecast(self, **kw):
        peers.require(self, "icecast2", peers.package("icecast2"), icecast.available())
        server = icecast.icecastServer(self.dir, **kw)
        self.servers.append(server)
        return server

    def listen(self, port, mount):
        listener = icecast.mountListener(port, mount)
        self.listeners.append(listener)
        return listener

    def assert_fed(self, server, listener, start, span, connections=1):
        """Every slot of [start, start + span) at the listener holds 90 % of
        the bit rate, no gap is 2 s, and the server kept the source connection."""
        time.sleep(max(0.0, start + span + 0.5 - time.monotonic()))
        counts, gap = iso.slots(listener.pieces(), start, span)
        self.assertIsNone(listener.ended)
        self.assertEqual(connections, server.source_connections())
        floor = iso.SLOT_SHARE * iso.BYTES_PER_SECOND * iso.SLOT
        self.assertTrue(all(c >= floor for c in counts), "slots below %d bytes: %s" % (floor, counts))
        self.assertLess(gap, iso.MAX_GAP)


class ExampleAdminTest(operatorTest):
    """The example as shipped, with its paths filled in, opens no admin
    listener (nor any other); with adminport set, the start names the port
    and the program listens there."""

    def test_the_example_opens_no_listener(self):
        config, paths = example_config(self.dir)
        r = self.run_program(config, paths["logfile"])
        self.assertTrue(iso.wait_until(lambda: r.logged("[MAIN] admin API off (adminport is 0)")), r.texts())
        self.assertTrue(iso.wait_until(lambda: r.logged("[DECODE] Playlist is empty")), r.texts())
        self.assertEqual(set(), listening_ports(r.proc.pid))
        self.assertEqual(0, r.stop())
        self.assertEqual([], [t for t in r.texts("E") if "[STREAM]" not in t])

    def test_with_adminport_set_the_start_names_it(self):
        port = icecast.free_port_pair()
        config, paths = example_config(self.dir, [
            (";adminport=8086", "adminport=%d" % port),
            (";adminpassword=change-this-admin-password", "adminpassword=own-admin-password")])
        r = self.run_program(config, paths["logfile"])
        line = "[MAIN] admin API listening on port %d of every address" % port
        self.assertTrue(iso.wait_until(lambda: line in r.texts("I")), r.texts())
        self.assertEqual({port}, listening_ports(r.proc.pid))
        self.assertEqual(0, r.stop())


class EmptyFolderTest(operatorTest):
    """A wildcard over a music folder that is empty at the start: the road
    runs on silence, so icecast2 keeps the one source connection and its
    listener the full rate, and files copied in later are heard within a
    retry or two."""

    def test_files_copied_into_an_empty_folder_are_played(self):
        server = self.icecast(source_password="pw")
        config, paths = example_config(self.dir, [
            ("serverport_1=8000", "serverport_1=%d" % server.port),
            ("password_1=change-this-mp3-password", "password_1=pw"),
            # One endpoint: the second has no server here.
            ("serverip_2=127.0.0.1", "serverip_2="), ("password_2=change-this-aac-password", ""),
            ("shuffle=1", "shuffle=0")])
        music = os.path.dirname(paths["playlistfile"])
        r = self.run_program(config, paths["logfile"])
        self.assertTrue(iso.wait_until(server.mount_up, 30), r.texts())
        listener = self.listen(server.port, icecast.MOUNT)
        start = time.monotonic() + 2.0
        # Longer than icecast's source time-out: the silence keeps the mount.
        time.sleep(icecast.SOURCE_TIMEOUT + 3.0)
        self.assertEqual(1, r.texts().count("[DECODE] Playlist is empty"))

        # Copied in as an operator's tools do it: written aside, then moved.
        tracks = []
        for name, frequency in (("first", 440), ("second", 660)):
            made = iso.make_track(self.dir, name, frequency, 8.0)
            target = os.path.join(music, name + ".mp3")
            shutil.move(made, target)
            tracks.append(target)
        copied = time.monotonic()
        heard = lambda: any(t.startswith("[DECODE] Next file is " + music) for t in r.texts())
        self.assertTrue(iso.wait_until(heard, 30), r.texts())
        # A retry comes every 2 s of the clock: one or two of them.
        self.assertLess(time.monotonic() - copied, 6.0)
        self.assertTrue(iso.wait_until(lambda: "Artist - Title first" in server.stats()
                                       or "Artist - Title second" in server.stats(), 30), server.stats())
        self.assert_fed(server, listener, start, 25)
        texts = r.texts()
        self.assertEqual(1, texts.count("[DECODE] Playlist is empty"))
        self.assertEqual(1, len([t for t in texts if t.startswith("[DECODE] Playlist is back, ")]), texts)
        self.assertEqual(0, r.stop())


class ReadmeIcecastTest(operatorTest):
    """The README's listen-socket snippet, as it stands, in a real icecast2's
    configuration (its two ports moved to free ones), and the example's two
    endpoints with their passwords: both mounts are fed at their bit rates
    with one source connection each, and carry the playing track's title."""

    def test_the_readme_set_up_takes_the_example(self):
        snippet = readme_icecast_snippet()
        mp3, aac = icecast.free_port_pair(), icecast.free_port_pair()
        for old, new in (("8000", mp3), ("8010", aac)):
            self.assertEqual(1, snippet.count("<port>%s</port>" % old), snippet)
            snippet = snippet.replace("<port>%s</port>" % old, "<port>%d</port>" % new)
        # The server's own source password is none of the endpoints': the mounts' passwords count.
        server = self.icecast(source_password="not-the-endpoints", listen=snippet, ports=[mp3, aac])
        config, paths = example_config(self.dir, [
            ("serverport_1=8000", "serverport_1=%d" % mp3), ("serverport_2=8010", "serverport_2=%d" % aac)])
        music = os.path.dirname(paths["playlistfile"])
        for name, frequency in (("first", 440), ("second", 660)):
            shutil.move(iso.make_track(self.dir, name, frequency, 20.0), os.path.join(music, name + ".mp3"))
        r = self.run_program(config, paths["logfile"])
        for mount in ("/mp3-128k", "/aac-96k"):
            self.assertTrue(iso.wait_until(lambda: server.mount_up(mount), 30), (mount, r.texts(), server.stats()))
        # Every port serves every mount.
        listeners = {"/mp3-128k": self.listen(mp3, "/mp3-128k"), "/aac-96k": self.listen(mp3, "/aac-96k")}
        start = time.monotonic() + 3.0
        time.sleep(max(0.0, start + 10.5 - time.monotonic()))
        for mount, bitrate in (("/mp3-128k", 128000), ("/aac-96k", 96000)):
            counts, gap = iso.slots(listeners[mount].pieces(), start, 10)
            floor = iso.SLOT_SHARE * bitrate / 8 * iso.SLOT
            self.assertTrue(all(c >= floor for c in counts), "%s: slots below %d bytes: %s" % (mount, floor, counts))
            self.assertLess(gap, iso.MAX_GAP, mount)
            self.assertIsNone(listeners[mount].ended, mount)
        self.assertEqual(2, server.source_connections())
        stats = server.stats()
        self.assertEqual(2, len(re.findall(r"<title>Artist - Title (first|second)</title>", stats)), stats)
        self.assertEqual([], [t for t in r.texts() if "Disconnecting from stream host" in t])
        self.assertEqual(0, r.stop())


if __name__ == "__main__":
    peers.main()
