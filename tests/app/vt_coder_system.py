#!/usr/bin/env python3
"""System tests of the vt_coder program: command line, daemon mode, start-up
and shutdown lines, signals, configuration errors and the console chooser.

Run by ctest one class at a time: vt_coder_system.py <ClassName>. The
program is found through VT_BINARY_DIR (the build folder)."""

import errno
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peer"))
import peers  # noqa: E402

BINARY = os.path.join(os.environ.get("VT_BINARY_DIR", "."), "src", "app", "vt_coder")
WAIT = 30.0  # seconds; generous for a loaded machine
LINE = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\t([EWID])\tmsg:(.*)$")
STARS = "*" * 63
BANNER = [
    STARS,
    "** Strevix Quenlo Content Provider",
    '** Use "vt_coder filename.conf" to specify a config file.',
    STARS,
    "[Strevix] TELV/posix(linux x86) v2.0.0.48 (Jul  7 2011) starting up...",
]
STARTUP = ["<***>\tLogger startup", "<***>\tversion 2.0.0.48", "<***>\t"]
SHUTDOWN = "<***>\tLogger shutdown"


def texts_of(lines):
    """The msg texts of log lines (lines that do not parse are kept whole)."""
    out = []
    for line in lines:
        m = LINE.match(line)
        out.append(m.group(2) if m else line)
    return out


def own_lines(texts):
    """The lines of the service and the main thread; the worker threads of a
    pass (decoder, replay gain, playlists) log at times of their own."""
    return [t for t in texts if t.startswith("[MAIN]") or t.startswith("<***>")]


def read_log_lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace").splitlines()
    except FileNotFoundError:
        return []


def read_log(path):
    return texts_of(read_log_lines(path))


