#include "output/vantorMetadata.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <stdexcept>

#include "config/config.h"
#include "metadata/filenamePattern.h"
#include "output/trackInfoQueue.h"
#include "metadata/metadataXml.h"
#include "output/outputLog.h"
#include "output/serverConnector.h"
#include "output/titleText.h"
#include "metadata/displayTitle.h"
#include "support/logTag.h"
#include "support/socketHandle.h"
#include "support/steadyClock.h"
#include "support/stringUtils.h"
#include "support/sync.h"
#include "support/thread.h"
#include "support/urlCoding.h"
#include "support/xml.h"

namespace {

inline constexpr logTag kTitleTag{"[VANTORMETADATA]"};
const int kSinkLatencyBytes = 28000;

std::string text(const uniString::utf8& t) { return t.toStdString(); }

// The file's base name: the text up to its last ".", then what follows its
// last "/", "\" and ":", each in turn.
std::string baseName(const std::string& path)
{
    std::string name = path;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    for (const char c : {'/', '\\', ':'}) {
        const std::size_t at = name.rfind(c);
        if (at != std::string::npos) name.erase(0, at + 1);
    }
    return name;
}

std::string titleFromXml(const trackInfo& info, bool songForm)
{
    const char* kind = songForm ? "3901" : "3902";
    try {
        const std::unique_ptr<xmlNode> root = xmlNode::parseUtf8(info.m_xml);
        const char* artist = songForm ? "/metadata/song/artist" : "/metadata/TPE1";
        const char* album = songForm ? "/metadata/song/album" : "/metadata/TALB";
        const char* title = songForm ? "/metadata/song/name" : "/metadata/TIT2";
        return formatDisplayTitle(text(xmlNodeText(root.get(), artist, uniString::utf8())),
                                  text(xmlNodeText(root.get(), album, uniString::utf8())),
                                  text(xmlNodeText(root.get(), title, uniString::utf8())), std::string(),
                                  std::string());
    } catch (const std::exception& e) {
        logText::error(std::string("buildTitleUrlCould not parse ") + kind + " metadata " + e.what());
    } catch (...) {
        logText::error(std::string("buildTitleUrlCould not parse ") + kind + " metadata due to unknown exception");
    }
    return std::string();
}

std::string tagText(const metadata& tags, const std::string& id)
{
    return trimCopy(text(metadata::valueText(tags.get(id))));
}

std::string titleFromTagsOrName(const trackInfo& info)
{
    if (!info.m_metadata.noTitle() && g_config.usemetadata())
        return formatDisplayTitle(tagText(info.m_metadata, "TPE1"), tagText(info.m_metadata, "TALB"),
                                  tagText(info.m_metadata, "TIT2"), tagText(info.m_metadata, "TYER"),
                                  tagText(info.m_metadata, "TCON"));
    try {
        filenameMetadata parser;
        parser.setPattern(uniString::utf8(g_config.metadatapattern()));
        parser.parse(info.m_title);
        return formatDisplayTitle(text(parser[uniString::utf8("TPE1")]), text(parser[uniString::utf8("TALB")]),
                                  text(parser[uniString::utf8("TIT2")]), text(parser[uniString::utf8("TYER")]),
                                  text(parser[uniString::utf8("TCON")]));
    } catch (const std::exception& e) {
        logText::error(std::string("Failure converting filename to metadata ") + e.what());
    }
    return baseName(text(info.m_title));
}

} // namespace

