#pragma once
// The real vt_coder with its admin API, for system tests over HTTP on 127.0.0.1.
//
//   #include "app/apiTestSupport.h"
//   apiTest::coderRun coder("shuffle=0\n");          // extra configuration lines
//   ASSERT_TRUE(coder.started()) << coder.failure();  // admin port answers
//   apiTest::httpReply r = coder.api("op=getstatus&seq=1");
//   EXPECT_EQ("HTTP/1.1 200 OK", r.status);
//   EXPECT_EQ(expectedXml, r.body);                   // byte-exact
//   coder.get("/nextsong");                           // a control path, with credentials
//   coder.log();                                      // "I [MAIN] ..." texts of the log files
//   EXPECT_EQ(0, coder.stop());                       // SIGTERM and the exit status
//
// The program runs in a temporary folder (coder.dir(), coder.file("x")) with
// logfile, calendarfile, playlists, archive and playlistfile there, the admin
// API on a free port with the credentials kUser/kPassword, and every other
// listener off. A line of `options` for one of those keys replaces the
// default (for instance "adminuser=\nadminpassword=\n"), and "@DIR@" in them
// stands for the temporary folder; withDJPorts gives it
// free djport and djport + 1 (djPort()). The configuration is coder.file("vt.conf").
// httpExchange and the request builders work on any port.

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/systemSupport.h"
#include "common/freePort.h"

namespace apiTest {

const std::string kUser = "apiuser";
const std::string kPassword = "api:secret";

struct httpReply {
    std::string raw;    // every byte received
    std::string status; // the status line without its CR LF; empty when nothing came
    std::map<std::string, std::string> headers; // lower-case name -> value, blanks around it trimmed
    std::string body;
    std::string header(const std::string& lowerName) const {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

inline std::string base64(const std::string& in) {
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
    }
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// "Authorization: Basic ...\r\n"
inline std::string basicAuth(const std::string& user, const std::string& password) {
    return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
}

// A POST of the body with the headers (each ending in CR LF) and its length.
inline std::string postRequest(const std::string& path, const std::string& body, const std::string& headers) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string getRequest(const std::string& pathAndQuery, const std::string& headers) {
    return "GET " + pathAndQuery + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
}

inline void parseReply(httpReply& r) {
    const std::size_t headEnd = r.raw.find("\r\n\r\n");
    const std::string head = r.raw.substr(0, headEnd);
    std::size_t at = head.find("\r\n");
    r.status = head.substr(0, at);
    while (at != std::string::npos && at < head.size()) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon), value = line.substr(colon + 1);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            while (!value.empty() && value.back() == ' ') value.pop_back();
            r.headers[name] = value;
        }
        at = next;
    }
    r.body = headEnd == std::string::npos ? std::string() : r.raw.substr(headEnd + 4);
}

// A socket connected to 127.0.0.1:port, from the loopback address `from`
// when given (another client address, such as "127.0.0.2"), or -1.
inline int connectLoopback(int port, const char* from = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
    ::close(fd);
    return -1;
}

// Sends the bytes to 127.0.0.1:port and reads the reply until its
// Content-Length is complete, the peer closes or `seconds` pass.
inline httpReply httpExchange(int port, const std::string& request, double seconds = 15, const char* from = nullptr) {
    httpReply r;
    const int fd = connectLoopback(port, from);
    if (fd < 0) return r;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const std::size_t headEnd = r.raw.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            parseReply(r);
            const std::string length = r.header("content-length");
            if (!length.empty() && r.body.size() >= std::stoul(length)) break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[8192];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        r.raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    parseReply(r);
    return r;
}

// The option's key is set by one of the lines.
inline bool setsOption(const std::string& options, const std::string& key) {
    return options.compare(0, key.size() + 1, key + "=") == 0 || options.find("\n" + key + "=") != std::string::npos;
}

// The value a line gives the key (the last such line).
inline std::string optionValue(const std::string& options, const std::string& key) {
    std::string value;
    for (const std::string& line : systest::splitLines(options))
        if (line.compare(0, key.size() + 1, key + "=") == 0) value = line.substr(key.size() + 1);
    return value;
}

// Form encoding of one value: every byte but letters and digits as %XX.
inline std::string formValue(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c))
            out += static_cast<char>(c);
        else
            out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    return out;
}

// A form body of the fields in order.
inline std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& f : fields) body += (body.empty() ? "" : "&") + f.first + "=" + formValue(f.second);
    return body;
}

