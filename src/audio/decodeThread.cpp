#include "audio/decodeThread.h"

#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>

#include "audio/abstractDecoder.h"
#include "audio/activeSource.h"
#include "audio/decodedDataBuffer.h"
#include "audio/dspChains.h"
#include "audio/sharedFlags.h"
#include "audio/trackInfo.h"
#include "config/config.h"
#include "inputs/sourceRelay.h"
#include "metadata/metadata.h"
#include "output/broadcastStallManager.h"
#include "output/sourceAndEndpointManager.h"
#include "programming/djManager.h"
#include "programming/playlistManager.h"
#include "support/fileUtils.h"
#include "support/logger.h"
#include "support/thread.h"

namespace {

const char* const kTag = "[DECODE] ";

// A live step that failed waits this long before the next pass tries again,
// so that a stream nobody can decode is not retried and logged in a spin.
const int kLiveRetryPauseMs = 1000;
const int kHeadStartStepMs = 100;

// PCM bytes that playlistPcm has delivered on this thread; the decode object
// reads it around each step to tell a track that gave no audio.
thread_local std::uint64_t t_playlistBytes = 0;

void logInfo(const std::string& text) {
    if (g_logger) g_logger->log(logMsgInfo(uniString::utf8(text)));
}
void logWarning(const std::string& text) {
    if (g_logger) g_logger->log(logMsgWarning(uniString::utf8(text)));
}
void logError(const std::string& text) {
    if (g_logger) g_logger->log(logMsgError(uniString::utf8(text)));
}
void logDebug(const std::string& text) {
    if (g_logger) g_logger->log(logMsgDebug(uniString::utf8(text)));
}

std::string str(const uniString::utf8& s) { return s.toStdString(); }

int activeKind() { return g_sourceAndEndpointManager.getActiveSource().m_kind; }

void setTimedContent(bool timed) {
    if (g_broadcastStallManager) g_broadcastStallManager->setTimedContent(timed);
}

// Short steps that test the stop flag.
void pauseAfterLiveFailure() {
    for (int waited = 0; waited < kLiveRetryPauseMs && !stopFlag(); waited += 100) selectSleep(0, 100000);
}

// Drains what a live decoder still holds after its source lost the output.
template <typename Step>
void finalizeLive(Step step) {
    while (!stopFlag() && step()) g_decodedDataBuffer->waitDrained();
    g_decodedDataBuffer->waitDrained();
}

// Plays a live source while it owns the output: announce it once, hand each decoded step to
// every encoder before the next, then drain what the decoder still holds.
template <typename Announce, typename Step, typename Finalize>
void playLive(int kind, Announce announce, Step step, Finalize finalize) {
    for (bool first = true; activeKind() == kind; first = false) {
        if (first) {
            announce();
            setTimedContent(true);
            g_decodedDataBuffer->startCrossfade();
        }
        (void)step();
        g_decodedDataBuffer->waitDrained();
    }
    finalizeLive(finalize);
}

// One pass of a live source; what it throws is logged here. True when the pass failed.
template <typename Body>
bool liveFailed(Body body) {
    try {
        body();
        return false;
    } catch (const std::exception& e) {
        logError(kTag + std::string(e.what()));
    } catch (...) {
        logError(std::string(kTag) + "Unknown exception");
    }
    return true;
}

std::string durationText(double seconds) {
    std::ostringstream out;
    out << seconds;  // default form, six significant digits
    return out.str();
}

} // namespace

int playlistPcm(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                std::uint32_t byteCount) {
    g_dspChains->processPlaylist(sampleRate, channels, data, byteCount);
    t_playlistBytes += byteCount;
    return 0;
}

void interruptibleSleep(int seconds) {
    for (int i = 0; i < seconds; ++i) {
        if (stopFlag()) return;
        selectSleep(1, 0);
    }
}

uniString::utf8 stripPath(const uniString::utf8& path) { return afterLastOf(path, uniString::utf8("/")); }

uniString::utf8 afterLastOf(const uniString::utf8& text, const uniString::utf8& separators) {
    const std::size_t at = text.find_last_of(separators);
    if (at == uniString::utf8::npos) return text;
    return uniString::utf8(text.substr(at + 1));
}

decode::decode() = default;

decode::~decode() {
    closePlaylistFile();
    m_playlistDecoder.reset();
    m_djDecoder.reset();
    m_captureDecoder.reset();
    m_relayDecoder.reset();
}

void decode::closePlaylistFile() noexcept {
    if (m_playlistFile && !m_decoderOwnsFile) std::fclose(m_playlistFile);
    m_playlistFile = nullptr;
    m_decoderOwnsFile = false;
}

