#!/usr/bin/env python3
"""System tests of live sources that stop or lie, against a real streaming
server: Debian's icecast2 (tests/peer/icecast.py) with a source time-out of
10 s, which drops a source that sends nothing for that long and every
listener with it. The real vt_coder streams its playlist to it as one MP3
endpoint of 128 kbit/s; a listener records the mount while a live source
misbehaves: a DJ who goes silent, a DJ at half real time, a relay whose
upstream stops or trickles, a capture pipe without a writer. In each, the
server keeps the program's one source connection for the whole test, every
5 s slot at the listener holds at least 90 % of the bit rate and no gap is
2 s or longer.

Run by ctest one scenario at a time: icecast_system.py <ClassName>. The
program is found through VT_BINARY_DIR (the build folder)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peer"))

import icecast  # noqa: E402
import peers  # noqa: E402
import isolation_system as iso  # noqa: E402

PEERS = os.path.join(HERE, "..", "peer")
PASSWORD = "pw"  # what coderRun gives its endpoints
SETTLE = 3.0     # seconds after the listener's start before the slots count


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def calendar_event(kind, body, start_in, seconds):
    """A calendar with one event that starts start_in seconds from now (a
    negative value: already running) and lasts seconds."""
    start = time.localtime(time.time() + start_in)
    return ('<?xml version="1.0" encoding="UTF-8" ?>\n<eventlist>\n<event type="%s">\n%s\n'
            '<calendar starttime="%s" startdate="%s" duration="%s" />\n</event>\n</eventlist>\n'
            % (kind, body, time.strftime("%H:%M:%S", start), time.strftime("%Y/%m/%d", start),
               time.strftime("%H:%M:%S", time.gmtime(seconds))))


class icecastTest(unittest.TestCase):
    """vt_coder on the air at a fresh icecast2, with a listener on its mount."""

    def setUp(self):
        peers.require_binary(self, iso.BINARY)
        peers.require(self, "icecast2", peers.package("icecast2"), icecast.available())
        self.dir = tempfile.mkdtemp(prefix="vt_icecast_")
        self.server = icecast.icecastServer(self.dir, source_password=PASSWORD)
        self.djport = icecast.free_port_pair()  # the version-1 DJ listener is djport + 1
        self.coder = None
        self.listener = None
        self.peers = []
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
                child.wait()
        if self.listener:
            self.listener.stop()
        if self.coder:
            self.coder.stop()
        for p in self.peers:
            p.stop()
        self.server.stop()
        if iso.isolationTest._outcome_failed(self):
            for k, t in iso.read_log(os.path.join(self.dir, "vt.log"))[-80:]:
                sys.stderr.write("  log: %s %s\n" % (k, t))
            sys.stderr.write(self.server.log_text()[-3000:])
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, extra="", calendar=None, tracks=None):
        """The program on the air and the listener recording; returns the
        time from which the slots count."""
        with open(os.path.join(self.dir, "calendar.xml"), "w") as f:
            f.write(calendar or '<?xml version="1.0" encoding="UTF-8" ?>\n<eventlist>\n</eventlist>\n')
        extra = ("djport=%d\ndjport2=0\nflashpolicyserverport=0\nadminport=0\n" % self.djport) + extra
        self.coder = iso.coderRun(self.dir, [(self.server.port, iso.BITRATE, "mp3")], extra, tracks)
        self.assertTrue(iso.wait_until(self.server.mount_up, 30), self.coder.texts())
        self.listener = icecast.mountListener(self.server.port)
        return time.monotonic() + SETTLE

    def tone(self, name, frequency, seconds):
        """A 128 kbit/s MP3 tone, as a live source sends it."""
        path = os.path.join(self.dir, name + ".mp3")
        subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", "-C", "128", path, "synth", str(seconds),
                        "sine", str(frequency), "vol", "0.5"], check=True)
        return path

    def dj(self, path, rate, hold):
        """The version-1 DJ client sending path at rate bytes a second, then
        connected and silent for hold seconds. Its account is enabled by the
        calendar's first look: until then the login is refused and tried
        again."""
        log = os.path.join(self.dir, "dj.out")
        for _ in range(30):
            with open(log, "w") as out:
                child = subprocess.Popen([sys.executable, os.path.join(PEERS, "djv1client.py"), "--port",
                                          str(self.djport), "--login", "night", "--password", "moon", "--header",
                                          "Content-Type: audio/mpeg", "--file", path, "--rate", str(rate),
                                          "--hold", str(hold)], stdout=out, stderr=subprocess.STDOUT)
            self.children.append(child)
            self.assertTrue(iso.wait_until(lambda: "REPLY" in read_text(log), 10), read_text(log))
            if "OK2" in read_text(log):
                return child
            child.wait(10)
            time.sleep(1)
        self.fail("the DJ was never let on the air")

    def upstream(self, route):
        """tests/peer/relayserver.py serving route at /live; its URL."""
        routes = os.path.join(self.dir, "routes.json")
        with open(routes, "w") as f:
            json.dump({"/live": route}, f)
        p = iso.peer("relayserver.py", os.path.join(self.dir, "upstream"),
                     ["--routes", routes, "--out-dir", os.path.join(self.dir, "upstream")])
        self.peers.append(p)
        return "http://127.0.0.1:%d/live" % p.port

    def logged(self, text):
        return any(text in t for t in self.coder.texts())

    def assert_on_air(self, start, span):
        """The listener's slots over [start, start + span) and the server's
        source connections: one connection, every slot at 90 % of the bit
        rate, no gap of 2 s."""
        time.sleep(max(0.0, start + span + 0.5 - time.monotonic()))
        counts, gap = iso.slots(self.listener.pieces(), start, span)
        sys.stderr.write("%s: slots %s, worst %.1f %% of nominal, longest gap %.2f s, %s source connection(s)\n"
                         % (self.id(), counts, 100.0 * min(counts) / (iso.BYTES_PER_SECOND * iso.SLOT), gap,
                            self.server.source_connections()))
        self.assertIsNone(self.listener.ended)
        self.assertEqual(1, self.server.source_connections())
        floor = iso.SLOT_SHARE * iso.BYTES_PER_SECOND * iso.SLOT
        self.assertTrue(all(c >= floor for c in counts), "slots below %d bytes: %s" % (floor, counts))
        self.assertLess(gap, iso.MAX_GAP)


class PlaylistTest(icecastTest):
    """The playlist alone, through a change of track: the measure that the
    live sources are held to."""

    def test_playlist(self):
        start = self.start(tracks=[("a", 440, 6.0), ("b", 660, 6.0)])
        self.assert_on_air(start, 15)


DJ_ACCOUNT = "djlogin_1=night\ndjpassword_1=moon\ndjpriority_1=1\n"
DJ_CALENDAR = calendar_event("dj", '<dj archive="0">night</dj>', -60, 3600)


class SilentDJTest(icecastTest):
    """A DJ who logs in, sends two seconds and then nothing for 40 s: the DJ
    keeps the air until autodumpsourcetime (30 s) and the playlist comes
    back; the server never sees the station go quiet."""

    def test_silent_dj(self):
        start = self.start(DJ_ACCOUNT, DJ_CALENDAR)
        child = self.dj(self.tone("dj", 880, 2), iso.BYTES_PER_SECOND, 40)
        self.assertTrue(iso.wait_until(lambda: self.logged("[DJPROTOCOLVANTOR] Connected"), 10))
        self.assert_on_air(start, 45)
        self.assertTrue(self.logged("[DJPROTOCOLVANTOR] Auto dump timeout receiving stream"))
        child.wait(10)


class SlowDJTest(icecastTest):
    """A DJ whose 128 kbit/s stream comes at half real time for 24 s."""

    def test_dj_at_half_real_time(self):
        start = self.start(DJ_ACCOUNT, DJ_CALENDAR)
        self.dj(self.tone("dj", 880, 12), iso.BYTES_PER_SECOND // 2, 0)
        self.assertTrue(iso.wait_until(lambda: self.logged("[DJPROTOCOLVANTOR] Connected"), 10))
        self.assert_on_air(start, 25)


RELAY_TRACKS = [("a", 440, 8.0), ("b", 660, 8.0)]


class relayTest(icecastTest):
    def relay_scenario(self, body, span, line):
        """A relay event from 5 s after the start to a stand-in upstream
        that sends a 128 kbit/s MP3 as body says; line: what the relay logs
        when the upstream loses the air."""
        body = dict(body, audio_file=self.tone("relay", 880, 10))
        url = self.upstream({"status": "ICY 200 OK", "headers": [["content-type", "audio/mpeg"], ["icy-br", "128"]],
                             "body": body})
        start = self.start("", calendar_event("relay", '<relay priority="1" url="%s" />' % url, 5, 3600),
                           RELAY_TRACKS)
        self.assertTrue(iso.wait_until(lambda: self.logged("[SOURCERELAY] ICY 200 OK"), 20))
        self.assert_on_air(start, span)
        self.assertTrue(self.logged(line))


class StalledRelayTest(relayTest):
    """A relay whose upstream sends 5 s of its stream and then nothing for
    30 s: the relay keeps the air until its 15 s wait for data ends, and
    tries again."""

    def test_stalled_upstream(self):
        self.relay_scenario({"rate": iso.BYTES_PER_SECOND, "bytes": 5 * iso.BYTES_PER_SECOND, "then": "hold"}, 35,
                            "[SOURCERELAY] Timeout while waiting for data")


class TricklingRelayTest(relayTest):
    """A relay whose upstream sends at a tenth of its stream's rate: the
    relay keeps the air until "Stream too slow", and tries again."""

    def test_trickling_upstream(self):
        self.relay_scenario({"rate": iso.BYTES_PER_SECOND // 10}, 30, "[SOURCERELAY] Stream too slow from")


class CaptureWithoutWriterTest(icecastTest):
    """The sound card switched on, read from a named pipe that no program
    writes for 20 s."""

    def test_capture_pipe_without_writer(self):
        pipe = os.path.join(self.dir, "capture.pipe")
        os.mkfifo(pipe)
        start = self.start("capture=1\ncapturedevice=%s\n" % pipe)
        self.assert_on_air(start, 20)


if __name__ == "__main__":
    peers.main()