class coderRun {
public:
    // prepare runs after the configuration is written, before the program
    // starts (for playlists, calendars and other files in the folder).
    explicit coderRun(const std::string& options = "", bool withDJPorts = false, double startSeconds = 30,
                      const std::function<void(coderRun&)>& prepare = nullptr) {
        m_adminPort = testPorts::freeTcpPort(20000);
        if (withDJPorts) m_djPort = testPorts::freeTcpPortRun(2, 20000);
        std::ofstream(file("master.lst")) << "";
        std::string text = options + (options.empty() || options.back() == '\n' ? "" : "\n");
        for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, m_dir.path());
        const std::vector<std::pair<std::string, std::string>> defaults = {
            {"logfile", file("vt.log")},
            {"screenlog", "0"},
            {"adminport", std::to_string(m_adminPort)},
            {"adminuser", kUser},
            {"adminpassword", kPassword},
            {"djport", std::to_string(m_djPort)},
            {"djport2", "0"},
            {"flashpolicyserverport", "0"},
            {"calendarfile", file("calendar.xml")},
            {"playlistfile", file("master.lst")},
            {"playlists", m_dir.path() + "/prio/"},
            {"archive", m_dir.path() + "/archive/"},
        };
        for (const auto& d : defaults)
            if (!setsOption(options, d.first)) text += d.first + "=" + d.second + "\n";
        std::ofstream(file("vt.conf")) << text;
        if (prepare) prepare(*this);
        m_process.reset(new systest::childProcess({systest::programPath(), file("vt.conf")}, m_dir.path(),
                                                  file("coder.out"), file("coder.err"), false));
        if (setsOption(options, "adminport")) m_adminPort = std::atoi(optionValue(options, "adminport").c_str());
        m_started = systest::waitFor([this] { return !m_process->running() || canConnect(); }, startSeconds) &&
                    m_process->running();
    }
    ~coderRun() {
        if (m_process->running()) stop();
    }
    coderRun(const coderRun&) = delete;
    coderRun& operator=(const coderRun&) = delete;

    bool started() const { return m_started; }
    // What went wrong, for a failed start or assertion: the program's stderr and log.
    std::string failure() const {
        std::string out = "stderr: " + systest::readFile(file("coder.err")) + "\nlog:\n";
        for (const std::string& l : log()) out += "  " + l + "\n";
        return out;
    }

    int adminPort() const { return m_adminPort; }
    int djPort() const { return m_djPort; }
    std::string dir() const { return m_dir.path(); }
    std::string file(const std::string& name) const { return m_dir / name; }
    systest::childProcess& process() { return *m_process; }
    // Every restart starts a new log file, the earlier ones kept as vt_1.log
    // (the latest) to vt_5.log: their texts, oldest first.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (int generation = 5; generation >= 0; --generation) {
            const std::string name = generation == 0 ? "vt.log" : "vt_" + std::to_string(generation) + ".log";
            for (const std::string& t : systest::logTexts(file(name))) out.push_back(t);
        }
        return out;
    }
    // Waits until a log text starts with the prefix, at least `count` times.
    bool waitLog(const std::string& prefix, double seconds = 30, std::size_t count = 1) const {
        return systest::waitFor([&] { return systest::countOf(log(), prefix) >= count; }, seconds);
    }

    // POST /api of the form body as application/x-www-form-urlencoded.
    httpReply api(const std::string& body, const std::string& user = kUser, const std::string& password = kPassword) {
        return send(postRequest("/api", body,
                                basicAuth(user, password) + "Content-Type: application/x-www-form-urlencoded\r\n"));
    }
    // GET of a path (and query) with the credentials.
    httpReply get(const std::string& pathAndQuery) { return send(getRequest(pathAndQuery, basicAuth(kUser, kPassword))); }
    // The bytes as they are.
    httpReply send(const std::string& request, double seconds = 15) {
        return httpExchange(m_adminPort, request, seconds);
    }

    // SIGTERM, then the exit status (-1 when it is still running after `seconds`).
    int stop(double seconds = 30) {
        m_process->signal(SIGTERM);
        return m_process->waitExit(seconds);
    }

private:
    bool canConnect() const {
        const int fd = connectLoopback(m_adminPort);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }

    systest::tempDir m_dir;
    int m_adminPort = 0;
    int m_djPort = 0;
    bool m_started = false;
    std::unique_ptr<systest::childProcess> m_process;
};

} // namespace apiTest
