// The console chooser: offers the configuration files of the working
// directory when none was loaded, and loads the one typed on standard input.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "config/config.h"
#include "config/configLog.h"
#include "support/daemonMode.h"
#include "support/fileUtils.h"
#include "support/processEntry.h"
#include "support/sync.h"

namespace {

const std::size_t kShownFiles = 10;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Words read from a descriptor as "in >> word" would read them, waiting for
// input and for the quit event at once: a quit signal must end the wait.
class descriptorWords {
public:
    descriptorWords(int fd, WEX_namespace::event& quit) : m_fd(fd), m_quitFd(quit.readableWhileSet()) {}

    bool next(std::string& word) {
        for (;;) {
            const std::size_t start = std::find_if_not(m_buffer.begin(), m_buffer.end(), isBlank) - m_buffer.begin();
            m_buffer.erase(0, start);
            const std::size_t end = std::find_if(m_buffer.begin(), m_buffer.end(), isBlank) - m_buffer.begin();
            if (!m_buffer.empty() && (end < m_buffer.size() || m_ended)) {
                word = m_buffer.substr(0, end);
                m_buffer.erase(0, end);
                return true;
            }
            if (m_ended || !fill()) return false;
        }
    }
    const bool* quitted() const noexcept { return &m_quitted; }

private:
    // More bytes into the buffer; false once quit is set. End of input, or
    // a wait or read that fails, sets m_ended.
    bool fill() {
        pollfd waits[2] = {{m_fd, POLLIN, 0}, {m_quitFd, POLLIN, 0}};
        for (;;) {
            if (::poll(waits, 2, -1) < 0) {  // no time-out: the quit event wakes it
                if (errno == EINTR) continue;
                m_ended = true;
                return true;
            }
            if (waits[1].revents & POLLIN) {
                m_quitted = true;
                return false;
            }
            if (waits[0].revents == 0) continue;
            char bytes[256];
            const ssize_t n = ::read(m_fd, bytes, sizeof bytes);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0)
                m_ended = true;
            else
                m_buffer.append(bytes, static_cast<std::size_t>(n));
            return true;
        }
    }

    const int m_fd;
    const int m_quitFd;
    std::string m_buffer;
    bool m_ended = false;
    bool m_quitted = false;
};

} // namespace

bool config::chooseConfigFile() {
    return chooseConfigFile(STDIN_FILENO, g_quitEvent);
}

bool config::chooseConfigFile(std::istream& in) {
    return chooseFrom([&in](std::string& word) { return static_cast<bool>(in >> word); }, nullptr);
}

bool config::chooseConfigFile(int inputFd, WEX_namespace::event& quit) {
    if (g_daemonMode)
        return false; // nobody at the console; no descriptor needed
    descriptorWords words(inputFd, quit);
    return chooseFrom([&words](std::string& word) { return words.next(word); }, words.quitted());
}

bool config::chooseFrom(const std::function<bool(std::string&)>& next, const bool* quit) {
    if (g_daemonMode)
        return false; // nobody at the console
    const std::vector<std::string> files = listFiles("./*.conf");
    if (files.empty()) {
        kConfigTag.error("Aborting as no config files (*.conf) could be found.");
        return false;
    }
    logText::info("");
    kConfigTag.info("Choose one of the detected config file(s) to load or");
    kConfigTag.info("enter `x' to close this instance of the Soundmill:");
    kConfigTag.info("Note: Press `Enter' after choosing the config file.");
    if (files.size() > kShownFiles)
        kConfigTag.info("      Only the first 10 config files detected will be shown.");
    logText::info("");
    for (std::size_t i = 0; i < std::min(files.size(), kShownFiles); ++i) {
        const std::string& f = files[i];
        const std::string shown = f.compare(0, 2, "./") == 0 ? f.substr(2) : f;
        kConfigTag.info(" [" + std::to_string(i) + "]  :  " + shown);
    }
    logText::info("");
    std::string word;
    while (next(word)) {
        // Only the first character counts: "12" chooses file 1.
        const char c = word[0];
        if (c == 'x') {
            kConfigTag.error("Aborting at user request.");
            return false;
        }
        if (c >= '0' && c <= '9' && static_cast<std::size_t>(c - '0') < files.size())
            return load(files[static_cast<std::size_t>(c - '0')]);
        kConfigTag.info("You have entered an invalid option. Please enter a number matching the config "
                        "file required.");
    }
    // A quit signal is the user's request too.
    if (quit && *quit)
        kConfigTag.error("Aborting at user request.");
    return false;
}
