#pragma once
// Runs one stand-in peer of tests/peer/ as a child process for one test. The
// peer prints "PORT <n>" and "READY" when it listens, takes commands on
// standard input (each answered "OK <command>"), and stops on "quit".

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testPeer {

class peerProcess {
public:
    // words: the program and its arguments, e.g. {"python3", script, ...}.
    explicit peerProcess(std::vector<std::string> words) {
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("peerProcess pipe");
        // Built before the fork: the child of a threaded program only execs.
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("peerProcess fork");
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
    ~peerProcess() {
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

    // A line of standard output without its line feed; "" after the time.
    std::string readLine(double seconds) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char c;
            if (read(m_out, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

private:
    bool reap(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int status;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_port = 0;
};

} // namespace testPeer
