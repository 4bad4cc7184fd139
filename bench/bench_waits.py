#!/usr/bin/env python3
"""What the whole program costs beside its codecs, and how often its threads wake.

Runs the real binary (build/src/app/vt_coder) against the version-1 stand-in server
(tests/peer/v1server.py) with 1, 8 and 32 MP3 128k endpoints and with 8 AAC 96k endpoints,
one after the other, playing a generated WAV file. For each run it measures, over a window
after a warm-up (the encoders first fill their rings as fast as they can):

  - CPU-seconds per second of audio: user + system time of vt_coder (/proc/PID/stat) in the
    window, divided by the window's length (the senders pace the audio in real time);
  - the bare codec's CPU-seconds per second of audio on the same PCM, times the endpoints
    (bench_encoders --bare: LAME and libavcodec called directly, as bench_encoders measures
    them, the median of three runs before and three after each case, so that both sides see
    the same load of a shared machine), and the ratio of the two;
  - the bare codec fed the way the program feeds it, one 200 ms block at a time in real time
    with a sleep between blocks (bench_encoders --paced, one loop), times the endpoints, and the
    ratio to that: what running in real time costs the codec itself, beside what the program
    adds;
  - wake-ups per second: voluntary context switches summed over the threads
    (/proc/PID/task/*/status), in total and per endpoint;
  - with perf installed, after the window, the share of the program's CPU samples that fall in
    the codec library (libmp3lame, or libavcodec and libavutil; libm, which the codecs call,
    counts as the program's) over 10 s of `perf record`, and the whole program's CPU over the
    codec's that gives: what the program adds to its codecs as they run inside it, whatever the
    speed of the processor at the moment;
  - how long vt_coder took to end after SIGTERM.

Exit status 1 when a target is missed: ratio at most 1.10 for 8 and 32 endpoints and 1.3 for
one, fewer than 100 wake-ups a second per endpoint, shutdown under 1 s.

  bench/bench_waits.py [--build DIR] [--seconds 30] [--warmup 15] [--only LABEL] [--repeat N]
                       [--no-profile]

With --repeat, each case runs N times and the medians are printed. Not part of the test
suite: it takes about five minutes. CMake target: run_bench_waits.
"""

import argparse
import glob
import os
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# label, encoder, bit rate, endpoints, ratio target (None: none given)
CASES = [
    ("mp3-128k x1", "mp3", 128000, 1, 1.3),
    ("mp3-128k x8", "mp3", 128000, 8, 1.10),
    ("mp3-128k x32", "mp3", 128000, 32, 1.10),
    ("aac-96k x8", "aacp", 96000, 8, None),
]
RATE = 44100
CHANNELS = 2
WAKEUP_TARGET = 100.0
SHUTDOWN_TARGET = 1.0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line; the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def voluntary_switches(pid):
    total = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


LOOP_SECONDS = 30