def wait_until(condition, timeout=WAIT):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def process_gone(pid):
    """True when the process has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0] == "Z"
    except FileNotFoundError:
        return True


class run:
    """One foreground run of the program with its console collected."""

    def __init__(self, args, cwd, stdin=None, preexec=None, hold_stdin=False):
        self.stdout_lines = []
        self.stderr_lines = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(
            [BINARY] + args, cwd=cwd,
            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec)
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.stdout_lines), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr_lines), daemon=True),
        ]
        for r in self._readers:
            r.start()
        if stdin is not None:
            try:
                self.proc.stdin.write(stdin.encode())
                if hold_stdin:
                    self.proc.stdin.flush()  # kept open: the program waits for more
                else:
                    self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def _read(self, stream, into):
        for raw in stream:
            with self._lock:
                into.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def out(self):
        with self._lock:
            return list(self.stdout_lines)

    def err(self):
        with self._lock:
            return list(self.stderr_lines)

    def out_texts(self):
        return texts_of(self.out())

    def wait_text(self, text, count=1):
        return wait_until(lambda: self.out_texts().count(text) >= count)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def pipes_closed(self, timeout=WAIT):
        """True once nothing holds the console pipes open any more."""
        for r in self._readers:
            r.join(timeout)
        return not any(r.is_alive() for r in self._readers)

    def finish(self, timeout=WAIT):
        try:
            rc = self.proc.wait(timeout)
        finally:
            self.kill()
        if self.pipes_closed(timeout):
            # Closing a stream that a reader still blocks on would wait for it.
            for stream in (self.proc.stdout, self.proc.stderr):
                stream.close()
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc.stdin:
            self.proc.stdin.close()


class programTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vt_coder_system_")
        self.runs = []

    def tearDown(self):
        for r in self.runs:
            r.kill()
        os.chmod(self.dir, 0o700)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write_config(self, name, options):
        with open(self.path(name), "w") as f:
            f.write(options)
        return self.path(name)

    def default_config(self, name="vt.conf", extra=""):
        return self.write_config(name, "logfile=%s\nscreenlog=1\n%s" % (self.path("vt.log"), extra))

    def start(self, args, cwd=None, stdin=None, preexec=None, hold_stdin=False):
        r = run(args, cwd or self.dir, stdin, preexec, hold_stdin)
        self.runs.append(r)
        return r

    def assert_console_format(self, r):
        """Every line in the log line format; errors, and only errors, on standard error."""
        for line in r.out():
            m = LINE.match(line)
            self.assertIsNotNone(m, "stdout line %r" % line)
            self.assertIn(m.group(1), "WID", line)
        for line in r.err():
            m = LINE.match(line)
            self.assertIsNotNone(m, "stderr line %r" % line)
            self.assertEqual(m.group(1), "E", line)

    def start_running(self, args=None, **kw):
        """A foreground run that has passed its start-up."""
        config = self.default_config()
        r = self.start(args if args is not None else [config], **kw)
        self.assertTrue(r.wait_text("[MAIN] Loaded config from " + config), r.out() + r.err())
        return r

    def stop_cleanly(self, r, sig=signal.SIGTERM):
        r.signal(sig)
        self.assertEqual(r.finish(), 0, r.err())
        texts = r.out_texts()
        self.assertIn("[MAIN] Exiting loop", texts)
        self.assertEqual(texts[-1], SHUTDOWN)
        self.assert_console_format(r)


class CommandLineTest(programTest):
    def test_install_and_uninstall_are_refused_in_any_case(self):
        cases = [
            (["install"], "install"), (["INSTALL"], "install"), (["Install", "a.conf"], "install"),
            (["uninstall"], "uninstall"), (["UnInstall"], "uninstall"), (["UNINSTALL", "x", "y"], "uninstall"),
        ]
        for args, word in cases:
            with self.subTest(args=args):
                r = self.start(args)
                self.assertEqual(r.finish(), 255)
                self.assertEqual(r.err(), ["%s not supported on this platform" % word])
                self.assertEqual(r.out(), [])

    def test_run_and_other_first_words_run_in_the_foreground(self):
        config = self.default_config()
        # A first word that is no service word stays, case and all, as the file.
        shutil.copy(config, self.path("DAEMON.conf"))
        cases = [
            (["run", config], config), (["RUN", config], config), (["Run", config], config),
            ([config], config), (["DAEMON.conf"], "DAEMON.conf"),
        ]
        for args, loaded in cases:
            with self.subTest(args=args):
                r = self.start(args)
                self.assertTrue(r.wait_text("[MAIN] Loaded config from " + loaded), r.out() + r.err())
                self.assertIsNone(r.proc.poll())  # still in the foreground
                self.stop_cleanly(r)

    def test_further_words_are_bad_parameters(self):
        config = self.default_config()
        cases = [
            ([config, "extra"], "Bad cmd line parameters extra "),
            (["run", config, "x", "y z"], "Bad cmd line parameters x y z "),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.start(args)
                self.assertEqual(r.finish(), 255)
                self.assertEqual(texts_of(r.err()), ["<***>\tException in main: " + message])
                self.assertEqual(r.out_texts(), [SHUTDOWN])
                self.assert_console_format(r)
                # The pass failed before its logger started.
                self.assertFalse(os.path.exists(self.path("vt.log")))


class DaemonTest(programTest):
    def daemon_pid(self, r):
        self.assertEqual(r.proc.wait(WAIT), 0)
        m = wait_until(lambda: re.fullmatch(r"vt_coder going daemon with PID \[(\d+)\]\n?", "".join(r.out()[:1])))
        self.assertTrue(m, r.out())
        pid = int(re.search(r"\d+", r.out()[0]).group(0))
        self.addCleanup(self.end_daemon, pid)
        # The daemon pointed its standard descriptors elsewhere, so the
        # console pipes close with the parent.
        self.assertEqual(r.finish(), 0, r.err())
        self.assertTrue(r.pipes_closed())
        self.assertEqual(len(r.out()), 1, r.out())
        return pid

    def end_daemon(self, pid):
        if not process_gone(pid):
            os.kill(pid, signal.SIGKILL)

    def test_daemon_detaches_and_runs_from_root(self):
        # A relative configuration path still works from "/".
        self.default_config("rel.conf")
        log = self.path("vt.log")
        for word in ["daemon", "DAEMON"]:
            with self.subTest(word=word):
                r = self.start([word, "rel.conf"])
                pid = self.daemon_pid(r)  # the parent exited and released the pipes
                loaded = "[MAIN] Loaded config from " + self.path("rel.conf")
                self.assertTrue(wait_until(lambda: loaded in read_log(log)), read_log(log))
                self.assertIn("[MAIN] PID: %d" % pid, read_log(log))
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                self.assertEqual(int(fields[3]), pid)  # session id: a session leader
                self.assertEqual(os.readlink("/proc/%d/cwd" % pid), "/")
                for fd in (0, 1, 2):
                    self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, fd)), "/dev/null")
                with open("/proc/%d/status" % pid) as f:
                    umask = [l for l in f.read().splitlines() if l.startswith("Umask:")]
                self.assertEqual(umask, ["Umask:\t0022"])
                # Files it creates are not writable by group or others.
                self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o640)
                os.kill(pid, signal.SIGTERM)
                self.assertTrue(wait_until(lambda: process_gone(pid)))
                self.assertIn("[MAIN] Exiting loop", read_log(log))
                self.assertEqual(read_log(log)[-1], SHUTDOWN)
                os.remove(log)


    def test_daemon_reads_relative_includes_from_where_it_started(self):
        # The included file names the log file the daemon writes: it was read.
        included_log = self.path("included.log")
        self.write_config("inc.conf", "logfile=%s\n" % included_log)
        self.write_config("server.conf", "portbase=9000\nstreamid_1=1\n")
        self.default_config("rel.conf", "include=inc.conf\ninheritconfig=server.conf\n")
        r = self.start(["daemon", "rel.conf"])
        pid = self.daemon_pid(r)
        loaded = "[MAIN] Loaded config from " + self.path("rel.conf")
        self.assertTrue(wait_until(lambda: loaded in read_log(included_log)), read_log(included_log))
        self.assertEqual([t for t in read_log(included_log) if "Could not find" in t], [])
        self.assertFalse(os.path.exists(self.path("vt.log")))
        os.kill(pid, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: process_gone(pid)))

    def programs_with(self, text):
        """The processes whose command line holds text."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(entry))
            except OSError:
                pass
        return found

    def test_a_daemon_start_that_cannot_run_fails_before_it_detaches(self):
        # Each fails where it was asked, with the reason on standard error
        # and a status that is not 0, and leaves no process behind.
        missing_folder = self.path("no-such-folder")
        cases = [
            (["daemon", self.path("missing.conf")], 254,
             ["[MAIN] Passed config file does not exist (check the file path exists)"],
             ["[CONFIG] Could not find `%s'" % self.path("missing.conf")]),
            (["daemon", self.write_config("nolog.conf", "logfile=%s/vt.log\n" % missing_folder)], 254,
             ["logger could not open file %s/vt.log: No such file or directory" % missing_folder], []),
            # A relative log file lies in "/" for a daemon.
            (["daemon", self.write_config("rellog.conf", "logfile=no-such-folder/vt.log\n")], 254,
             ["logger could not open file /no-such-folder/vt.log: No such file or directory"], []),
            (["daemon", self.default_config("ports.conf", "djport=8000\ndjport2=8001\ndjcipher=own\n")], 254,
             ["[MAIN] You need to change `djport2' to be at least `djport-1' or `djport+2' e.g. "
              "djport2=7999 or djport2=8002 as its currently set to overlap `djport' which is not allowed."], []),
            (["daemon", self.default_config("words.conf"), "extra"], 255,
             ["<***>\tException in main: Bad cmd line parameters extra "], []),
            (["daemon"], 254, ["[MAIN] No config file passed"], []),
        ]
        for args, status, errors, warnings in cases:
            with self.subTest(args=args):
                r = self.start(args)
                self.assertEqual(r.finish(), status, r.out() + r.err())
                self.assertEqual(texts_of(r.err()), errors)
                self.assertEqual(r.out_texts(), warnings + [SHUTDOWN])
                self.assert_console_format(r)
                self.assertFalse(any("going daemon" in l for l in r.out()), r.out())
                self.assertEqual(self.programs_with(self.dir), [])


