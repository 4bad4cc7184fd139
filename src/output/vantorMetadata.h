#pragma once
// The title sender of a version-1 endpoint: takes each timed title, waits
// until its send time (to the millisecond) and sends it to the server's admin
// page as an HTTP GET in the "updinfo" mode over a fresh connection. A newer
// title replaces a failing one and every waiting one due at or after its own
// time (their listeners hear the newer track first); one due earlier still
// goes first. A title more than 300 seconds late is dropped; a failed request
// is tried again every 5 seconds until then, unless a newer title came.
//
// Run as Tthread<vantorMetadata>; the body ends when the stop flag is set.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "audio/trackInfo.h"
#include "output/metadataSink.h"
#include "output/vantorStream.h"

class serverConnector;
class vantorMetadata : public metadataSink, public streamAirListener {
public:
    // Titles go to serverPort itself (the stream uses serverPort + 1). With
    // followsStream a due title waits until the endpoint's stream tells that
    // its connection carries audio (streamOnAir): before that the server has
    // no source to take it for. The 300-second rule still applies.
    vantorMetadata(const std::string& serverAddress, unsigned serverPort, const std::string& password,
                   bool followsStream = false);
    ~vantorMetadata() override;

    // The stream's thread; takes the sender's own lock briefly.
    void streamOnAir(bool onAir) noexcept override;

    void putTrackInfo(const trackInfo& info) override;
    void putTitle(const uniString::utf8& title, const metadata& tags, time_t sendTime) override;
    trackInfo lastTaken() override;
    // {28000, option vantormetadatafudgefactor}
    latencyInfo latency() override;
    latencyInfo bufferLatency() override { return latencyInfo(0, 0.0); }
    void titlesToLiveAudio() override;

    // The thread body.
    int operator()();

    // Waits for the track info's time and sends it: true when it was sent,
    // dropped as stale, replaced by a newer title while it waited, or the
    // program is stopping; false when the request failed.
    bool waitToSend(const trackInfo& info);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

namespace vantorTitle {

// Seconds after its send time within which a title is still sent.
constexpr int kStaleSeconds = 300;
// Seconds one title request may take, from the connect to the end of the reply.
constexpr int kRequestSeconds = 15;
// Seconds between two attempts of a failed request.
constexpr int kRetrySeconds = 5;

enum timing { wait, send, drop };
// What to do with a title of that send time at now.
timing titleTiming(time_t now, time_t sendTime) noexcept;
// The same in epoch milliseconds: late by more than 300 whole seconds drops.
timing titleTimingMs(std::int64_t nowMs, std::int64_t sendTimeMs) noexcept;
// Now in epoch milliseconds, the clock of trackInfo::sendTimeMs.
std::int64_t epochNowMs() noexcept;

// The display title of a track info, chosen by its flags (song XML, frame
// XML, plain title, else its tags or its file name), not yet URL-escaped.
std::string displayTitle(const trackInfo& info);

// The whole request text: "GET /admin.cgi?pass=<password>&mode=updinfo&song=<title>
// HTTP/1.0", the user agent line and an empty line. The password and the
// title are escaped, except a plain title, which is already in URL form.
std::string titleRequest(const trackInfo& info, const std::string& password);

// Connects to host:port, sends the request and checks the reply: when it
// holds a line end (CR or LF), its first line must contain "200"; an empty
// reply counts as success. Throws std::runtime_error "sendTitle ..." on any
// failure. The socket is closed on every path.
// The connector does the name lookup and the connect, in short steps.
void sendTitle(serverConnector& connector, const std::string& host, unsigned port, const std::string& request);

} // namespace vantorTitle