namespace vantorTitle {

timing titleTiming(time_t now, time_t sendTime) noexcept
{
    if (now < sendTime) return wait;
    if (now - sendTime > kStaleSeconds) return drop;
    return send;
}

std::int64_t epochNowMs() noexcept
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

timing titleTimingMs(std::int64_t nowMs, std::int64_t sendTimeMs) noexcept
{
    if (nowMs < sendTimeMs) return wait;
    if (nowMs - sendTimeMs > static_cast<std::int64_t>(kStaleSeconds) * 1000 + 999) return drop;
    return send;
}

std::string displayTitle(const trackInfo& info)
{
    if (info.m_xmlSongForm) return titleFromXml(info, true);
    if (info.m_xmlFrameIdForm) return titleFromXml(info, false);
    if (info.m_plainTitle) return text(info.m_title);
    return titleFromTagsOrName(info);
}

std::string titleRequest(const trackInfo& info, const std::string& password)
{
    // Nothing of a title may break or reorder the line a listener's player shows.
    std::string title = info.m_plainTitle ? titleText::plainTitleWithoutControls(displayTitle(info))
                                          : withoutControls(displayTitle(info));
    kTitleTag.info("Metadata string [" + title + "]");
    if (!info.m_plainTitle) title = urlEscapeUnreserved(uniString::utf8(title));
    return "GET /admin.cgi?pass=" + urlEscapeUnreserved(uniString::utf8(password)) + "&mode=updinfo&song=" + title +
           " HTTP/1.0\r\nUser-Agent:Strevix Title Update(Mozilla)\r\n\r\n";
}

void sendTitle(serverConnector& connector, const std::string& host, unsigned port, const std::string& request)
{
    // Closed however the request ends.
    socketHandle socket;
    std::string reason;
    switch (connector.connect(host, static_cast<int>(port), kRequestSeconds, socket, reason)) {
    case serverConnector::connected:
        break;
    case serverConnector::stopped:
        return;
    case serverConnector::resolveFailed:
        throw std::runtime_error("sendTitle Could not resolve Vantor server address: " + host);
    case serverConnector::connectFailed:
        // The error text is fixed; the reason goes on a line of its own.
        kTitleTag.error("Title server " + host + ":" + std::to_string(port) + ": " + reason);
        throw std::runtime_error("sendTitle Could not connect to Vantor server");
    }
    const int s = socket.get();
    const std::int64_t deadline = steadyMilliseconds() + kRequestSeconds * 1000;

    std::size_t sent = 0;
    while (sent < request.size() && !stopFlag()) {
        if (steadyMilliseconds() > deadline) throw std::runtime_error("sendTitle Timeout sending title update");
        const ssize_t n = ::send(s, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            waitForSocket(s, true, 1000);
        } else {
            throw std::runtime_error("sendTitle Socket error while sending title " + std::to_string(errno));
        }
    }

    char reply[1024];
    std::size_t got = 0;
    while (!stopFlag() && got < sizeof reply - 1) {
        if (steadyMilliseconds() > deadline) {
            kTitleTag.warning("Metadata response read timeout");
            break;
        }
        const ssize_t n = ::recv(s, reply + got, sizeof reply - 1 - got, 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
            waitForSocket(s, false, 1000);
            continue;
        }
        got += static_cast<std::size_t>(n);
    }
    const std::string answer(reply, got);
    // A line ends at LF as well as at CR LF.
    const std::size_t end = answer.find_first_of("\r\n");
    if (end != std::string::npos) {
        const std::string first = answer.substr(0, end);
        if (first.find("200") == std::string::npos)
            throw std::runtime_error("sendTitle title response returned error. " + loggableText(first));
    }
}

} // namespace vantorTitle

struct vantorMetadata::impl final : private stopWaker {
    impl(const std::string& address, unsigned port, const std::string& password, bool followsStream)
        : m_serverAddress(address), m_serverPort(port), m_password(password), m_followsStream(followsStream)
    {
        addStopWaker(this);
    }
    ~impl() { removeStopWaker(this); }

    void wakeForStop() noexcept override
    {
        try {
            stackLock guard(m_pendingLock);
            m_pendingWake.broadcast();
        } catch (...) {
            // The waits still end at their deadline.
        }
    }

    // Waits until epochMs or until a title due no later than supersededBy
    // waits; true in that case. A new title or the stop flag wakes it.
    bool waitUntilOrReplaced(std::int64_t epochMs, std::int64_t supersededBy);
    // Takes the earliest waiting title when there is one.
    bool take(trackInfo& out);
    // Whether a due title may go: the stream carries audio (or none is followed).
    bool streamCarriesAudio();
    // Waits until the stream carries audio, epochMs, the stop flag, or until a
    // title due no later than supersededBy waits; true in that last case.
    bool waitForStream(std::int64_t epochMs, std::int64_t supersededBy);

    trackInfo m_lastTaken;
    WEX_namespace::mutex m_lastTakenLock;
    // Titles not yet taken, in the order of their send times. A newer title
    // replaces every one due at or after its own time (its listeners hear
    // the newer track first), and one waiting or failing in the sender.
    WEX_namespace::mutex m_pendingLock;
    conditionVariable m_pendingWake;
    std::deque<trackInfo> m_pending;
    const std::string m_serverAddress;
    const unsigned m_serverPort;
    const std::string m_password;
    const bool m_followsStream;
    bool m_streamOnAir = false;  // under m_pendingLock
    serverConnector m_connector;
};

bool vantorMetadata::impl::streamCarriesAudio()
{
    stackLock guard(m_pendingLock);
    return !m_followsStream || m_streamOnAir;
}

bool vantorMetadata::impl::waitForStream(std::int64_t epochMs, std::int64_t supersededBy)
{
    stackLock guard(m_pendingLock);
    for (;;) {
        if (!m_pending.empty() && m_pending.front().sendTimeMs() <= supersededBy) return true;
        const std::int64_t now = vantorTitle::epochNowMs();
        if (m_streamOnAir || now >= epochMs || stopFlag()) return false;
        m_pendingWake.timedWait(m_pendingLock, static_cast<int>(std::min<std::int64_t>(epochMs - now, 86400000)));
    }
}

bool vantorMetadata::impl::waitUntilOrReplaced(std::int64_t epochMs, std::int64_t supersededBy)
{
    stackLock guard(m_pendingLock);
    for (;;) {
        if (!m_pending.empty() && m_pending.front().sendTimeMs() <= supersededBy) return true;
        const std::int64_t now = vantorTitle::epochNowMs();
        if (now >= epochMs || stopFlag()) return false;
        // At most a day per wait, so that the milliseconds fit an int.
        m_pendingWake.timedWait(m_pendingLock, static_cast<int>(std::min<std::int64_t>(epochMs - now, 86400000)));
    }
}

