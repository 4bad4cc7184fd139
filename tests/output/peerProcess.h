#pragma once
// A stand-in peer of tests/peer/ run for one test: the Python script in a
// child process with its own output folder, its port (from the "PORT <n>"
// line it prints before "READY"), its commands on standard input (each
// answered "OK <command>") and a hard kill for a peer that must vanish.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "outputTestSupport.h"

namespace outtest {

class peerProcess {
public:
    // script: the file name under tests/peer/.
    peerProcess(const std::string& script, const std::vector<std::string>& options)
    {
        ::signal(SIGPIPE, SIG_IGN);  // a peer that died must not end the test program
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("peer pipe");
        std::vector<std::string> words = {"python3", std::string(VT_SOURCE_DIR) + "/tests/peer/" + script,
                                          "--out-dir", m_dir.path()};
        words.insert(words.end(), options.begin(), options.end());
        // Built before the fork: the child of a threaded program only execs.
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("peer fork");
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        const std::string first = readLine(30.0);
        if (first.compare(0, 5, "PORT ") != 0) throw std::runtime_error("peer did not start: " + first);
        m_port = std::atoi(first.c_str() + 5);
        if (readLine(30.0) != "READY") throw std::runtime_error("peer not ready");
    }

    ~peerProcess()
    {
        if (m_pid > 0) {
            const std::string quit = "quit\n";
            if (write(m_in, quit.data(), quit.size()) < 0) {
            }
            if (!reap(10.0)) {
                ::kill(m_pid, SIGKILL);
                reap(10.0);
            }
        }
        close(m_in);
        close(m_out);
    }
    peerProcess(const peerProcess&) = delete;
    peerProcess& operator=(const peerProcess&) = delete;

    int port() const { return m_port; }
    const std::string& dir() const { return m_dir.path(); }
    std::string file(const std::string& name) const { return m_dir.file(name); }

    // events.log, which every peer writes: "<unix time> <event> <details>".
    std::vector<std::string> events() const { return readLines(file("events.log")); }
    // Lines of events.log that begin with that event word.
    std::vector<std::string> eventsOf(const std::string& word) const
    {
        std::vector<std::string> out;
        for (const std::string& line : events()) {
            const std::size_t sp = line.find(' ');
            if (sp != std::string::npos && line.compare(sp + 1, word.size() + 1, word + " ") == 0) out.push_back(line);
        }
        return out;
    }
    static double eventTime(const std::string& line) { return std::atof(line.c_str()); }


    // Sends a command and waits for its answer.
    void command(const std::string& line)
    {
        const std::string text = line + "\n";
        if (write(m_in, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("peer command not written");
        const std::string answer = readLine(30.0);
        if (answer != "OK " + line) throw std::runtime_error("peer command " + line + ": " + answer);
    }

    // The peer is gone at once, as a crashed server: its sockets are reset.
    void killNow()
    {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        reap(10.0);
    }

private:
    std::string readLine(double seconds)
    {
        std::string line;
        const double end = steadySeconds() + seconds;
        for (;;) {
            const std::size_t nl = m_pending.find('\n');
            if (nl != std::string::npos) {
                line = m_pending.substr(0, nl);
                m_pending.erase(0, nl + 1);
                return line;
            }
            const double left = end - steadySeconds();
            if (left <= 0) return "(no answer)";
            pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            char buf[512];
            const ssize_t n = read(m_out, buf, sizeof buf);
            if (n <= 0) return "(peer ended)";
            m_pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    bool reap(double seconds)
    {
        const double end = steadySeconds() + seconds;
        while (steadySeconds() < end) {
            int status = 0;
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid || r < 0) {
                m_pid = -1;
                return true;
            }
            sleepSeconds(0.02);
        }
        return false;
    }

    tempDir m_dir;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_port = 0;
    std::string m_pending;
};

} // namespace outtest
