#!/usr/bin/env python3
"""System tests of output isolation: the real vt_coder streams to one healthy
version-1 and one healthy version-2 stand-in server beside bad servers of
either version, and the healthy ones must get their audio at the bit rate
all along, the version-2 one its titles in the stream with the audio too.
Also the title timing of two endpoints of different bit rates.

Run by ctest one scenario at a time: isolation_system.py <ClassName>;
bench/bench_isolation.py prints the figure of the four-server run. The program is
found through VT_BINARY_DIR (the build folder)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "peer")
sys.path.insert(0, PEERS)
import peers  # noqa: E402
BINARY = os.path.join(os.environ.get("VT_BINARY_DIR", "."), "src", "app", "vt_coder")
WAIT = 30.0
LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\t([EWID])\tmsg:(.*)$")

BITRATE = 128000
BYTES_PER_SECOND = BITRATE // 8
SLOT = 5.0          # seconds per measured slot
SLOT_SHARE = 0.90   # each slot carries at least this share of the bit rate
MAX_GAP = 2.0       # seconds without any audio byte


def wait_until(condition, timeout=WAIT, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step)
    return condition()


def read_log(path):
    try:
        with open(path, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        m = LINE.match(line)
        out.append((m.group(1), m.group(2)) if m else ("?", line))
    return out


def log_texts(path, kind=None):
    """The texts of the log's lines, of one type letter or all."""
    return [t for k, t in read_log(path) if kind is None or k == kind]