int decode::operator()() {
    logInfo(std::string(kTag) + "Giving replay gain calculator a head start");
    bool started = false;
    while (!stopFlag() && !(started = g_playlistManager->waitReplayGainHeadStart(kHeadStartStepMs))) {
    }
    if (started && !stopFlag()) {
        logInfo(std::string(kTag) + "Begin decoding");
        while (!stopFlag()) {
            try {
                diskDecode();
                djDecode();
                captureDecode();
                relayDecode();
            } catch (const std::exception& e) {
                logError(kTag + std::string(e.what()));
                pauseAfterLiveFailure();
            } catch (...) {
                logError(std::string(kTag) + "Unknown exception");
                pauseAfterLiveFailure();
            }
        }
    }
    m_playlistDecoder.reset();
    m_djDecoder.reset();
    m_captureDecoder.reset();
    m_relayDecoder.reset();
    logInfo(std::string(kTag) + "Exiting decoder thread");
    closePlaylistFile();
    return 0;
}

void decode::diskDecode() {
    if (activeKind() != activeSource::PLAYLIST) return;

    bool resuming = true;
    if (!m_playlistDecoder) {
        try {
            openNextFile();
        } catch (const std::exception& e) {
            logError(kTag + std::string(e.what()));
            setStopFlag(true);
        } catch (...) {
            logError(std::string(kTag) + "diskDecode Unknown exception");
            setStopFlag(true);
        }
        resuming = false;
    }
    if (!m_playlistDecoder) return;  // stopping
    playTrack(resuming);
}

void decode::playTrack(bool resuming) {
    bool endedByDecoder = false;  // end of file or a decoding error, not a skip or a stop
    try {
        if (activeKind() != activeSource::PLAYLIST) return;  // file and decoder stay open
        for (bool first = true;; first = false) {
            const int kind = activeKind();
            if (kind == activeSource::NONE) break;
            if (kind != activeSource::PLAYLIST) return;  // pre-empted: resumes later
            if (first) {
                setTimedContent(false);
                if (resuming) {
                    g_sourceAndEndpointManager.replaySourceMetadata(activeSource::playlist(), true, false);
                    g_decodedDataBuffer->startCrossfade();
                }
            }
            if (g_nextTrack.exchange(0) != 0) break;
            const std::uint64_t before = t_playlistBytes;
            const bool more = m_playlistDecoder->decodeStep();
            m_trackBytes += t_playlistBytes - before;
            g_decodedDataBuffer->waitDrained();
            if (!more) {
                endedByDecoder = true;
                break;
            }
        }
    } catch (const std::exception& e) {
        logError(kTag + std::string(e.what()));
        endedByDecoder = true;
    } catch (...) {
        logError(std::string(kTag) + "Unknown exception caught!");
        endedByDecoder = true;
    }

    const bool silent = endedByDecoder && m_trackBytes == 0;
    const uniString::utf8 name = m_fileName;
    endTrack();
    if (!silent) {
        if (m_trackBytes != 0) m_consecutiveFailures = 0;
        return;
    }
    // A file that opens but yields nothing must not make a playlist of such
    // files cycle for ever.
    logError(kTag + std::string("No audio decoded from ") + str(name) + ", skipped");
    try {
        countFailure();
    } catch (const std::exception& e) {
        logError(kTag + std::string(e.what()));
        setStopFlag(true);
    }
}

void decode::endTrack() {
    m_playlistDecoder.reset();
    closePlaylistFile();
}

void decode::countFailure() {
    if (++m_consecutiveFailures >= kMaxConsecutiveFailures) {
        m_consecutiveFailures = 0;
        throw std::runtime_error("Too many consecutive file errors, bailing out.");
    }
}