bool vantorMetadata::impl::take(trackInfo& out)
{
    stackLock guard(m_pendingLock);
    if (m_pending.empty()) return false;
    out = m_pending.front();
    m_pending.pop_front();
    return true;
}

vantorMetadata::vantorMetadata(const std::string& serverAddress, unsigned serverPort, const std::string& password,
                               bool followsStream)
    : m_impl(new impl(serverAddress, serverPort, password, followsStream))
{
}

void vantorMetadata::streamOnAir(bool onAir) noexcept
{
    try {
        stackLock guard(m_impl->m_pendingLock);
        m_impl->m_streamOnAir = onAir;
        m_impl->m_pendingWake.broadcast();
    } catch (...) {
        // The title thread still looks again within its wait.
    }
}

vantorMetadata::~vantorMetadata() = default;

void vantorMetadata::putTrackInfo(const trackInfo& info)
{
    stackLock guard(m_impl->m_pendingLock);
    std::deque<trackInfo>& q = m_impl->m_pending;
    while (!q.empty() && q.back().sendTimeMs() >= info.sendTimeMs()) q.pop_back();
    q.push_back(info);
    m_impl->m_pendingWake.signal();
}

void vantorMetadata::putTitle(const uniString::utf8& title, const metadata& tags, time_t sendTime)
{
    putTrackInfo(trackInfo(title, tags, sendTime));
}

trackInfo vantorMetadata::lastTaken()
{
    stackLock guard(m_impl->m_lastTakenLock);
    return m_impl->m_lastTaken;
}

void vantorMetadata::titlesToLiveAudio()
{
    stackLock guard(m_impl->m_pendingLock);
    ::titlesToLiveAudio(m_impl->m_pending, vantorTitle::epochNowMs());
    m_impl->m_pendingWake.broadcast();
}

metadataSink::latencyInfo vantorMetadata::latency()
{
    return latencyInfo(kSinkLatencyBytes, g_config.vantormetadatafudgefactor());
}

int vantorMetadata::operator()()
{
    impl& d = *m_impl;
    while (!stopFlag()) {
        // A failure of this endpoint's titles stops neither the program nor the other endpoints.
        try {
            trackInfo info;
            if (!d.take(info)) {
                d.waitUntilOrReplaced(vantorTitle::epochNowMs() + 1000, INT64_MAX);
                continue;
            }
            // Tried until sent, stale or replaced: any newer title ends the retries.
            while (!waitToSend(info) && !stopFlag()) {
                if (d.waitUntilOrReplaced(vantorTitle::epochNowMs() + vantorTitle::kRetrySeconds * 1000, INT64_MAX)) break;
            }
        } catch (const std::exception& e) {
            kTitleTag.error(std::string("operator() - Fatal error ") + e.what());
            selectSleep(vantorTitle::kRetrySeconds, 0);
        } catch (...) {
            kTitleTag.error("operator() - Fatal error unknown exception.");
            selectSleep(vantorTitle::kRetrySeconds, 0);
        }
    }
    return 0;
}

bool vantorMetadata::waitToSend(const trackInfo& info)
{
    try {
        {
            stackLock guard(m_impl->m_lastTakenLock);
            m_impl->m_lastTaken = info;
        }
        for (;;) {
            if (stopFlag()) return true;
            const std::int64_t now = vantorTitle::epochNowMs();
            switch (vantorTitle::titleTimingMs(now, info.sendTimeMs())) {
            case vantorTitle::wait:
                // A newer title due no later than this one goes instead.
                if (m_impl->waitUntilOrReplaced(info.sendTimeMs(), info.sendTimeMs())) return true;
                continue;
            case vantorTitle::drop:
                kTitleTag.warning("Dropped stale metadata");
                return true;
            case vantorTitle::send: {
                if (!m_impl->streamCarriesAudio()) {
                    // The server has no source of ours to take the title for; it goes with the
                    // stream's first audio, unless it goes stale or a newer one takes its place.
                    const std::int64_t staleAtMs =
                        info.sendTimeMs() + static_cast<std::int64_t>(vantorTitle::kStaleSeconds) * 1000 + 1000;
                    if (m_impl->waitForStream(staleAtMs, info.sendTimeMs())) return true;
                    continue;
                }
                const std::string request = vantorTitle::titleRequest(info, m_impl->m_password);
                kTitleTag.info("Sending metadata");
                if (g_config.vantordebug())
                    kTitleTag.debug("Title request [" + outputLog::maskPassword(request.substr(0, request.find('\r'))) +
                                    "]");
                vantorTitle::sendTitle(m_impl->m_connector, m_impl->m_serverAddress, m_impl->m_serverPort, request);
                return true;
            }
            }
        }
    } catch (const std::exception& e) {
        kTitleTag.error(std::string("waitToSend - ") + e.what());
    } catch (...) {
        kTitleTag.error("waitToSend - Unknown exception");
    }
    return false;
}
