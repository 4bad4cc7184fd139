/*
 * Runs one shell command and collects its standard output, bounded in time and in size. The child
 * object owns the process and the read end of the pipe; runRemoteApp drains the pipe until end of
 * file, then asks reap for the exit status, checking the stop flag and one shared deadline in both
 * phases. Passing the deadline or the size limit kills the process group and still returns the
 * output so far, while a stop request or a failure throws. However the function is left, the
 * destructor of child closes the pipe and collects a shell not yet reaped.
 */
#include "programming/remoteApp.h"

#include "programming/playlistLog.h"
#include "support/thread.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Unaffected by changes of the wall time. A reading of 12 s and 345678901 ns gives 12345 ms.
std::int64_t monotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The spawned shell and the pipe of its standard output. The shell leads a
// process group of its own, so that a time-out reaches whatever it started.
class child {
public:
    explicit child(const std::string& command)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("popen() failed [" + command + "]");
        m_read = fds[0];

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // Both pipe ends are close-on-exec, so the command keeps just this copy: a duplicate made
        // by dup2 does not inherit the flag.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        // Our threads block the process signals; the command gets a clean mask
        // and default handlers, as from a shell.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        // Group 0 makes the shell the leader of a new group whose id is its own pid, which
        // killGroup relies on.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::string sh = "sh", dashC = "-c", line = command;
        char* argv[] = {&sh[0], &dashC[0], &line[0], nullptr};
        const int rc = posix_spawn(&m_pid, "/bin/sh", &actions, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // The parent must drop its write end, or read would never report end of file.
        close(fds[1]);
        // posix_spawn returns the error number. No destructor runs for an object whose constructor
        // throws, so the read end is closed by hand.
        if (rc != 0) {
            close(m_read);
            m_read = -1;
            m_pid = -1;
            throw std::runtime_error("popen() failed [" + command + "]");
        }
    }

    // Never leaves a running command or a zombie behind.
    ~child()
    {
        closePipe();
        if (m_pid > 0) {
            killGroup();
            int status = 0;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    child(const child&) = delete;
    child& operator=(const child&) = delete;

    int pipe() const noexcept { return m_read; }
    void closePipe() noexcept
    {
        if (m_read >= 0) close(m_read);
        m_read = -1;
    }
    void killGroup() noexcept
    {
        // A negative pid addresses the whole group. The test matters: with m_pid at -1 the call
        // would signal process 1.
        if (m_pid > 0) kill(-m_pid, SIGKILL);
    }
    // The child's status once it has ended: 1 ended, 0 still running, -1 failed.
    int reap(int& status) noexcept
    {
        for (;;) {
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                // Once collected, the pid may be given to another process, so it is forgotten and
                // no later kill or wait can use it.
                m_pid = -1;
                return 1;
            }
            if (r == 0) return 0;
            if (errno != EINTR) {
                m_pid = -1;
                return -1;
            }
        }
    }
    // Kills the group and collects the shell.
    void stop() noexcept
    {
        killGroup();
        int status = 0;
        while (m_pid > 0 && waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_read = -1;
};

} // namespace

uniString::utf8 runRemoteApp(const uniString::utf8& command, int timeLimitSeconds)
{
    const std::string cmd = command.toStdString();
    playlistLog::debug("Attempting to run [" + cmd + "]");

    child c(cmd);
    // A limit of 10 puts the deadline 10000 ms ahead; with 0 the first pass already times out,
    // unless the stop flag is set.
    const std::int64_t deadline = monotonicMs() + static_cast<std::int64_t>(timeLimitSeconds) * 1000;
    std::string out;
    bool timedOut = false;
    bool capped = false;

    // Short steps, so that a stopping program does not wait for the command.
    while (c.pipe() >= 0) {
        if (stopFlag()) {
            c.stop();
            throw std::runtime_error("runRemoteApp stopped while the command ran [" + cmd + "]");
        }
        const std::int64_t left = deadline - monotonicMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{c.pipe(), POLLIN, 0};
        // With 5000 ms left this waits at most 100 ms, with 40 left at most 40.
        const int n = poll(&p, 1, static_cast<int>(left < 100 ? left : 100));
        if (n < 0) {
            if (errno == EINTR) continue;
            c.stop();
            throw std::runtime_error("runRemoteApp ferror() indicated a failure [" + cmd + "]");
        }
        if (n == 0) continue;
        char buffer[4096];
        const ssize_t got = read(c.pipe(), buffer, sizeof buffer);
        if (got > 0) {
            // With 1048000 bytes held, room is 576: of a 4096-byte read the first 576 are kept and
            // the command is capped. Output of exactly the limit is not capped if end of file
            // follows.
            const std::size_t room = kRemoteAppMaxOutputBytes - out.size();
            out.append(buffer, std::min(room, static_cast<std::size_t>(got)));
            if (static_cast<std::size_t>(got) > room) {
                capped = true;
                break;
            }
        } else if (got == 0) {
            c.closePipe();
        } else if (errno != EINTR && errno != EAGAIN) {
            c.stop();
            throw std::runtime_error("runRemoteApp ferror() indicated a failure [" + cmd + "]");
        }
    }

    int status = 0;
    if (capped) {
        c.stop();
        kPlaylistTag.warning("Command wrote more than " +
                             std::to_string(kRemoteAppMaxOutputBytes) + " bytes and was stopped; its first " +
                             std::to_string(kRemoteAppMaxOutputBytes) + " bytes are used [" + cmd + "]");
    } else if (!timedOut) {
        // The output is closed; the shell may still be running.
        for (;;) {
            // Polled, because a command can close its output and run on; the deadline and the stop
            // flag still hold here. Asking before the deadline test lets a command that has just
            // ended count as finished.
            const int r = c.reap(status);
            if (r < 0) throw std::runtime_error("runRemoteApp pclose() indicated a failure (-1) [" + cmd + "]");
            if (r > 0) break;
            if (stopFlag()) {
                c.stop();
                throw std::runtime_error("runRemoteApp stopped while the command ran [" + cmd + "]");
            }
            if (monotonicMs() >= deadline) {
                timedOut = true;
                break;
            }
            selectSleep(0, 10000);
        }
    }

    if (capped) {
        // Stopped by us: its exit status says nothing about the output.
    } else if (timedOut) {
        c.stop();
        kPlaylistTag.warning("Command ran longer than " +
                             std::to_string(timeLimitSeconds) + " seconds and was stopped [" + cmd + "]");
    } else {
        if (!WIFEXITED(status))
            throw std::runtime_error("runRemoteApp WIFEXITED() indicated a failure [" + cmd + "]");
        if (WEXITSTATUS(status) != 0)
            throw std::runtime_error("runRemoteApp WEXITSTATUS() == " + std::to_string(WEXITSTATUS(status)) +
                                     " [" + cmd + "]");
    }

    playlistLog::debug("Return string is " + out);
    return uniString::utf8(out);
}