class StartupLogTest(programTest):
    def test_startup_and_shutdown_lines_in_order(self):
        config = self.default_config()
        r = self.start([config])
        self.assertTrue(r.wait_text("[MAIN] Loaded config from " + config), r.out() + r.err())
        self.stop_cleanly(r)
        start = STARTUP + BANNER + ["[MAIN] PID: %d" % r.proc.pid, "[MAIN] Loaded config from " + config]
        out = r.out_texts()
        self.assertEqual(out[:len(start)], start)
        types = [LINE.match(l).group(1) for l in r.out()[:len(start)]]
        self.assertEqual(types, ["I", "I", "D"] + ["I"] * (len(start) - 3))
        self.assertIn("[MAIN] Exiting loop", out[len(start):])
        self.assertEqual(out[-1], SHUTDOWN)
        # The log file holds every console line, in the same order.
        logged = read_log_lines(self.path("vt.log"))
        self.assertEqual([l for l in logged if LINE.match(l).group(1) != "E"], r.out())
        self.assertEqual([l for l in logged if LINE.match(l).group(1) == "E"], r.err())

    def test_warnings_on_stdout_and_errors_on_stderr(self):
        config = self.default_config(extra="not a statement\ndjport=8000\ndjport2=8001\n")
        r = self.start([config])
        self.assertEqual(r.finish(), 254)  # the pass ended with -2
        self.assert_console_format(r)
        self.assertEqual(own_lines(texts_of(r.err())), [
            "[MAIN] You need to change `djport2' to be at least `djport-1' or `djport+2' e.g. djport2=7999 "
            "or djport2=8002 as its currently set to overlap `djport' which is not allowed."])
        out = r.out()
        self.assertEqual(LINE.match(out[3]).group(1), "W")
        self.assertEqual(texts_of(out)[3], "[CONFIG] Invalid statement on line 3")
        self.assertEqual(texts_of(out)[-1], SHUTDOWN)
        self.assertNotIn("[MAIN] Exiting loop", texts_of(out))

    def test_screen_log_off_leaves_the_console_quiet(self):
        config = self.write_config("quiet.conf", "logfile=%s\nscreenlog=0\n" % self.path("vt.log"))
        r = self.start([config])
        log = self.path("vt.log")
        self.assertTrue(wait_until(lambda: "[MAIN] Loaded config from " + config in read_log(log)))
        r.signal(signal.SIGTERM)
        self.assertEqual(r.finish(), 0)
        self.assertEqual(r.out(), [])
        self.assertEqual(r.err(), [])
        self.assertEqual(read_log(log)[-1], SHUTDOWN)