def generate_pcm(folder, seconds):
    """A WAV file for vt_coder and one loop of its samples raw for the bare codecs.

    The programme repeats one 30 s loop, so that the window vt_coder is measured over and the
    loop the bare codecs encode hold the same sound: a codec's cost follows the music (AAC's by
    a factor of nearly two along a sweep)."""
    loop = os.path.join(folder, "loop.wav")
    wav = os.path.join(folder, "programme.wav")
    raw = os.path.join(folder, "programme.raw")
    # Something with the spread of music: pink noise under two swept tones.
    subprocess.run(["sox", "-q", "-n", "-r", str(RATE), "-c", str(CHANNELS), "-b", "16", loop,
                    "synth", str(LOOP_SECONDS), "pinknoise", "vol", "0.25", ":",
                    "synth", str(LOOP_SECONDS), "sine", "220-880", "sine", "330-660", "vol", "0.3"],
                   check=True)
    repeats = max(0, -(-int(seconds) // LOOP_SECONDS) - 1)
    subprocess.run(["sox", "-q", loop, wav, "repeat", str(repeats)], check=True)
    subprocess.run(["sox", "-q", loop, "-t", "raw", "-e", "signed", "-b", "16", "-L", raw], check=True)
    return wav, raw


def bench_encoders(build, *args):
    out = subprocess.run([os.path.join(build, "bench", "bench_encoders")] + [str(a) for a in args], check=True,
                         capture_output=True, text=True).stdout
    costs = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[0] in ("bare", "paced"):
            costs[parts[1]] = float(parts[3])
    return costs


def bare_costs(build, raw):
    """CPU-seconds per audio-second of the bare codecs: {"mp3": .., "aac": ..}."""
    return bench_encoders(build, "--bare", raw, RATE, CHANNELS)


def paced_costs(build, raw):
    """{"mp3": .., "aac": ..}: the bare codecs fed 200 ms blocks in real time."""
    return bench_encoders(build, "--paced", raw, RATE, CHANNELS, LOOP_SECONDS, 200)


def start_server(folder, password):
    out = open(os.path.join(folder, "server.out"), "w+")
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "peer", "v1server.py"), "--port", "0",
                             "--password", password, "--out-dir", folder, "--no-commands"],
                            stdout=out, stderr=subprocess.DEVNULL)
    for _ in range(200):
        out.seek(0)
        text = out.read()
        if "READY" in text:
            for line in text.splitlines():
                if line.startswith("PORT "):
                    return proc, int(line.split()[1])
        time.sleep(0.05)
    proc.kill()
    raise RuntimeError("the stand-in server did not start")


