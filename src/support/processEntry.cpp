#include "support/processEntry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/daemonMode.h"
#include "support/fileUtils.h"

// Created in this order, destroyed in the reverse one: the signal thread
// object goes before the events it sets.
WEX_namespace::event g_quitEvent(true);
WEX_namespace::event g_sigwinchEvent(false);
WEX_namespace::event g_sighupEvent(false);
WEX_namespace::event g_sigusr1Event(false);
WEX_namespace::event g_sigusr2Event(false);
functionThread g_signalThread(&signalWaitThread);

namespace {

std::atomic<bool> s_quitSignalled{false};
// Set by the process entry to end the signal thread; a quit signal does not.
std::atomic<bool> s_signalThreadEnd{false};
// Set once the running signal thread has published its id, which stays
// valid until the thread is joined.
std::atomic<bool> s_signalThreadIdKnown{false};
pthread_t s_signalThreadId;

void awaitSignalThreadId() noexcept {
    while (!s_signalThreadIdKnown.load(std::memory_order_acquire)) selectSleep(0, 1000);
}

void writeStderrLine(const char* text) noexcept {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Lower-cases A to Z only; other bytes stay.
std::string asciiLower(const uniString::utf8& word) {
    std::string s = word.toStdString();
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Steps shared by the foreground run and the daemon child, once the signals
// are blocked.
int runWithSignalThread(std::vector<uniString::utf8>& words, serviceRunFunction runService) {
    startSignalThread();
    int r;
    try {
        r = runService(words);
    } catch (...) {
        stopSignalThread();
        throw;
    }
    stopSignalThread();
    return r;
}

// The daemon changes to "/", so the starting folder is kept for relative
// paths (the configuration path here, includes later) while it is known.
void keepStartDirectory(std::vector<uniString::utf8>& words) {
    try {
        g_startDirectory = currentWorkingDirectory();
    } catch (const std::exception&) {
        // No working directory to resolve against: paths stay as given.
        g_startDirectory.clear();
    }
    if (!words.empty()) words.front() = uniString::utf8(fromStartDirectory(words.front().toStdString()));
}

// Once the terminal is gone a write to it could fail or block; the console
// log then writes into /dev/null.
void detachStandardDescriptors() noexcept {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    (void)::dup2(fd, 0);
    (void)::dup2(fd, 1);
    (void)::dup2(fd, 2);
    if (fd > 2) ::close(fd);
}

void writeAll(int fd, const char* text, std::size_t length) noexcept {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

} // namespace

bool setEvent(WEX_namespace::event& e) noexcept {
    try {
        e.set();
        return true;
    } catch (...) {
        return false;
    }
}

bool resetEvent(WEX_namespace::event& e) noexcept {
    try {
        e.reset();
        return true;
    } catch (...) {
        return false;
    }
}

bool quitSignalled() noexcept {
    return s_quitSignalled.load();
}

std::vector<uniString::utf8> commandLineWords(int argc, char* argv[]) {
    std::vector<uniString::utf8> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return words;
}

int serviceMain(std::vector<uniString::utf8>& words, serviceRunFunction runService,
                startCheckFunction daemonCheck) {
    if (words.empty()) return run_run(words, runService);
    const std::string first = asciiLower(words.front());
    if (first == "install") {
        words.erase(words.begin());
        return run_install();
    }
    if (first == "uninstall") {
        words.erase(words.begin());
        return run_uninstall();
    }
    if (first == "daemon") {
        words.erase(words.begin());
        return run_daemon(words, runService, daemonCheck);
    }
    if (first == "run") words.erase(words.begin());
    return run_run(words, runService);
}

int run_install() {
    writeStderrLine("install not supported on this platform");
    return -1;
}

int run_uninstall() {
    writeStderrLine("uninstall not supported on this platform");
    return -1;
}

int run_run(std::vector<uniString::utf8>& words, serviceRunFunction runService) {
    if (blockSignals() != 0) {
        writeStderrLine("pthread_sigmask failed in run_run()");
        std::exit(-1);
    }
    return runWithSignalThread(words, runService);
}

int run_daemon(std::vector<uniString::utf8>& words, serviceRunFunction runService, startCheckFunction check) {
    g_daemonMode = true;
    (void)resetEvent(g_quitEvent);
    keepStartDirectory(words);
    if (check) {
        const int refused = check(words);
        if (refused != 0) return refused;
    }
    std::fflush(nullptr); // nothing buffered may be written twice
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        const std::string line = "vt_coder going daemon with PID [" + std::to_string(pid) + "]\n";
        writeAll(1, line.data(), line.size());
        std::exit(0);
    }
    (void)::setsid();
    if (::chdir("/") != 0) {
        // "/" always exists; nothing sensible is left to do if it does not.
    }
    // Not 0: files the program writes (the configuration, playlists) must not
    // become writable by everybody.
    (void)::umask(022);
    detachStandardDescriptors();
    (void)blockSignals();
    return runWithSignalThread(words, runService);
}

bool signalWaitThread() {
    s_signalThreadId = pthread_self();
    s_signalThreadIdKnown.store(true, std::memory_order_release);

    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2}) sigaddset(&set, s);

    while (!s_signalThreadEnd.load()) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) {
            sig = SIGTERM;
            selectSleep(0, 100000); // a failing wait must not spin
        }
        if (s_signalThreadEnd.load()) break; // the process entry's wake-up, not a request
        switch (sig) {
        case SIGHUP:
            (void)setEvent(g_sighupEvent);
            break;
        case SIGUSR1:
            (void)setEvent(g_sigusr1Event);
            break;
        case SIGUSR2:
            (void)setEvent(g_sigusr2Event);
            break;
        case SIGWINCH:
            (void)setEvent(g_sigwinchEvent);
            break;
        case SIGINT:
        case SIGQUIT:
        case SIGTERM:
            s_quitSignalled.store(true);
            (void)setEvent(g_quitEvent);
            break;
        default: // SIGPIPE, SIGCHLD
            break;
        }
    }
    return false;
}

void startSignalThread() {
    s_signalThreadEnd.store(false);
    s_signalThreadIdKnown.store(false);
    g_signalThread.start();
}

void stopSignalThread() noexcept {
    s_signalThreadEnd.store(true);
    if (!g_signalThread.running()) return;
    // The thread may not have reached sigwait yet, or may have left its loop
    // already: the signal then stays pending or goes to a thread that has
    // ended but is not joined, both harmless.
    awaitSignalThreadId();
    (void)pthread_kill(s_signalThreadId, SIGTERM);
    (void)g_signalThread.join();
}

int sendToSignalThread(int sig) noexcept {
    if (!g_signalThread.running()) return ESRCH;
    awaitSignalThreadId();
    return pthread_kill(s_signalThreadId, sig);
}