def stop_program(proc):
    """SIGTERM, then the exit status; a program that has not ended in 30 s is killed."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


class peer:
    """A stand-in server process: v1server.py (commands on its standard
    input), hlx2server.py (see v2peer) or hangserver.py. Its port is read
    from its first line."""

    def __init__(self, script, out_dir, args=()):
        self.out_dir = out_dir
        os.makedirs(out_dir, exist_ok=True)
        self.proc = subprocess.Popen([sys.executable, os.path.join(PEERS, script)] + list(args),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     cwd=out_dir, text=True, bufsize=1)
        first = self.proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "PORT":
            raise RuntimeError("%s did not start: %r" % (script, first))
        self.port = int(first[1])
        if self.proc.stdout.readline().strip() != "READY":
            raise RuntimeError(script + " not ready")
        self.lock = threading.Lock()
        self.replies = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.replies.append(line.strip())

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        assert wait_until(lambda: ("OK " + text) in self.replies, 10), text

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    # --- what a v1server recorded (v2peer names its own files and events) ---

    CONNECT = "source-connect"      # the event of each new connection
    STREAMING = "headers-done"      # the event of each connection through its login
    FILE = "source-%d."             # the start of each connection's file names

    def events(self, kind):
        try:
            with open(os.path.join(self.out_dir, "events.log")) as f:
                return [l.split() for l in f if l.split()[1:2] == [kind]]
        except FileNotFoundError:
            return []

    def connections(self):
        return len(self.events(self.STREAMING))

    def last_streaming(self):
        """The number of the latest connection that got through its login."""
        done = self.events(self.STREAMING)
        return int(done[-1][2]) if done else 0

    def arrivals(self, n):
        """[(time, bytes)] of connection n: the first and the last word of each line."""
        try:
            with open(os.path.join(self.out_dir, self.FILE % n + "arrivals")) as f:
                return [(float(r[0]), int(r[-1])) for r in (l.split() for l in f) if len(r) >= 2]
        except FileNotFoundError:
            return []

    def all_arrivals(self):
        out = []
        for n in range(1, len(self.events(self.CONNECT)) + 1):
            out += self.arrivals(n)
        return sorted(out)

    def audio(self, n):
        try:
            with open(os.path.join(self.out_dir, self.FILE % n + "audio"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def titles(self):
        """[(time, song)] of the title requests answered 200."""
        try:
            with open(os.path.join(self.out_dir, "titles.log")) as f:
                rows = [l.rstrip("\n").split("\t") for l in f if l.strip()]
        except FileNotFoundError:
            return []
        return [(float(r[0]), r[1]) for r in rows if len(r) == 3 and r[2] == "200"]


V2_LOGIN = ["--stream-id", "7", "--user", "dj", "--auth", "s3cret", "--key", "k3y"]


class v2peer(peer):
    """hlx2server.py, read through the same questions as a version-1 peer."""

    CONNECT = "connect"
    STREAMING = "streaming"
    FILE = "conn-%d."

    def __init__(self, out_dir, args=()):
        peer.__init__(self, "hlx2server.py", out_dir, V2_LOGIN + list(args))

    def documents(self, n):
        """[(time, text)] of the metadata documents of connection n."""
        try:
            with open(os.path.join(self.out_dir, "docs.log")) as f:
                rows = [l.split() for l in f if l.strip()]
        except FileNotFoundError:
            return []
        out = []
        for r in rows:
            if int(r[2]) == n:
                with open(os.path.join(self.out_dir, "doc-%s.xml" % r[4]), "rb") as f:
                    out.append((float(r[0]), f.read().decode("utf-8", "replace")))
        return out


def slots(arrivals, start, span):
    """Bytes in each SLOT-second slot of [start, start + span) and the longest
    time in that span without a byte."""
    counts = [0] * int(span / SLOT)
    last = start
    gap = 0.0
    for t, b in arrivals:
        if t < start or t >= start + span:
            continue
        counts[int((t - start) / SLOT)] += b
        gap = max(gap, t - last)
        last = t
    return counts, max(gap, start + span - last)


def playout_time(arrivals, offset, bytes_per_second):
    """When a listener playing the connection's audio steadily hears the byte
    at offset: the audio comes in pieces (a third of a second or more), so the
    time is read off the steady line through the pieces' middles around it."""
    total = 0
    points = []
    for t, b in arrivals:
        points.append((total + b / 2.0, t))
        total += b
    near = [t - middle / bytes_per_second for middle, t in points
            if abs(middle - offset) <= 5.0 * bytes_per_second]
    if not near:
        return None
    near.sort()
    return offset / bytes_per_second + near[len(near) // 2]


def arrival_time(arrivals, offset):
    """When the byte at offset of a connection's audio arrived."""
    total = 0
    for t, b in arrivals:
        total += b
        if total > offset:
            return t
    return None


class coderRun:
    """vt_coder with a looping playlist of tone tracks and the given endpoints."""

    def __init__(self, folder, endpoints, extra="", tracks=None):
        self.dir = folder
        self.log = os.path.join(folder, "vt.log")
        tracks = tracks or [("a", 440, 40.0), ("b", 660, 40.0), ("c", 880, 40.0)]
        paths = [make_track(folder, name, freq, seconds) for name, freq, seconds in tracks]
        with open(os.path.join(folder, "master.lst"), "w") as f:
            f.write("".join(p + "\n" for p in paths))
        for sub in ("prio", "archive"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        lines = ["logfile=" + self.log, "screenlog=0", "shuffle=0",
                 "playlistfile=" + os.path.join(folder, "master.lst"),
                 "playlists=" + os.path.join(folder, "prio") + "/",
                 "archive=" + os.path.join(folder, "archive") + "/",
                 "calendarfile=" + os.path.join(folder, "calendar.xml")]
        for n, endpoint in enumerate(endpoints, 1):
            port, bitrate, encoder = endpoint[:3]
            protocol = endpoint[3] if len(endpoint) > 3 else 1
            i = "_%d" % n
            lines += ["endpointname%s=ep%d" % (i, n), "encoder%s=%s" % (i, encoder), "bitrate%s=%d" % (i, bitrate),
                      "samplerate%s=44100" % i, "channels%s=2" % i, "outprotocol%s=%d" % (i, protocol),
                      "serverip%s=127.0.0.1" % i, "serverport%s=%d" % (i, port), "password%s=pw" % i]
            if protocol != 1:  # the login that V2_LOGIN makes the stand-in expect
                lines += ["hlxstreamid%s=7" % i, "hlxuserid%s=dj" % i, "hlxauth%s=s3cret" % i]
        config = os.path.join(folder, "vt.conf")
        with open(config, "w") as f:
            f.write("\n".join(lines) + "\n" + extra)
        self.proc = subprocess.Popen([BINARY, config], cwd=folder, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def texts(self, kind=None):
        return log_texts(self.log, kind)

    def stop(self):
        return stop_program(self.proc)


def make_track(folder, name, frequency, seconds):
    """A tagged MP3 tone (sox and lame), title and artist from its name."""
    wav = os.path.join(folder, name + ".wav")
    mp3 = os.path.join(folder, name + ".mp3")
    subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", str(seconds),
                    "sine", str(frequency), "vol", "0.5"], check=True)
    subprocess.run(["lame", "--quiet", "-b", "192", "--tt", "Title " + name, "--ta", "Artist", wav, mp3], check=True)
    os.remove(wav)
    return mp3


BAD_KINDS = ("slow", "mute", "hang", "frozen")
V2_BAD_KINDS = ("slow2", "mute2", "frozen2")
TRACK_NAMES = {440: "a", 660: "b", 880: "c", 550: "d"}  # the tone of each track


class isolationTest(unittest.TestCase):
    """One healthy version-1 endpoint (endpoint 1) and one healthy version-2
    endpoint (the last) beside bad ones."""

    def setUp(self):
        peers.require_binary(self, BINARY)
        self.dir = tempfile.mkdtemp(prefix="vt_isolation_")
        self.peers = []
        self.coder = None

    def tearDown(self):
        if self.coder:
            self.coder.stop()
        for p in self.peers:
            p.stop()
        if self._outcome_failed():
            for k, t in read_log(os.path.join(self.dir, "vt.log"))[-80:]:
                sys.stderr.write("  log: %s %s\n" % (k, t))
        shutil.rmtree(self.dir, ignore_errors=True)

    def _outcome_failed(self):
        result = getattr(self, "_outcome", None)
        errors = getattr(result, "errors", None) or getattr(getattr(result, "result", None), "failures", [])
        return bool(errors)

    def add_peer(self, name, script="v1server.py", args=()):
        p = peer(script, os.path.join(self.dir, name), list(args))
        self.peers.append(p)
        return p

    def add_v2_peer(self, name, args=()):
        p = v2peer(os.path.join(self.dir, name), list(args))
        self.peers.append(p)
        return p

    def bad_server(self, kind):
        if kind == "slow":  # reads, at 75 % of the bit rate, with a small receive buffer
            return self.add_peer("slow", args=["--password", "pw", "--read-rate", str(BYTES_PER_SECOND * 3 // 4),
                                               "--recv-buffer", "8192"])
        if kind == "mute":  # accepts and never answers the login
            return self.add_peer("mute", args=["--password", "pw", "--reply-delay", "100000"])
        if kind == "hang":  # connects hang: a full accept queue drops every SYN
            return self.add_peer("hang", script="hangserver.py")
        if kind == "frozen":  # streams at first, then the process is frozen with SIGSTOP
            return self.add_peer("frozen", args=["--password", "pw"])
        if kind == "slow2":  # the same three of version 2
            return self.add_v2_peer("slow2", ["--read-rate", str(BYTES_PER_SECOND * 3 // 4), "--recv-buffer", "8192"])
        if kind == "mute2":
            p = self.add_v2_peer("mute2")
            p.command("silent CIPHER")
            return p
        if kind == "frozen2":
            return self.add_v2_peer("frozen2")
        raise ValueError(kind)

    def run_scenario(self, kinds, span):
        """Streams for span seconds after the start-up and returns the slot
        counts and the longest gap of the healthy version-1 endpoint, with the
        bad peers; those of the healthy version-2 endpoint are kept for
        assert_version2_healthy."""
        healthy = self.add_peer("healthy", args=["--password", "pw"])
        healthy2 = self.add_v2_peer("healthy2")
        bad = {k: self.bad_server(k) for k in kinds}
        endpoints = ([(healthy.port, BITRATE, "mp3")] +
                     [(bad[k].port, BITRATE, "mp3", 3 if k in V2_BAD_KINDS else 1) for k in kinds] +
                     [(healthy2.port, BITRATE, "mp3", 3)])
        self.coder = coderRun(self.dir, endpoints)
        self.assertTrue(wait_until(lambda: healthy.connections() >= 1 and healthy2.connections() >= 1),
                        self.coder.texts())
        for kind in ("frozen", "frozen2"):
            if kind in bad:
                self.assertTrue(wait_until(lambda: len(bad[kind].arrivals(1)) > 10), kind + " server never streamed")
                bad[kind].signal(signal.SIGSTOP)
        start = max(float(healthy.events("headers-done")[0][0]), float(healthy2.events("streaming")[0][0])) + 3.0
        time.sleep(max(0.0, start + span + 1.0 - time.time()))
        counts, gap = slots(healthy.all_arrivals(), start, span)
        self.healthy2 = healthy2
        self.healthy2_slots = slots(healthy2.all_arrivals(), start, span)
        return counts, gap, healthy, bad

    def assert_version2_healthy(self):
        """The healthy version-2 endpoint kept its one connection, its rate
        and its titles, each in the stream with the audio of its track."""
        counts, gap = self.healthy2_slots
        self.assert_steady(counts, gap, "healthy version-2 endpoint")
        self.assertEqual(1, len(self.healthy2.events("connect")))
        self.assert_titles_in_stream(self.healthy2, 1)

    def assert_titles_in_stream(self, server, n):
        """Every change of track in connection n's audio comes with that
        track's title document within a second of the changed audio."""
        arrivals = server.arrivals(n)
        changes = audio_changes(server.audio(n), True)
        self.assertGreaterEqual(len(changes), 1, changes)
        documents = server.documents(n)
        for seconds, frequency in changes:
            at = arrival_time(arrivals, seconds * BYTES_PER_SECOND)
            if at is None:
                continue
            title = "Title " + TRACK_NAMES[frequency]
            sent = [t for t, text in documents if title in text and abs(t - at) < 6.0]
            self.assertTrue(sent, "no document for %s at %.2f: %s" % (title, at, documents))
            sys.stderr.write("version 2: title %+.2f s from the change to %d Hz\n" % (sent[0] - at, frequency))
            self.assertLess(abs(sent[0] - at), 1.0, title)

    def assert_steady(self, counts, gap, what="healthy endpoint"):
        sys.stderr.write("%s: worst 5 s slot %.1f %% of nominal, longest gap %.2f s\n"
                         % (what, 100.0 * min(counts) / (BYTES_PER_SECOND * SLOT), gap))
        floor = SLOT_SHARE * BYTES_PER_SECOND * SLOT
        self.assertTrue(all(c >= floor for c in counts),
                        "slots below %d bytes: %s" % (floor, counts))
        self.assertLess(gap, MAX_GAP)

    def assert_slow_then_live(self, reason, slow, healthy, reconnect_seconds):
        """reason: the match of "reads N B/s of M B/s" on the slow server's
        disconnect; the server is connected again, recovers, and its endpoint
        streams live audio again."""
        self.assertEqual(int(reason.group(2)), BYTES_PER_SECOND)
        self.assertLess(int(reason.group(1)), 0.9 * BYTES_PER_SECOND)
        self.assertGreater(int(reason.group(1)), 0.5 * BYTES_PER_SECOND)
        self.assertTrue(wait_until(lambda: slow.connections() >= 2, reconnect_seconds))
        slow.command("read-rate 0")
        since = time.time()
        self.assert_live(slow, healthy, slow.last_streaming(), since)

    def assert_live(self, recovered, healthy, n, since):
        """Connection n of the recovered server streams, a few seconds after
        since, at the bit rate and the same audio the healthy server gets at
        about the same time (not what piled up while it was away)."""
        self.assertTrue(wait_until(lambda: sum(b for t, b in recovered.arrivals(n) if t > since + 4.0)
                                   >= 2 * BYTES_PER_SECOND, 20), "no audio after the recovery")
        late = [(t, b) for t, b in recovered.arrivals(n) if t > since + 4.0]
        rate_start = late[0][0]
        time.sleep(max(0.0, rate_start + 4.0 - time.time()))
        got = sum(b for t, b in recovered.arrivals(n) if rate_start <= t < rate_start + 3.0)
        self.assertGreater(got, 0.85 * 3.0 * BYTES_PER_SECOND)
        # Both encoders make the same bytes from the same audio: find what the
        # recovered server got in the healthy server's stream and compare times.
        audio, arrivals = recovered.audio(n), recovered.arrivals(n)
        offset = sum(b for t, b in arrivals if t < rate_start)
        piece = audio[offset:offset + 4096]
        self.assertEqual(len(piece), 4096)
        for m in range(1, len(healthy.events("source-connect")) + 1):
            at = healthy.audio(m).find(piece)
            if at >= 0:
                lag = arrival_time(arrivals, offset) - arrival_time(healthy.arrivals(m), at)
                self.assertLess(abs(lag), 2.0, "the recovered stream is %.1f s behind the live one" % lag)
                return
        self.fail("the recovered stream holds no audio the healthy server got")


class SlowReaderTest(isolationTest):
    def test_a_slow_reader_costs_only_its_own_listeners(self):
        counts, gap, healthy, bad = self.run_scenario(["slow"], 60.0)
        self.assert_steady(counts, gap)
        self.assert_version2_healthy()
        slow = bad["slow"]
        # Disconnected with the reason, and connected again after the usual wait.
        warnings = [t for t in self.coder.texts("W") if " Disconnecting from stream host " in t and " reads " in t]
        self.assertTrue(warnings, self.coder.texts("W"))
        m = re.search(r": the server reads (\d+) B/s of (\d+) B/s \(endpoint ep2 at 127.0.0.1:%d\)$" % (slow.port + 1),
                      warnings[0])
        self.assertIsNotNone(m, warnings[0])
        self.assert_slow_then_live(m, slow, healthy, 30)


class MuteLoginTest(isolationTest):
    def test_a_server_that_never_answers_the_login_holds_up_nothing(self):
        counts, gap, _, bad = self.run_scenario(["mute"], 60.0)
        self.assert_steady(counts, gap)
        self.assert_version2_healthy()
        self.assertGreaterEqual(len(bad["mute"].events("source-connect")), 1)


class HangingConnectTest(isolationTest):
    def test_a_server_whose_connects_hang_holds_up_nothing(self):
        counts, gap, _, _ = self.run_scenario(["hang"], 60.0)
        self.assert_steady(counts, gap)
        self.assert_version2_healthy()


class FrozenServerTest(isolationTest):
    def test_a_frozen_server_costs_only_its_own_listeners(self):
        counts, gap, healthy, bad = self.run_scenario(["frozen"], 60.0)
        self.assert_steady(counts, gap)
        self.assert_version2_healthy()
        frozen = bad["frozen"]
        before = frozen.connections()
        frozen.signal(signal.SIGCONT)
        since = time.time()
        # The login that waits in its queue, or the next one, goes through.
        self.assertTrue(wait_until(lambda: frozen.connections() > before, 45), "no new connection")
        self.assert_live(frozen, healthy, frozen.last_streaming(), since)


class AllBadServersTest(isolationTest):
    def test_four_bad_servers_at_once_hold_up_nothing(self):
        counts, gap, _, _ = self.run_scenario(list(BAD_KINDS), 100.0)
        self.assert_steady(counts, gap)
        self.assert_version2_healthy()


class Version2SlowReaderTest(isolationTest):
    def test_a_slow_version2_reader_costs_only_its_own_listeners(self):
        counts, gap, healthy, bad = self.run_scenario(["slow2"], 60.0)
        self.assert_steady(counts, gap)
        self.assert_version2_healthy()
        slow = bad["slow2"]
        # Dropped with the version-1 stream's reason, and connected again after the wait.
        found = [re.match(r"^\[HLX2\] \d+ the server reads (\d+) B/s of (\d+) B/s$", t) for t in self.coder.texts("E")]
        found = [m for m in found if m]
        self.assertTrue(found, self.coder.texts("E"))
        self.assert_slow_then_live(found[0], slow, healthy, 60)


class Version2MuteLoginTest(isolationTest):
    def test_a_version2_server_that_never_answers_the_login_holds_up_nothing(self):
        counts, gap, _, bad = self.run_scenario(["mute2"], 60.0)
        self.assert_steady(counts, gap)
        self.assert_version2_healthy()
        self.assertGreaterEqual(len(bad["mute2"].events("connect")), 1)
        self.assertTrue([t for t in self.coder.texts("E") if t.endswith(" No reply from server within 30 seconds")],
                        self.coder.texts("E"))


class Version2FrozenServerTest(isolationTest):
    def test_a_frozen_version2_server_costs_only_its_own_listeners(self):
        counts, gap, healthy, bad = self.run_scenario(["frozen2"], 60.0)
        self.assert_steady(counts, gap)
        self.assert_version2_healthy()
        frozen = bad["frozen2"]
        self.assertTrue([t for t in self.coder.texts("W") if " Stream host stopped reading for " in t],
                        self.coder.texts("W"))
        before = frozen.connections()
        frozen.signal(signal.SIGCONT)
        since = time.time()
        # The login that waits in its queue, or the next one, goes through.
        self.assertTrue(wait_until(lambda: frozen.connections() > before, 45), "no new connection")
        self.assert_live(frozen, healthy, frozen.last_streaming(), since)


class AllBadServersOfBothVersionsTest(isolationTest):
    def test_seven_bad_servers_of_both_versions_at_once_hold_up_nothing(self):
        counts, gap, _, _ = self.run_scenario(list(BAD_KINDS) + list(V2_BAD_KINDS), 100.0)
        self.assert_steady(counts, gap)
        self.assert_version2_healthy()


TONES = {"a": 440, "b": 660, "c": 880, "d": 550}
TRACK_SECONDS = 12.0
SINK_BYTES = 28000   # what the title sender counts for the listeners' buffer beyond the ring
RATE = 8000          # decoded again at this rate, mono


def tone_levels(pcm, frequencies, window):
    """For each window of samples, the amplitude of each frequency (Goertzel)."""
    import math
    import struct
    samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm[:len(pcm) // 2 * 2])
    coefficients = {f: 2.0 * math.cos(2.0 * math.pi * f / RATE) for f in frequencies}
    # A Hann window: without it one tone leaks a few per cent into the others.
    hann = [0.5 - 0.5 * math.cos(2.0 * math.pi * k / (window - 1)) for k in range(window)]
    out = []
    for start in range(0, len(samples) - window + 1, window):
        piece = [x * w for x, w in zip(samples[start:start + window], hann)]
        levels = {}
        for f, c in coefficients.items():
            s1 = s2 = 0.0
            for x in piece:
                s1, s2 = x + c * s1 - s2, s1
            levels[f] = math.sqrt(max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / window
        out.append(levels)
    return out


def audio_changes(audio, crossfade):
    """[(seconds into the stream, frequency)] where the listeners hear a new
    track: its first window for a cut, the end of the fade for a cross-fade
    (the old tone gone)."""
    decoded = subprocess.run(["ffmpeg", "-v", "quiet", "-f", "mp3", "-i", "-", "-f", "s16le", "-ac", "1",
                              "-ar", str(RATE), "-"], input=audio, capture_output=True, check=True).stdout
    window = RATE // 20
    levels = tone_levels(decoded, TONES.values(), window)
    full = max(max(l.values()) for l in levels)
    changes = []
    current = None
    i = 0
    while i < len(levels):
        l = levels[i]
        loudest = max(l, key=l.get)
        if l[loudest] >= 0.5 * full and loudest != current:
            if current is not None:
                if crossfade:
                    # On to the first window in which the old tone is gone; the
                    # fade's windows before it are not looked at again.
                    while i < len(levels) and levels[i][current] > 0.03 * full:
                        i += 1
                changes.append((i * window / RATE, loudest))
            current = loudest
        i += 1
    return changes


class titleTimingTest(isolationTest):
    """A 32k and a 128k endpoint: each title reaches each server when that
    endpoint's listeners hear the new track, whatever the other endpoint."""

    def check_titles(self, crossfade):
        low = self.add_peer("low", args=["--password", "pw"])
        high = self.add_peer("high", args=["--password", "pw"])
        tracks = [(name, TONES[name], TRACK_SECONDS) for name in sorted(TONES)]
        threshold = 5 if crossfade else 30  # a cross-fade only between tracks this long
        self.coder = coderRun(self.dir, [(low.port, 32000, "mp3"), (high.port, BITRATE, "mp3")],
                              "xfade=2\nxfadethreshold=%d\nsourceandendpointmanagerdebug=1\n" % threshold, tracks)
        self.assertTrue(wait_until(lambda: low.connections() >= 1 and high.connections() >= 1))
        time.sleep(55.0)
        self.coder.stop()
        self.coder = None
        by_title = {"Artist - Title " + name: TONES[name] for name in TONES}
        for server, bitrate in ((low, 32000), (high, BITRATE)):
            self.assertEqual(1, server.connections())
            arrivals = server.arrivals(1)
            changes = audio_changes(server.audio(1), crossfade)
            self.assertGreaterEqual(len(changes), 3, changes)
            titles = server.titles()
            listener = SINK_BYTES / (bitrate / 8.0)
            offsets = []
            for seconds, frequency in changes:
                at = playout_time(arrivals, seconds * bitrate / 8.0, bitrate / 8.0)
                if at is None or at + listener > arrivals[-1][0]:
                    continue  # its title was due after the stop
                heard = at + listener
                if heard > arrivals[-1][0]:
                    continue  # its title was due after the stop
                sent = [t for t, song in titles if by_title.get(song) == frequency and abs(t - heard) < 6.0]
                self.assertTrue(sent, "%d bit/s: no title for the change to %d Hz at %.2f: %s"
                                % (bitrate, frequency, heard, titles))
                sys.stderr.write("%d bit/s: title %+.2f s from the change to %d Hz\n"
                                 % (bitrate, sent[0] - heard, frequency))
                offsets.append(abs(sent[0] - heard))
            # Most titles come within half a second of their audio. On a loaded machine one
            # may come later (seen: 0.63 s), its request sent or taken late; the delays this
            # test is about are seconds (the fade, the other endpoint's listener buffer of
            # 1.75 or 7 s), which the bound on every title still catches.
            self.assertTrue(offsets, "%d bit/s: no change before the stop" % bitrate)
            self.assertLess(max(offsets), 0.75, "%d bit/s: %s" % (bitrate, offsets))
            self.assertLess(sorted(offsets)[len(offsets) // 2], 0.5, "%d bit/s: %s" % (bitrate, offsets))


class TitlesWithCrossfadeTest(titleTimingTest):
    def test_each_endpoint_gets_each_title_with_its_own_audio(self):
        self.check_titles(True)


class TitlesWithoutCrossfadeTest(titleTimingTest):
    def test_each_endpoint_gets_each_title_with_its_own_audio(self):
        self.check_titles(False)


def bench():
    """The healthy endpoint's worst 5 s slot beside the four bad servers."""
    t = AllBadServersTest("test_four_bad_servers_at_once_hold_up_nothing")
    t.setUp()
    try:
        counts, gap, _, _ = t.run_scenario(list(BAD_KINDS), 100.0)
    finally:
        t.tearDown()
    nominal = BYTES_PER_SECOND * SLOT
    worst = min(counts)
    print("healthy endpoint beside 4 bad servers, 100 s: worst 5 s slot %d of %d bytes = %.1f %% of nominal; "
          "longest gap %.2f s" % (worst, nominal, 100.0 * worst / nominal, gap))


if __name__ == "__main__":
    peers.main()