def write_config(folder, wav, encoder, bitrate, endpoints, port, password):
    playlist = os.path.join(folder, "bench.lst")
    with open(playlist, "w") as f:
        f.write((wav + "\n") * 4)
    for sub in ("priority", "archive"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    lines = [
        "logfile=" + os.path.join(folder, "vt_coder.log"),
        "screenlog=0",
        "playlistfile=" + playlist,
        "shuffle=0",
        "playlists=" + os.path.join(folder, "priority") + "/",
        "archive=" + os.path.join(folder, "archive") + "/",
        "calendarfile=" + os.path.join(folder, "calendar.xml"),
        "xfade=1",
        "streamtitle=bench",
    ]
    for i in range(1, endpoints + 1):
        lines += ["endpointname_%d=e%d" % (i, i), "encoder_%d=%s" % (i, encoder), "bitrate_%d=%d" % (i, bitrate),
                  "samplerate_%d=%d" % (i, RATE), "channels_%d=%d" % (i, CHANNELS), "outprotocol_%d=1" % i,
                  "serverip_%d=127.0.0.1" % i, "serverport_%d=%d" % (i, port), "password_%d=%s" % (i, password)]
    conf = os.path.join(folder, "bench.conf")
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(conf, 0o600)
    return conf


CODEC_LIBRARIES = {"mp3": ("libmp3lame",), "aac": ("libavcodec", "libavutil")}
PROFILE_SECONDS = 10


def codec_share(pid, folder, codec):
    """The fraction of pid's CPU samples in the codec's libraries over PROFILE_SECONDS, or None."""
    if shutil.which("perf") is None:
        return None
    data = os.path.join(folder, "perf.data")
    recorded = subprocess.run(["perf", "record", "-q", "-F", "1999", "-p", str(pid), "-o", data, "--",
                               "sleep", str(PROFILE_SECONDS)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if recorded.returncode != 0:
        return None
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso", "-g", "none"],
                            capture_output=True, text=True)
    share = 0.0
    for line in report.stdout.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0].endswith("%") and parts[1].startswith(CODEC_LIBRARIES[codec]):
            share += float(parts[0][:-1]) / 100.0
    return share or None


def run_case(build, folder, wav, case, warmup, seconds, profile):
    label, encoder, bitrate, endpoints, _ = case
    password = secrets.token_hex(8)
    server, port = start_server(folder, password)
    coder = None
    try:
        conf = write_config(folder, wav, encoder, bitrate, endpoints, port, password)
        coder = subprocess.Popen([os.path.join(build, "src", "app", "vt_coder"), conf],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder)
        time.sleep(warmup)
        if coder.poll() is not None:
            raise RuntimeError("%s: vt_coder ended early (status %s); see %s" % (label, coder.returncode, folder))
        cpu0, sw0, t0 = cpu_seconds(coder.pid), voluntary_switches(coder.pid), time.monotonic()
        time.sleep(seconds)
        cpu1, sw1, t1 = cpu_seconds(coder.pid), voluntary_switches(coder.pid), time.monotonic()
        share = codec_share(coder.pid, folder, "mp3" if encoder == "mp3" else "aac") if profile else None
        stop = time.monotonic()
        coder.send_signal(signal.SIGTERM)
        coder.wait(timeout=30)
        shutdown = time.monotonic() - stop
        coder = None
    finally:
        if coder is not None:
            coder.kill()
            coder.wait()
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    window = t1 - t0
    return (cpu1 - cpu0) / window, (sw1 - sw0) / window, shutdown, share


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder (default build/)")
    p.add_argument("--seconds", type=float, default=30.0, help="measured window per run (default 30)")
    p.add_argument("--warmup", type=float, default=15.0, help="seconds before the window (default 15)")
    p.add_argument("--only", default="", help="run only the case whose label contains this text")
    p.add_argument("--repeat", type=int, default=1, help="runs per case; the medians are printed (default 1)")
    p.add_argument("--keep", action="store_true", help="keep the run folders (logs, received streams)")
    p.add_argument("--no-profile", action="store_true", help="skip the perf profile after each window")
    args = p.parse_args()
    build = os.path.abspath(args.build)

    top = tempfile.mkdtemp(prefix="bench_waits.")
    status = 0
    try:
        wav, raw = generate_pcm(top, int(args.warmup + args.seconds + 30))
        print("window %.0f s after %.0f s warm-up, %d run(s) per case (medians); CPU-seconds per audio-second"
              % (args.seconds, args.warmup, args.repeat))
        print("%-14s %9s %9s %6s %8s %9s %6s %8s %11s %9s %8s %9s %5s" % (
            "case", "vt_coder", "bare x N", "ratio", "target", "paced x N", "ratio", "in codec", "whole/codec",
            "wakeups/s", "per end", "shutdown", "load"))
        for case in CASES:
            if args.only and args.only not in case[0]:
                continue
            label, encoder, _, endpoints, target = case
            codec = "mp3" if encoder == "mp3" else "aac"
            paced = paced_costs(build, raw)[codec]
            results = []
            shares = []
            for run in range(args.repeat):
                folder = os.path.join(top, "%s_%d" % (label.replace(" ", "_"), run))
                os.makedirs(folder)
                before = bare_costs(build, raw)[codec]
                ours, wakeups, shutdown, share = run_case(build, folder, wav, case, args.warmup, args.seconds,
                                                          not args.no_profile)
                after = bare_costs(build, raw)[codec]
                results.append((ours, (before + after) / 2 * endpoints, wakeups, shutdown, os.getloadavg()[0]))
                if share is not None:
                    shares.append(share)
            ours, theirs, wakeups, shutdown, load = (statistics.median(r[i] for r in results) for i in range(5))
            share = statistics.median(shares) if shares else None
            ratio = statistics.median(r[0] / r[1] for r in results)
            per = wakeups / endpoints
            missed = (target is not None and ratio > target) or per >= WAKEUP_TARGET or shutdown >= SHUTDOWN_TARGET
            if missed:
                status = 1
            pacedN = paced * endpoints
            print("%-14s %9.4f %9.4f %6.3f %8s %9.4f %6.3f %8s %11s %9.0f %8.1f %8.2fs %5.1f%s" % (
                label, ours, theirs, ratio, "-" if target is None else "<= %.2f" % target, pacedN, ours / pacedN,
                "-" if share is None else "%.1f%%" % (100 * share), "-" if share is None else "%.3f" % (1 / share),
                wakeups, per, shutdown, load, "  MISSED" if missed else ""), flush=True)
    finally:
        if args.keep:
            print("run folders kept in", top)
        else:
            shutil.rmtree(top, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
