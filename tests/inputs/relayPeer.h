#pragma once
// tests/peer/relayserver.py for one test: the routes it serves (JSON), the
// requests it recorded, its port.

#include <fstream>
#include <sstream>
#include <string>

#include "../common/tempDir.h"
#include "../output/peerProcess.h"

namespace relaytest {

class relayPeer {
public:
    explicit relayPeer(const std::string& routesJson)
        : m_routes(writeRoutes(m_routesDir, routesJson)), m_process("relayserver.py", {"--routes", m_routes}) {}

    int port() const { return m_process.port(); }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    // The raw request N (from 1), "" before it came.
    std::string request(int n) const { return readFile(m_process.file("request-" + std::to_string(n) + ".txt")); }
    // "<n> <path>" lines, one per request.
    int requestCount() const {
        std::istringstream in(readFile(m_process.file("requests.log")));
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

    testFiles::tempDir m_routesDir;
    std::string m_routes;
    outtest::peerProcess m_process;
};

} // namespace relaytest
