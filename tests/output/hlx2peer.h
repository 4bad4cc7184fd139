/*
 * Starts the server script through peerProcess, whose constructor returns only once the script has
 * printed its port and READY, then learns what the server received from the files it writes to its
 * output folder. Nothing is cached: each reader opens its file again, so a test can poll one with
 * waitFor until the expected data turns up. A file that cannot be opened reads as empty, not as an
 * error. Connections are numbered from 1 and have their own files, while events.log and docs.log
 * cover them all.
 */
#pragma once
// Runs tests/peer/hlx2server.py, the stand-in version-2 server, for one
// test, with readers for the frames, audio, metadata pieces and documents it
// records.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "peerProcess.h"

namespace outtest {

// time is in Unix seconds on the clock of events.log, so tests can subtract eventTime of a connect
// line from it.
struct hlxFrame {
    double time;
    std::uint16_t type;
    std::string payload;
};

struct hlxAudio {
    double time;
    std::uint16_t type;
    std::size_t bytes;
};

struct hlxPiece {
    double time;
    std::uint16_t type;
    int id, span, index;
    std::size_t bytes;
};

// A FILETRANSFERBEGIN (text: its payload) or FILETRANSFERDATA (text "-").
struct hlxFileFrame {
    double time;
    std::uint16_t type;
    std::size_t bytes;
    std::size_t audioBefore;  // audio frames of the connection before this one
    std::string text;
};

struct hlxDocument {
    double time;
    std::uint16_t type;
    int connection;
    int span;
    std::string text;
};

class hlx2peer : public peerProcess {
public:
    explicit hlx2peer(const std::vector<std::string>& options = {}) : peerProcess("hlx2server.py", options) {}

    // eventsOf matches the word plus a space, so a longer event word that merely begins with
    // "connect" is not counted.
    std::size_t connections() const { return eventsOf("connect").size(); }
    std::vector<std::string> logins() const { return eventsOf("login"); }

    // The control frames of connection n, in order.
    std::vector<hlxFrame> frames(int n) const
    {
        std::vector<hlxFrame> out;
        for (const std::string& line : readLines(file("conn-" + std::to_string(n) + ".frames"))) {
            std::istringstream in(line);
            double t = 0;
            std::string type, hex;
            in >> t >> type >> hex;
            std::string payload;
            // Two hex digits make one byte, so "4869" gives "Hi"; an odd last digit is dropped.
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
                payload.push_back(static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
            // Added even when the hex field is missing, so a frame with an empty payload still
            // counts; the other readers skip incomplete lines.
            out.push_back({t, static_cast<std::uint16_t>(std::strtol(type.c_str(), nullptr, 16)), payload});
        }
        return out;
    }
    std::string audio(int n) const { return readFile(file("conn-" + std::to_string(n) + ".audio")); }
    std::vector<hlxAudio> arrivals(int n) const
    {
        std::vector<hlxAudio> out;
        for (const std::string& line : readLines(file("conn-" + std::to_string(n) + ".arrivals"))) {
            std::istringstream in(line);
            hlxAudio a{0, 0, 0};
            std::string type;
            // The type goes through a string because it is written in hex, which a plain
            // extraction into a number would read as decimal.
            if (in >> a.time >> type >> a.bytes) {
                a.type = static_cast<std::uint16_t>(std::strtol(type.c_str(), nullptr, 16));
                out.push_back(a);
            }
        }
        return out;
    }
    std::vector<hlxPiece> pieces(int n) const
    {
        std::vector<hlxPiece> out;
        for (const std::string& line : readLines(file("conn-" + std::to_string(n) + ".pieces"))) {
            std::istringstream in(line);
            hlxPiece p{0, 0, 0, 0, 0, 0};
            std::string type;
            if (in >> p.time >> type >> p.id >> p.span >> p.index >> p.bytes) {
                p.type = static_cast<std::uint16_t>(std::strtol(type.c_str(), nullptr, 16));
                out.push_back(p);
            }
        }
        return out;
    }
    // The file frames of connection n, in order.
    std::vector<hlxFileFrame> fileFrames(int n) const
    {
        std::vector<hlxFileFrame> out;
        for (const std::string& line : readLines(file("conn-" + std::to_string(n) + ".files"))) {
            std::istringstream in(line);
            hlxFileFrame f{0, 0, 0, 0, ""};
            std::string type;
            // Reads one word of text, up to the next white space; without the "-" of a data frame
            // the extraction would fail and the frame be lost.
            if (in >> f.time >> type >> f.bytes >> f.audioBefore >> f.text) {
                f.type = static_cast<std::uint16_t>(std::strtol(type.c_str(), nullptr, 16));
                out.push_back(f);
            }
        }
        return out;
    }
    // "upload <connection> <type> <bytes> <k>" lines, and the k-th file received.
    std::vector<std::string> uploads() const { return eventsOf("upload"); }
    std::string uploaded(int k) const { return readFile(file("upload-" + std::to_string(k) + ".bin")); }

    // Every metadata document put together from its pieces, in arrival order.
    std::vector<hlxDocument> documents() const
    {
        std::vector<hlxDocument> out;
        for (const std::string& line : readLines(file("docs.log"))) {
            std::istringstream in(line);
            hlxDocument d{0, 0, 0, 0, ""};
            std::string type;
            int k = 0;
            if (in >> d.time >> type >> d.connection >> d.span >> k) {
                d.type = static_cast<std::uint16_t>(std::strtol(type.c_str(), nullptr, 16));
                // docs.log holds only the number k; the text is in a file of its own, and stays
                // empty if that cannot be opened.
                d.text = readFile(file("doc-" + std::to_string(k) + ".xml"));
                out.push_back(d);
            }
        }
        return out;
    }
};

} // namespace outtest
