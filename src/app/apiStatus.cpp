/*
 * Answers two admin API operations with XML: the current state of the encoder, and the log records
 * held by g_apiLogger. Both handlers take the same road: beginOperation decides whether to go on
 * and yields seq, the text is opened with replyOpening and restartElement, the body is appended,
 * and finishReply sends it. The status body is put together from the configuration, the objects of
 * the live sources and the running broadcasters. The managers and the logger reached by pointer
 * may be null, and the reply then carries less or empty detail.
 */
#include "app/apiOperations.h"

// Status and log operations.

#include <string>
#include <vector>

#include "app/apiLogger.h"
#include "audio/sharedFlags.h"
#include "config/config.h"
#include "inputs/sourceRelay.h"
#include "output/baseBroadcaster.h"
#include "output/sourceAndEndpointManager.h"
#include "programming/djManager.h"
#include "programming/playlistManager.h"

namespace {

// The value is escaped but the element name is not, so name must be a fixed word that is valid in
// XML.
std::string line(const char* name, const std::string& text) {
    return std::string("<") + name + ">" + xmlEscaped(text) + "</" + name + ">\n";
}

std::string line(const char* name, int value) { return line(name, std::to_string(value)); }

// The source word and its detail lines, testing capture, DJ, relay, playlist in turn.
std::string activeSourceXML() {
    std::string source;
    std::string details;
    djInfo dj;
    std::string streamType, address, url;
    int port = 0, bitrate = 0;
    // The order of the tests is the precedence: with capture on and a DJ connected, "capture" is
    // reported and the DJ is not even asked for.
    if (g_captureActive.load()) {
        source = "capture";
        details = line("device", g_config.capturedevice()) + line("input", g_config.captureinput()) +
                  line("samplerate", g_config.capturesamplerate()) + line("channels", g_config.capturechannels());
    } else if (g_djManager && g_djManager->getActiveDJ(dj, streamType, address, port)) {
        // The call in the condition has filled dj, streamType, address and port, so they are used
        // only in this branch.
        source = "dj";
        details = line("name", dj.login) + line("ip", address) + line("port", port) + line("sourcetype", streamType);
    } else if (g_sourceRelay.getStatus(streamType, bitrate, url)) {
        source = "relay";
        details = line("url", url) + line("sourcetype", streamType) + line("bitrate", bitrate);
    } else {
        // Playlist is the fallback and is not tested: without a playlist manager the reply still
        // says "playlist", with its four elements empty.
        source = "playlist";
        uniString::utf8 name, path, current, next;
        if (g_playlistManager) g_playlistManager->getStatus(name, path, current, next);
        details = line("nexttrack", next.toStdString()) + line("currenttrack", current.toStdString()) +
                  line("name", name.toStdString()) + line("file", path.toStdString());
    }
    // The details were escaped value by value in line(); escaping them again here would destroy
    // their tags.
    return "<activesource source=\"" + source + "\">\n" + details + "</activesource>\n";
}

// Each configured endpoint with the running broadcaster started for it, found
// by the endpoint's name: after an endpoint change the positions of the two
// lists no longer agree. An endpoint with no broadcaster (added or refused
// since the start) is left out.
std::string endpointListXML() {
    std::vector<endpointConfig> endpoints;
    g_config.getEndpoints(endpoints);
    const unsigned count = g_sourceAndEndpointManager.broadcasterCount();
    // Marks the broadcasters already paired, so that endpoints sharing a name get one each: with
    // two endpoints "A" and broadcasters 0 and 1 both "A", the first takes 0 and the second takes
    // 1.
    std::vector<bool> taken(count, false);
    std::string text = "<endpointlist>\n";
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
        const std::string& name = endpoints[i].name;
        for (unsigned b = 0; b < count; ++b) {
            if (taken[b] || g_sourceAndEndpointManager.broadcasterName(b) != name) continue;
            taken[b] = true;
            const baseBroadcaster& broadcaster = g_sourceAndEndpointManager.getBroadcaster(b);
            // An endpoint without a name is shown by its position in the configuration, counted
            // from 0, so the third becomes "endpoint2". The pairing above still uses the empty
            // name.
            text += "<endpoint>\n" + line("name", name.empty() ? "endpoint" + std::to_string(i) : name) +
                    line("bytessent", std::to_string(broadcaster.bytesSent())) +
                    line("status", broadcaster.status()) + "</endpoint>\n";
            break;
        }
    }
    return text + "</endpointlist>\n";
}

} // namespace

void API_getstatus(apiRequest request, apiForm& form) {
    std::string seq;
    // When beginOperation gives false, nothing more is added or sent from here.
    if (!beginOperation("API_getstatus", request, form, seq)) return;
    std::string text = replyOpening(seq) + restartElement() + "<data>\n<status>\n";
    text += activeSourceXML();
    text += endpointListXML();
    text += "</status>\n</data>\n";
    finishReply(request, text);
}

void API_logdata(apiRequest request, apiForm& form) {
    std::string seq;
    if (!beginOperation("API_logdata", request, form, seq)) return;
    std::string text = replyOpening(seq) + restartElement();
    std::vector<WEX_logger::message> records;
    // Without a logger the list stays empty, and the reply is the same as when there are no
    // records: it has no data element at all.
    if (g_apiLogger) g_apiLogger->takeMessages(records);
    if (!records.empty()) {
        text += "<data>\n<logdata>\n";
        for (const WEX_logger::message& m : records) {
            // Records of type 'M' are reported to the client as 'E'; other type letters go out
            // unchanged.
            const char type = m.type() == 'M' ? 'E' : m.type();
            text += "<entry date=\"" + m.date().toStdString() + "\" type=\"" + std::string(1, type) + "\">\n";
            for (const auto& field : m.fields()) {
                // A field with no name would give a line starting with ':', so it is left out.
                if (field.first.empty()) continue;
                text += xmlEscaped(field.first.toStdString()) + ":" + xmlEscaped(field.second.toStdString()) + "\n";
            }
            text += "</entry>";
        }
        text += "</logdata>\n</data>\n";
    }
    // The log is not copied into the log again.
    finishReply(request, text, false);
}
