#pragma once
// What the system tests of the program share: a temporary folder, child
// processes (the real vt_coder and the stand-in version-1 server), the
// program's log read back, generated tones, and the tones found again in
// what a server received.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/tempDir.h"

namespace systest {

inline std::string programPath() { return std::string(VT_BINARY_DIR) + "/src/app/vt_coder"; }
inline std::string peerPath() { return std::string(VT_SOURCE_DIR) + "/tests/peer/v1server.py"; }

// Runs a shell command; true when it exited 0.
inline bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline long long fileBytes(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// How often part stands in text, overlaps counted.
inline std::size_t countText(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Waits in short steps until the condition holds; false after the time-out.
inline bool waitFor(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// The shared temporary folder, with a shorter way to name its files.
class tempDir : public testFiles::tempDir {
public:
    std::string operator/(const std::string& name) const { return file(name); }
};

// A child process with its standard output and error in files and, when
// asked, a pipe to its standard input. Killed and reaped if still running
// when the object goes.
class childProcess {
public:
    childProcess(const std::vector<std::string>& argv, const std::string& workDir, const std::string& outFile,
                 const std::string& errFile, bool stdinPipe, const std::string& stdinFile = "/dev/null") {
        int fds[2] = {-1, -1};
        if (stdinPipe && ::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            // Only async-signal-safe calls until exec.
            if (::chdir(workDir.c_str()) != 0) ::_exit(126);
            int in = stdinPipe ? fds[0] : ::open(stdinFile.c_str(), O_RDONLY);
            int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (stdinPipe) ::close(fds[1]);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (stdinPipe) {
            ::close(fds[0]);
            m_stdin = fds[1];
        }
    }
    ~childProcess() {
        closeStdin();
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    childProcess(const childProcess&) = delete;
    childProcess& operator=(const childProcess&) = delete;

    pid_t pid() const { return m_pid; }
    void signal(int sig) {
        if (!m_exited) ::kill(m_pid, sig);
    }
    void writeLine(const std::string& line) {
        const std::string text = line + "\n";
        if (m_stdin >= 0 && ::write(m_stdin, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write to child failed");
    }
    void closeStdin() {
        if (m_stdin >= 0) ::close(m_stdin);
        m_stdin = -1;
    }
    bool running() {
        poll();
        return !m_exited;
    }
    // The exit status (signals as 128 + number), or -1 when still running after seconds.
    int waitExit(double seconds) {
        waitFor([this] { return !running(); }, seconds);
        return m_exited ? m_status : -1;
    }

private:
    void poll() {
        if (m_exited || m_pid <= 0) return;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exited = true;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    bool m_exited = false;
    int m_status = -1;
};

// The stand-in version-1 server of tests/peer, recording into its own folder.
class peerServer {
public:
    peerServer(const std::string& dir, const std::string& password, const std::vector<std::string>& options = {})
        : m_dir(dir) {
        shell("mkdir -p " + shellQuoted(dir));
        std::vector<std::string> argv{"/usr/bin/python3", peerPath(), "--port", "0", "--password", password,
                                      "--out-dir", dir};
        argv.insert(argv.end(), options.begin(), options.end());
        m_process.reset(new childProcess(argv, dir, dir + "/server.out", dir + "/server.err", true));
        if (!waitFor([this] { return readFile(m_dir + "/server.out").find("READY") != std::string::npos; }, 30))
            throw std::runtime_error("the stand-in server did not start: " + readFile(m_dir + "/server.err"));
        std::istringstream in(readFile(m_dir + "/server.out"));
        std::string word;
        in >> word >> m_port;
    }
    ~peerServer() {
        try {
            m_process->writeLine("quit");
        } catch (...) {
        }
        m_process->closeStdin();
        m_process->waitExit(10);
    }

    int port() const { return m_port; }
    const std::string& dir() const { return m_dir; }
    void command(const std::string& line) { m_process->writeLine(line); }
    // The song of every title request so far, in order of arrival.
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const std::string& l : splitLines(readFile(m_dir + "/titles.log"))) {
            const std::size_t a = l.find('\t'), b = l.rfind('\t');
            if (a != std::string::npos && b > a) out.push_back(l.substr(a + 1, b - a - 1));
        }
        return out;
    }
    long long audioBytes(int connection = 1) const {
        return fileBytes(m_dir + "/source-" + std::to_string(connection) + ".audio");
    }

private:
    std::string m_dir;
    int m_port = 0;
    std::unique_ptr<childProcess> m_process;
};

// The texts of the program's log lines (type letter, a blank, the text), in
// order, from its log file.
inline std::vector<std::string> logTexts(const std::string& logFile) {
    std::vector<std::string> out;
    for (const std::string& line : splitLines(readFile(logFile))) {
        // date \t type \t msg:text
        const std::size_t t = line.find('\t');
        if (t == std::string::npos || t + 2 >= line.size()) continue;
        const char type = line[t + 1];
        const std::size_t msg = line.find("\tmsg:", t + 1);
        out.push_back(std::string(1, type) + " " + (msg == std::string::npos ? std::string() : line.substr(msg + 5)));
    }
    return out;
}

inline std::size_t indexOf(const std::vector<std::string>& lines, const std::string& prefix, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return i;
    return std::string::npos;
}

inline std::size_t countOf(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

// The local date and time of day of t, as the calendar file writes them.
inline std::string localTimeText(std::time_t t, const char* format) {
    std::tm local{};
    localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, format, &local);
    return text;
}
inline std::string calendarDate(std::time_t t) { return localTimeText(t, "%Y/%m/%d"); }
inline std::string calendarClock(std::time_t t) { return localTimeText(t, "%H:%M:%S"); }

// A calendar file whose DJ events have the DJs' accounts enabled from a
// minute ago for an hour.
inline std::string calendarWithDJs(const std::vector<std::string>& logins) {
    const std::time_t start = std::time(nullptr) - 60;
    const std::string date = calendarDate(start), clock = calendarClock(start);
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n";
    for (const std::string& login : logins)
        xml += "<event type=\"dj\">\n<dj archive=\"0\">" + login + "</dj>\n<calendar starttime=\"" + clock +
               "\" startdate=\"" + date + "\" duration=\"01:00:00\" />\n</event>\n";
    return xml + "</eventlist>\n";
}

inline std::string calendarWithDJ(const std::string& login) { return calendarWithDJs({login}); }

// A sine tone of the given frequency as 16-bit stereo WAV, with sox.
inline bool makeWav(const std::string& path, int frequency, double seconds) {
    return shell("sox -q -n -r 44100 -c 2 -b 16 " + shellQuoted(path) + " synth " + std::to_string(seconds) + " sine " +
                 std::to_string(frequency) + " vol 0.5");
}

// The same tone as a tagged MP3, with lame.
inline bool makeMp3(const std::string& path, int frequency, double seconds, const std::string& title,
                    const std::string& artist) {
    const std::string wav = path + ".src.wav";
    const bool ok = makeWav(wav, frequency, seconds) &&
                    shell("lame --quiet -b 192 --tt " + shellQuoted(title) + " --ta " + shellQuoted(artist) + " " + shellQuoted(wav) +
                          " " + shellQuoted(path));
    std::remove(wav.c_str());
    return ok;
}

// The same tone as a tagged FLAC file (flac) or Ogg Vorbis file (oggenc).
inline bool makeFlac(const std::string& path, int frequency, double seconds, const std::string& title,
                     const std::string& artist) {
    const std::string wav = path + ".src.wav";
    const bool ok = makeWav(wav, frequency, seconds) &&
                    shell("flac -s -f -T " + shellQuoted("TITLE=" + title) + " -T " + shellQuoted("ARTIST=" + artist) +
                          " -o " + shellQuoted(path) + " " + shellQuoted(wav));
    std::remove(wav.c_str());
    return ok;
}
inline bool makeOgg(const std::string& path, int frequency, double seconds, const std::string& title,
                    const std::string& artist) {
    const std::string wav = path + ".src.wav";
    const bool ok = makeWav(wav, frequency, seconds) &&
                    shell("oggenc -Q -t " + shellQuoted(title) + " -a " + shellQuoted(artist) + " -o " +
                          shellQuoted(path) + " " + shellQuoted(wav));
    std::remove(wav.c_str());
    return ok;
}

// The decoded audio of an encoded file as 8 kHz mono samples (ffmpeg).
inline std::vector<short> decodeMono8k(const std::string& path) {
    std::vector<short> samples;
    FILE* pipe = ::popen(("ffmpeg -v quiet -i " + shellQuoted(path) + " -f s16le -ac 1 -ar 8000 -").c_str(), "r");
    if (!pipe) return samples;
    short buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, sizeof(short), 4096, pipe)) > 0) samples.insert(samples.end(), buffer, buffer + n);
    ::pclose(pipe);
    return samples;
}

// The stream's format as ffprobe reports it: "codec rate channels".
inline std::string probeFormat(const std::string& path) {
    FILE* pipe = ::popen(("ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                          "-of csv=p=0 " +
                          shellQuoted(path))
                             .c_str(),
                         "r");
    if (!pipe) return "";
    char line[256] = "";
    std::string out;
    if (std::fgets(line, sizeof line, pipe)) out = line;
    ::pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    for (char& c : out)
        if (c == ',') c = ' ';
    return out;
}

// What sounds in each 100 ms window: the frequency among the candidates that
// holds most of the window's energy, 0 for silence, -1 when two candidates
// share it (a cross-fade).
inline std::vector<int> toneWindows(const std::vector<short>& samples, const std::vector<int>& candidates) {
    const std::size_t window = 800;  // 100 ms at 8 kHz
    std::vector<int> out;
    for (std::size_t start = 0; start + window <= samples.size(); start += window) {
        double energy = 0;
        for (std::size_t i = 0; i < window; ++i) energy += double(samples[start + i]) * samples[start + i];
        if (energy / window < 1e4) {  // below about -50 dB
            out.push_back(0);
            continue;
        }
        std::vector<double> share;
        for (int f : candidates) {
            // Goertzel power of f, as a share of the window's energy.
            const double w = 2 * M_PI * f / 8000.0, coeff = 2 * std::cos(w);
            double s1 = 0, s2 = 0;
            for (std::size_t i = 0; i < window; ++i) {
                const double s0 = samples[start + i] + coeff * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
            share.push_back(2 * power / (window * energy));
        }
        std::size_t best = 0, second = 1;
        for (std::size_t i = 0; i < share.size(); ++i)
            if (share[i] > share[best]) best = i;
        second = best == 0 ? 1 : 0;
        for (std::size_t i = 0; i < share.size(); ++i)
            if (i != best && share[i] > share[second]) second = i;
        if (share.size() > 1 && share[second] > 0.15)
            out.push_back(-1);
        else
            out.push_back(share[best] > 0.5 ? candidates[best] : 0);
    }
    return out;
}

// The tones in order, each run of at least minWindows windows counted once.
inline std::vector<int> toneOrder(const std::vector<int>& windows, std::size_t minWindows = 5) {
    std::vector<int> order;
    for (std::size_t i = 0; i < windows.size();) {
        std::size_t j = i;
        while (j < windows.size() && windows[j] == windows[i]) ++j;
        if (windows[i] > 0 && j - i >= minWindows && (order.empty() || order.back() != windows[i]))
            order.push_back(windows[i]);
        i = j;
    }
    return order;
}

// Mixed windows between the last window of tone a and the first of tone b
// that follows it.
inline int mixedBetween(const std::vector<int>& windows, int a, int b) {
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (windows[i] != a) continue;
        std::size_t j = i;
        while (j < windows.size() && (windows[j] == a)) ++j;
        std::size_t k = j;
        int mixed = 0;
        while (k < windows.size() && windows[k] != b && windows[k] != a) {
            if (windows[k] == -1) ++mixed;
            ++k;
        }
        if (k < windows.size() && windows[k] == b) return mixed;
        i = j;
    }
    return -1;  // no such change
}

}  // namespace systest
