#!/usr/bin/env python3
"""System tests of what listeners hear of live sources, against a real
streaming server: Debian's icecast2 (tests/peer/icecast.py) with the real
vt_coder streaming one MP3 endpoint of 128 kbit/s and the default
cross-fade (1 s). A listener records the mount; the recording is decoded
again (ffmpeg) and looked at in blocks of 50 ms, for its level and for the
tones of the playlist (440 Hz) and of the live source (880 Hz).

- A DJ of either version whose software sends AAC (ADTS) under the label
  audio/mpeg for 15 s: the listeners hear silence (no block above -40 dBFS)
  while it holds the air, the program says so in a few lines, and the
  server keeps the source.
- A DJ and a relay that send a tone at exactly real time: from the end of
  the fade into them to their last block, no block is silent.
- A DJ that sends 3 s at once and disconnects: its 3 s are heard.

Run by ctest one scenario at a time: liveAudio_system.py <ClassName>. The
program is found through VT_BINARY_DIR (the build folder)."""

import math
import os
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "peer"))

import icecast  # noqa: E402
import icecast_system as ic  # noqa: E402
import isolation_system as iso  # noqa: E402
import peers  # noqa: E402

RATE = iso.RATE         # the recording decoded again at this rate, mono
BLOCK = RATE // 20      # 50 ms
SILENT_DB = -40.0
PLAYLIST_HZ = 440
LIVE_HZ = 880
TRACKS = [("a", PLAYLIST_HZ, 90.0)]


def decode(audio):
    return subprocess.run(["ffmpeg", "-v", "quiet", "-f", "mp3", "-i", "-", "-f", "s16le", "-ac", "1",
                           "-ar", str(RATE), "-"], input=audio, capture_output=True, check=True).stdout