class SignalTest(programTest):
    def test_quit_signals_end_a_foreground_run_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(sig=sig):
                self.stop_cleanly(self.start_running(), sig)

    def test_sighup_rotates_keeping_five_backups(self):
        log = self.path("vt.log")
        with open(log, "w") as f:
            f.write("2000-01-01 00:00:00\tI\tmsg:from an earlier run\n")
        r = self.start_running()
        # The start moved the earlier run's file to the first backup.
        self.assertEqual(read_log(self.path("vt_1.log")), ["from an earlier run"])
        hup = "[MAIN] SIGHUP; Rotating Log File"
        for n in range(1, 7):
            r.signal(signal.SIGHUP)
            # One signal at a time: signals that arrive together count once.
            self.assertTrue(r.wait_text(hup, n), r.out_texts())
        self.stop_cleanly(r)
        for n in range(1, 6):
            self.assertTrue(os.path.exists(self.path("vt_%d.log" % n)), n)
        self.assertFalse(os.path.exists(self.path("vt_6.log")))
        # The line goes into the generation it ends.
        for n in range(1, 6):
            self.assertEqual(own_lines(read_log(self.path("vt_%d.log" % n))), [hup], n)
        self.assertEqual(own_lines(read_log(log)), ["[MAIN] Exiting loop", SHUTDOWN])
        for n in range(1, 6):
            self.assertNotIn("from an earlier run", read_log(self.path("vt_%d.log" % n)))

    def test_sighup_under_nohup_still_rotates(self):
        r = self.start_running(preexec=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        r.signal(signal.SIGHUP)
        self.assertTrue(r.wait_text("[MAIN] SIGHUP; Rotating Log File"))
        self.stop_cleanly(r)
        self.assertEqual(own_lines(read_log(self.path("vt_1.log")))[-1], "[MAIN] SIGHUP; Rotating Log File")

    def test_each_control_signal_has_its_line(self):
        r = self.start_running()
        cases = [
            (signal.SIGUSR2, "[MAIN] SIGUSR2; Toggle Shuffle off"),
            (signal.SIGUSR2, "[MAIN] SIGUSR2; Toggle Shuffle on"),
            (signal.SIGWINCH, "[MAIN] SIGWINCH; Next Song"),
            (signal.SIGUSR1, "[MAIN] SIGUSR1; Reload Playlist"),
        ]
        for sig, text in cases:
            r.signal(sig)
            self.assertTrue(r.wait_text(text), (text, r.out_texts()))
        self.stop_cleanly(r)
        lines = own_lines(r.out_texts())
        signalled = [t for t in lines if "; " in t]
        self.assertEqual(signalled, [t for _, t in cases])

    def test_sigpipe_and_sigchld_change_nothing(self):
        r = self.start_running()
        before = own_lines(r.out_texts())
        r.signal(signal.SIGPIPE)
        r.signal(signal.SIGCHLD)
        time.sleep(0.5)
        self.assertIsNone(r.proc.poll())
        # A signal with a line of its own shows that the two were taken.
        r.signal(signal.SIGUSR1)
        self.assertTrue(r.wait_text("[MAIN] SIGUSR1; Reload Playlist"))
        after = own_lines(r.out_texts())
        self.assertEqual(after[:len(before)], before)
        self.assertEqual([t for t in after[len(before):] if "; " in t], ["[MAIN] SIGUSR1; Reload Playlist"])
        self.stop_cleanly(r)

    def test_closed_standard_output_costs_one_error_line(self):
        # As in "vt_coder c.conf | head -c 10": the reader leaves early.
        config = self.default_config()
        proc = subprocess.Popen([BINARY, config], cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        proc.stdout.read(10)
        proc.stdout.close()
        log = self.path("vt.log")
        loaded = "[MAIN] Loaded config from " + config
        self.assertTrue(wait_until(lambda: loaded in read_log(log)), read_log(log))
        # Lines logged after the console failed: each used to add an error line.
        for sig, text in ((signal.SIGUSR2, "[MAIN] SIGUSR2; Toggle Shuffle off"),
                          (signal.SIGUSR2, "[MAIN] SIGUSR2; Toggle Shuffle on"),
                          (signal.SIGUSR1, "[MAIN] SIGUSR1; Reload Playlist")):
            proc.send_signal(sig)
            self.assertTrue(wait_until(lambda: text in read_log(log)), text)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(WAIT), 0)
        texts = read_log(log)
        self.assertEqual(texts[-1], SHUTDOWN)
        failures = [t for t in texts if t.endswith("Error writing to console")]
        self.assertEqual(len(failures), 1, texts)


def unopenable_file(path):
    """A path that exists and cannot be opened for reading: mode 000, or a
    socket when running as root (root reads any mode)."""
    if os.geteuid() != 0:
        with open(path, "w") as f:
            f.write("logfile=/nonexistent\n")
        os.chmod(path, 0)
        return None
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    return s


class ConfigErrorTest(programTest):
    def test_missing_configuration_file(self):
        # No "*.conf" to choose from in the working folder.
        cwd = tempfile.mkdtemp(dir=self.dir)
        r = self.start([self.path("missing.conf")], cwd=cwd)
        self.assertEqual(r.finish(), 254)
        self.assert_console_format(r)
        out = r.out_texts()
        self.assertIn("[CONFIG] Could not find `%s' - will now prompt for a config file to load"
                      % self.path("missing.conf"), out)
        self.assertEqual(texts_of(r.err()), [
            "[CONFIG] Aborting as no config files (*.conf) could be found.",
            "[MAIN] Passed config file does not exist (check the file path exists)"])
        self.assertEqual(out[-1], SHUTDOWN)

    def test_configuration_file_that_cannot_be_read(self):
        # A file that is there but cannot be read stops the start with the
        # reason, although there are other files to choose from.
        holder = unopenable_file(self.path("locked.conf"))
        if holder:
            self.addCleanup(holder.close)
        os.mkdir(self.path("folder.conf"))
        cases = [
            (self.path("locked.conf"), os.strerror(errno.ENXIO) if holder else os.strerror(errno.EACCES)),
            (self.path("folder.conf"), os.strerror(errno.EISDIR)),
            ("/dev/zero", "not a regular file"),
        ]
        self.default_config("other.conf")
        for path, why in cases:
            with self.subTest(path=path):
                r = self.start([path])
                self.assertEqual(r.finish(), 254)
                self.assert_console_format(r)
                self.assertIn("[CONFIG] Could not read `%s': %s" % (path, why), r.out_texts())
                self.assertEqual(texts_of(r.err()), ["[MAIN] Could not read config file `%s': %s" % (path, why)])
                self.assertEqual(r.out_texts()[-1], SHUTDOWN)

    def test_log_file_that_cannot_be_opened(self):
        log = self.path("no_such_folder/vt.log")
        config = self.write_config("vt.conf", "logfile=%s\n" % log)
        r = self.start([config])
        self.assertEqual(r.finish(), 255)
        self.assertEqual(texts_of(r.err()), ["<***>\tlogger could not open file %s: No such file or directory" % log])
        self.assertEqual(r.out_texts(), [SHUTDOWN])
        self.assert_console_format(r)


class ChooserTest(programTest):
    def chooser_config(self, name="a.conf", log=None):
        return self.write_config(name, "logfile=%s\nscreenlog=1\n" % (log or self.path("a.log")))

    def test_choice_through_standard_input(self):
        self.chooser_config()
        invalid = "[CONFIG] You have entered an invalid option. Please enter a number matching the config file required."
        for answer, invalid_count in (("0\n", 0), ("7\nq\n0\n", 2)):
            with self.subTest(answer=answer):
                r = self.start([], stdin=answer)
                self.assertTrue(r.wait_text("[MAIN] Loaded config from ./a.conf"), r.out() + r.err())
                self.stop_cleanly(r)
                out = r.out_texts()
                self.assertIn("[CONFIG] Choose one of the detected config file(s) to load or", out)
                self.assertIn("[CONFIG]  [0]  :  a.conf", out)
                self.assertEqual(out.count(invalid), invalid_count)
                self.assertLess(out.index("[MAIN] Logger updating log file to use"),
                                out.index("[MAIN] Loaded config from ./a.conf"))
                # From the choice on the pass logs into the chosen file.
                log = read_log(self.path("a.log"))
                self.assertEqual(log[0], "[MAIN] Logger updating log file to use")
                self.assertIn("[MAIN] Loaded config from ./a.conf", log)
                self.assertEqual(own_lines(log)[-2:], ["[MAIN] Exiting loop", SHUTDOWN])

    def test_no_choice_stops_the_pass(self):
        self.chooser_config()
        cases = [("x\n", ["[CONFIG] Aborting at user request.", "[MAIN] No config file passed"]),
                 ("", ["[MAIN] No config file passed"])]
        for answer, errors in cases:
            with self.subTest(answer=answer):
                r = self.start([], stdin=answer)
                self.assertEqual(r.finish(), 254)
                self.assertEqual(texts_of(r.err()), errors)
                self.assert_console_format(r)

    def test_quit_signal_ends_the_wait_for_a_choice(self):
        self.chooser_config()
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                r = self.start([], stdin="", hold_stdin=True)
                self.assertTrue(r.wait_text("[CONFIG]  [0]  :  a.conf"), r.out() + r.err())
                r.signal(sig)
                self.assertEqual(r.finish(), 254)
                self.assertEqual(texts_of(r.err()),
                                 ["[CONFIG] Aborting at user request.", "[MAIN] No config file passed"])
                self.assert_console_format(r)

    def test_chosen_log_file_problems(self):
        os.mkdir(self.path("a_directory"))
        cases = [
            (self.path("no_such_folder/a.log"), 254,
             "[MAIN] Log file path does not exist (check the folder path exists)"),
            # The folder exists but the file cannot be opened: the failure
            # takes the pass's logger with it and still reaches the console.
            (self.path("a_directory"), 254,
             "<***>\tlogger could not open file %s: Is a directory" % self.path("a_directory")),
        ]
        for log, rc, error in cases:
            with self.subTest(log=log):
                self.chooser_config(log=log)
                r = self.start([], stdin="0\n")
                self.assertEqual(r.finish(), rc)
                self.assertEqual(texts_of(r.err()), [error])
                self.assert_console_format(r)

    def test_choice_at_a_terminal(self):
        peers.require(self, "tmux", peers.package("tmux"), shutil.which("tmux"))
        self.chooser_config()
        server = "vt_coder_test_%d" % os.getpid()
        tmux = ["tmux", "-L", server]
        self.addCleanup(subprocess.run, tmux + ["kill-server"], stderr=subprocess.DEVNULL)
        subprocess.run(tmux + ["new-session", "-d", "-x", "200", "-y", "50", "-c", self.dir,
                               "%s; sleep 30" % BINARY], check=True)

        def screen():
            return subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True, text=True).stdout

        self.assertTrue(wait_until(lambda: "[CONFIG]  [0]  :  a.conf" in screen()), screen())
        subprocess.run(tmux + ["send-keys", "0", "Enter"], check=True)
        log = self.path("a.log")
        self.assertTrue(wait_until(lambda: "[MAIN] Loaded config from ./a.conf" in read_log(log)), screen())
        pid = re.search(r"\[MAIN\] PID: (\d+)", screen())
        self.assertIsNotNone(pid, screen())
        os.kill(int(pid.group(1)), signal.SIGINT)
        self.assertTrue(wait_until(lambda: read_log(log)[-1:] == [SHUTDOWN]), read_log(log))


if __name__ == "__main__":
    if not os.access(BINARY, os.X_OK):
        sys.exit("vt_coder not found at " + BINARY)
    peers.main()
