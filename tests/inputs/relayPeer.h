#pragma once
// tests/peer/relayserver.py for one test: the routes it serves (JSON), its
// folder of recorded requests, its port.

#include <fstream>
#include <sstream>
#include <string>

#include "../common/peerProcess.h"
#include "../common/tempDir.h"

namespace relaytest {

class relayPeer {
public:
    explicit relayPeer(const std::string& routesJson)
        : m_routes(writeRoutes(m_dir, routesJson)),
          m_process({"python3", std::string(VT_SOURCE_DIR) + "/tests/peer/relayserver.py", "--routes", m_routes,
                     "--out-dir", m_dir.path()}) {}

    int port() const { return m_process.port(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    // The raw request N (from 1), "" before it came.
    std::string request(int n) const { return readFile(m_dir.file("request-" + std::to_string(n) + ".txt")); }
    // "<n> <path>" lines, one per request.
    int requestCount() const {
        std::istringstream in(readFile(m_dir.file("requests.log")));
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    static std::string writeRoutes(const testFiles::tempDir& dir, const std::string& json) {
        const std::string path = dir.file("routes.json");
        std::ofstream(path) << json;
        return path;
    }

    testFiles::tempDir m_dir;
    std::string m_routes;
    testPeer::peerProcess m_process;
};

} // namespace relaytest