def block_db(pcm):
    """The level of each 50 ms block in dBFS (RMS)."""
    samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm[:len(pcm) // 2 * 2])
    out = []
    for start in range(0, len(samples) - BLOCK + 1, BLOCK):
        piece = samples[start:start + BLOCK]
        power = sum(x * x for x in piece) / float(BLOCK)
        out.append(10.0 * math.log10(power / (32768.0 * 32768.0)) if power > 0 else -200.0)
    return out


class liveAudioTest(ic.icecastTest):
    """vt_coder with one long playlist tone at a fresh icecast2, both DJ
    ports open, a listener keeping what it hears."""

    def start(self, extra="", calendar=None, tracks=None):
        self.djport2 = icecast.free_port_pair()
        with open(os.path.join(self.dir, "calendar.xml"), "w") as f:
            f.write(calendar or '<?xml version="1.0" encoding="UTF-8" ?>\n<eventlist>\n</eventlist>\n')
        extra = ("djport=%d\ndjport2=%d\nflashpolicyserverport=0\nadminport=0\n"
                 % (self.djport, self.djport2)) + extra
        self.coder = iso.coderRun(self.dir, [(self.server.port, iso.BITRATE, "mp3")], extra, tracks or TRACKS)
        self.assertTrue(iso.wait_until(self.server.mount_up, 30), self.coder.texts())
        self.listener = icecast.mountListener(self.server.port)
        time.sleep(ic.SETTLE)

    def live_dj(self, version, path, rate, content_type="audio/mpeg", ahead=0):
        """A DJ of the given version sending path at rate bytes a second (the
        first ahead bytes at once, version 1) and disconnecting at its end;
        returns (child, the time its login was granted). Its account is
        enabled by the calendar's first look: until then the login is refused
        and tried again."""
        log = os.path.join(self.dir, "dj.out")
        for _ in range(30):
            if version == 1:
                command = [sys.executable, os.path.join(ic.PEERS, "djv1client.py"), "--port", str(self.djport),
                           "--header", "Content-Type: " + content_type]
            else:
                command = [sys.executable, os.path.join(ic.PEERS, "djv2client.py"), "--port", str(self.djport2),
                           "--mime", content_type]
            command += ["--login", "night", "--password", "moon", "--file", path, "--rate", str(rate)]
            if ahead:
                command += ["--ahead", str(ahead)]
            with open(log, "w") as out:
                child = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
            self.children.append(child)
            self.assertTrue(iso.wait_until(lambda: "REPLY" in ic.read_text(log), 10), ic.read_text(log))
            granted = time.monotonic()
            text = ic.read_text(log)
            if "OK2" in text or "Allow" in text:
                return child, granted
            child.wait(10)
            time.sleep(1)
        self.fail("the DJ was never let on the air")

    def recording(self):
        """The listener's stream decoded again, its blocks' levels and their
        arrival times."""
        time.sleep(2.0)  # what the server still holds for the listener
        audio = self.listener.audio()
        pieces = self.listener.pieces()
        levels = block_db(decode(audio))
        bytes_per_block = iso.BYTES_PER_SECOND / 20.0
        arrivals = [iso.arrival_time(pieces, int(i * bytes_per_block)) for i in range(len(levels))]
        return audio, levels, arrivals

    def wait_back_to_playlist(self, timeout=90):
        """Until the listener has heard a second of the playlist's tone after
        the live tone's last block: the live session has played out to it,
        however long a loaded machine takes for that."""
        def back():
            audio = self.listener.audio()
            try:
                levels = self.tones(audio) if audio else []
            except subprocess.CalledProcessError:
                return False
            if not levels:
                return False
            live_full = max(l[LIVE_HZ] for l in levels)
            if live_full <= 100.0:
                return False
            last = max(i for i, l in enumerate(levels) if l[LIVE_HZ] >= 0.05 * live_full)
            playlist_full = max(l[PLAYLIST_HZ] for l in levels)
            return sum(1 for l in levels[last + 1:] if l[PLAYLIST_HZ] >= 0.5 * playlist_full) >= 20
        self.assertTrue(iso.wait_until(back, timeout, step=1.0), "the playlist was never heard again after the live source")

    def tones(self, audio):
        """Per 50 ms block, the amplitude of the playlist's and the live tone."""
        return iso.tone_levels(decode(audio), [PLAYLIST_HZ, LIVE_HZ], BLOCK)

    def assert_on_the_air(self):
        self.assertIsNone(self.listener.ended)
        self.assertEqual(1, self.server.source_connections())

    def live_span(self, audio, share):
        """The first and last block in which the live tone is at least share
        of its loudest, and the first block after the first in which the
        playlist's tone is gone (the end of the fade into the live source)."""
        levels = self.tones(audio)
        full = max(l[LIVE_HZ] for l in levels)
        self.assertGreater(full, 100.0, "the live tone was never heard")
        live = [i for i, l in enumerate(levels) if l[LIVE_HZ] >= share * full]
        first, last = live[0], live[-1]
        playlist_full = max(l[PLAYLIST_HZ] for l in levels)
        fade_end = first
        while fade_end < last and levels[fade_end][PLAYLIST_HZ] > 0.03 * playlist_full:
            fade_end += 1
        return first, last, fade_end

    def assert_no_silent_block(self, levels, begin, end, what):
        silent = [i for i in range(begin, end + 1) if levels[i] < SILENT_DB]
        sys.stderr.write("%s: blocks %d to %d (%.2f s), %d silent\n"
                         % (what, begin, end, (end - begin + 1) * 0.05, len(silent)))
        self.assertEqual([], silent, "silent 50 ms blocks (as seconds into the recording): %s"
                         % [round(i * 0.05, 2) for i in silent])


DJ_ACCOUNT = ic.DJ_ACCOUNT
DJ_CALENDAR = ic.DJ_CALENDAR


class adtsAsMpegTest(liveAudioTest):
    def check_adts_as_mpeg(self, version):
        self.start(DJ_ACCOUNT, DJ_CALENDAR)
        wav = os.path.join(self.dir, "aac.wav")
        aac = os.path.join(self.dir, "dj.aac")
        subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "15", "sine",
                        str(LIVE_HZ), "vol", "0.5"], check=True)
        subprocess.run(["ffmpeg", "-v", "quiet", "-y", "-i", wav, "-c:a", "aac", "-b:a", "96k", "-f", "adts", aac],
                       check=True)
        lines_before = len(self.coder.texts())
        child, granted = self.live_dj(version, aac, int(os.path.getsize(aac) / 15.0))
        child.wait(40)
        ended = time.monotonic()
        audio, levels, arrivals = self.recording()
        window = [i for i, t in enumerate(arrivals) if t is not None and granted + 3.0 <= t <= ended - 0.5]
        self.assertGreater(len(window), 150, "the DJ's session was not recorded")
        loud = [(round(arrivals[i] - granted, 2), round(levels[i], 1)) for i in window if levels[i] > SILENT_DB]
        sys.stderr.write("%s: %d blocks of the session, %d above %.0f dBFS\n"
                         % (self.id(), len(window), len(loud), SILENT_DB))
        self.assertEqual([], loud, "blocks above -40 dBFS (seconds after the login, dBFS)")
        self.assert_on_the_air()
        session = self.coder.texts()[lines_before:]
        noted = [t for t in session if "[MP3 DECODE]" in t or "[RESAMPLER]" in t]
        self.assertLessEqual(len(noted), 3, noted)
        self.assertTrue(any("is not MPEG audio (AAC frames (ADTS))" in t for t in noted), noted)
        self.assertLessEqual(len(session), 20, session)


