/*
 * Turns the files a server process records into strings, counts and structs that a test can
 * compare. The process itself, its port and its folder come from peerProcess; the readers here add
 * the file names, where n picks one source connection or title request. Nothing is cached: each
 * call reads the files again, so a test sees what has been written up to that moment.
 */
#pragma once
// Runs tests/peer/v1server.py, the stand-in version-1 server, on 127.0.0.1
// for one test: its own output folder, its port, its commands on standard
// input, and readers for the files it records.

#include <sstream>
#include <string>
#include <vector>

#include "peerProcess.h"

namespace outtest {

struct peerTitle {
    double time;
    std::string song;
    std::string status;
};

struct arrival {
    double time;
    std::size_t bytes;
};

class v1peer : public peerProcess {
public:
    explicit v1peer(const std::vector<std::string>& options = {}) : peerProcess("v1server.py", options) {}

    int sourcePort() const { return port() + 1; }

    std::size_t sourceConnections() const { return eventsOf("source-connect").size(); }
    std::string login(int n) const { return readFile(file("source-" + std::to_string(n) + ".login")); }
    std::vector<std::string> headers(int n) const { return readLines(file("source-" + std::to_string(n) + ".headers")); }
    std::string audio(int n) const { return readFile(file("source-" + std::to_string(n) + ".audio")); }
    std::size_t audioBytes(int n) const
    {
        // With an error code, file_size does not throw on a missing file, so a test can ask before
        // audio has arrived and get 0.
        std::error_code ec;
        const auto size = std::filesystem::file_size(file("source-" + std::to_string(n) + ".audio"), ec);
        return ec ? 0 : static_cast<std::size_t>(size);
    }
    std::vector<arrival> arrivals(int n) const
    {
        std::vector<arrival> out;
        for (const std::string& line : readLines(file("source-" + std::to_string(n) + ".arrivals"))) {
            std::istringstream in(line);
            arrival a{0.0, 0};
            // A line without both numbers is skipped.
            if (in >> a.time >> a.bytes) out.push_back(a);
        }
        return out;
    }
    std::vector<peerTitle> titles() const
    {
        std::vector<peerTitle> out;
        for (const std::string& line : readLines(file("titles.log"))) {
            // The song lies between the first and the last tab, so tabs inside it survive; a line
            // with fewer than two tabs is skipped.
            const std::size_t t1 = line.find('\t');
            const std::size_t t2 = line.rfind('\t');
            if (t1 == std::string::npos || t2 == t1) continue;
            out.push_back({std::atof(line.c_str()), line.substr(t1 + 1, t2 - t1 - 1), line.substr(t2 + 1)});
        }
        return out;
    }
    std::string titleRequest(int n) const { return readFile(file("title-" + std::to_string(n) + ".request")); }

};

} // namespace outtest