void decode::openNextFile() {
    for (;;) {
        if (stopFlag()) return;

        playlistEntryResult next;
        try {
            next = g_playlistManager->getNextEntry();
        } catch (const std::exception& e) {
            // A playlist command line that failed: that entry is skipped.
            logError(kTag + std::string(e.what()));
            countFailure();
            continue;
        }
        const uniString::utf8 path = next.m_entry.path();
        if (path.empty()) {
            interruptibleSleep(2);
            logWarning(std::string(kTag) + "Playlist is empty");
            if (stopFlag()) throw std::runtime_error("Playlist has run dry");
            continue;
        }

        logInfo(kTag + std::string("Next file is ") + str(path));
        FILE* file = openFile(path, "rb");
        if (!file) {
            logError(kTag + std::string("Error opening ") + str(path) + ", skipped");
            countFailure();
            continue;
        }
        std::unique_ptr<abstractDecoder> decoder(m_factory.make(fileExtension(path)));
        if (!decoder) {
            logError(kTag + std::string("Error. No decoder for ") + str(path) + ", skipped");
            std::fclose(file);
            countFailure();
            continue;
        }

        metadata tags;
        decoderOpenResult opened;
        try {
            opened = decoder->open(file, path, tags, playlistPcm);
        } catch (const std::exception& e) {
            logError(kTag + std::string(e.what()));
            const bool owns = decoder->ownsFile();
            decoder.reset();
            if (!owns) std::fclose(file);
            countFailure();
            continue;
        }

        double gain = 0.0;
        const bool found = tags.getReplayGain(gain);
        g_dspChains->fileReplayGain(found, gain);

        const double threshold = g_config.xfadethreshold();
        const bool crossfade =
            g_decodedDataBuffer->crossfadeEnabled() && m_previousDuration >= threshold && opened.seconds >= threshold;
        m_previousDuration = opened.seconds;

        endTrack();
        m_playlistFile = file;
        m_fileName = path;
        m_decoderOwnsFile = decoder->ownsFile();
        m_playlistDecoder = std::move(decoder);
        m_trackBytes = 0;

        logInfo(kTag + str(stripPath(path)) + "::" + std::to_string(opened.length) + "::" +
                durationText(opened.seconds));

        trackInfo info(path, tags, 0);
        info.m_extensionXml = g_playlistManager->getUpcomingXML(next);
        g_sourceAndEndpointManager.putMetadata(info, activeSource::playlist(), crossfade);
        if (crossfade) g_decodedDataBuffer->startCrossfade();
        return;
    }
}

void decode::djDecode() {
    if (!g_djManager) return;
    g_djManager->disallowTransition();
    const bool failed = liveFailed([this] {
        djInfo dj;
        std::string type;
        std::string address;
        int port = 0;
        const bool active = g_djManager->getActiveDJ(dj, type, address, port);
        if (!active || stopFlag() || type.empty()) return;
        if (g_config.djdebug()) logDebug(kTag + std::string("Decoding DJ stream. Type is [") + type + "]");
        m_djDecoder.reset(m_factory.make(uniString::utf8(type)));
        if (!m_djDecoder) throw std::runtime_error("No DJ decoder for type " + type);
        playLive(
            activeSource::DJ,
            [&] {
                g_sourceAndEndpointManager.replaySourceMetadata(activeSource::dj(uniString::utf8(dj.login)), true,
                                                                false);
            },
            [this] { return m_djDecoder->djDecodeStep(); }, [this] { return m_djDecoder->djFinalizeStep(); });
    });
    m_djDecoder.reset();
    g_djManager->allowTransition();
    if (failed) pauseAfterLiveFailure();
}

void decode::relayDecode() {
    g_sourceRelay.setDecoderBusy();
    const bool failed = liveFailed([this] {
        std::string type;
        int bitrate = 0;
        std::string url;
        const bool active = g_sourceRelay.getStatus(type, bitrate, url);
        if (!active || stopFlag() || type.empty()) return;
        if (g_config.sourcerelaydebug()) logDebug(kTag + std::string("Decoding relay stream. Type is [") + type + "]");
        m_relayDecoder.reset(m_factory.make(uniString::utf8(type)));
        if (!m_relayDecoder) throw std::runtime_error("No relay decoder for type " + type);
        playLive(
            activeSource::RELAY,
            [] { g_sourceAndEndpointManager.replaySourceMetadata(activeSource::relay(), true, false); },
            [this] { return m_relayDecoder->relayDecodeStep(); },
            [this] { return m_relayDecoder->relayFinalizeStep(); });
    });
    m_relayDecoder.reset();
    g_sourceRelay.setDecoderReady();
    if (failed) pauseAfterLiveFailure();
}

void decode::captureDecode() {
    if (activeKind() != activeSource::CAPTURE) return;
    const bool failed = liveFailed([this] {
        m_captureDecoder.reset(m_factory.make(uniString::utf8("wav")));
        if (!m_captureDecoder) throw std::runtime_error("No capture decoder for type wav");
        trackInfo live;
        live.m_title = uniString::utf8("Live");
        playLive(
            activeSource::CAPTURE,
            [&] { g_sourceAndEndpointManager.putMetadata(live, activeSource::capture(), true); },
            [this] { return m_captureDecoder->captureDecodeStep(); },
            [this] { return m_captureDecoder->captureFinalizeStep(); });
    });
    m_captureDecoder.reset();
    if (failed) pauseAfterLiveFailure();
}