class AdtsAsMpegV1DJTest(adtsAsMpegTest):
    def test_adts_labelled_mpeg_is_silence(self):
        self.check_adts_as_mpeg(1)


class AdtsAsMpegV2DJTest(adtsAsMpegTest):
    def test_adts_labelled_mpeg_is_silence(self):
        self.check_adts_as_mpeg(2)


# What a live source at real time sends ahead of its pace: a quarter of a second, so that
# a stand-in that a loaded machine wakes late still keeps its pace (the road fills a late
# source's turn with silence, as it must). A fade of 1 s that took more of the source than
# had come would still leave a hole of most of a second.
JITTER_BYTES = iso.BYTES_PER_SECOND // 4


class RealTimeDJTest(liveAudioTest):
    """A DJ sending a 12 s tone at exactly real time: heard without a gap from
    the end of the fade into it to its last block, and all of its 12 s."""

    def test_dj_at_real_time_has_no_hole(self):
        self.start(DJ_ACCOUNT, DJ_CALENDAR)
        child, _ = self.live_dj(1, self.tone("dj", LIVE_HZ, 12), iso.BYTES_PER_SECOND, ahead=JITTER_BYTES)
        child.wait(40)
        self.wait_back_to_playlist()
        audio, levels, _ = self.recording()
        first, last, fade_end = self.live_span(audio, 0.3)
        self.assert_no_silent_block(levels, fade_end, last, self.id())
        self.assertGreater((last - first + 1) * 0.05, 11.0)
        self.assert_on_the_air()


class RealTimeRelayTest(liveAudioTest):
    """A relay whose upstream sends a 12 s tone at exactly real time, once
    (then 404): heard without a gap from the end of the fade into it to its
    last block."""

    def test_relay_at_real_time_has_no_hole(self):
        url = self.upstream({"once": True, "status": "ICY 200 OK",
                             "headers": [["content-type", "audio/mpeg"], ["icy-br", "128"]],
                             "body": {"audio_file": self.tone("relay", LIVE_HZ, 12), "rate": iso.BYTES_PER_SECOND,
                                      "ahead": JITTER_BYTES, "bytes": 12 * iso.BYTES_PER_SECOND}})
        self.start("", ic.calendar_event("relay", '<relay priority="1" url="%s" />' % url, 8, 3600))
        self.assertTrue(iso.wait_until(lambda: self.logged("[SOURCERELAY] ICY 200 OK"), 30))
        self.assertTrue(iso.wait_until(lambda: self.logged("[SOURCERELAY] HTTP/1.0 404 Not Found"), 30))
        self.wait_back_to_playlist()
        audio, levels, _ = self.recording()
        first, last, fade_end = self.live_span(audio, 0.3)
        self.assert_no_silent_block(levels, fade_end, last, self.id())
        self.assertGreater((last - first + 1) * 0.05, 10.5)
        self.assert_on_the_air()
        # The upstream's 404 for the rest of the event is one line.
        time.sleep(3.0)
        self.assertEqual(1, sum(1 for t in self.coder.texts() if "404 Not Found" in t))


class DJThatLeavesAtOnceTest(liveAudioTest):
    """A DJ that sends 3 s of a tone as fast as it can and disconnects at
    once: its 3 s are heard, between the fades from and to the playlist."""

    def test_dj_that_sends_three_seconds_and_leaves_is_heard(self):
        self.start(DJ_ACCOUNT, DJ_CALENDAR)
        child, _ = self.live_dj(1, self.tone("dj", LIVE_HZ, 3), 10 * 1000 * 1000)
        child.wait(40)
        self.wait_back_to_playlist()
        audio, levels, _ = self.recording()
        first, last, _ = self.live_span(audio, 0.05)
        heard = (last - first + 1) * 0.05
        sys.stderr.write("%s: the DJ's tone heard for %.2f s\n" % (self.id(), heard))
        self.assertGreater(heard, 2.6)
        self.assertLess(heard, 3.6)
        self.assert_on_the_air()


if __name__ == "__main__":
    peers.main()
