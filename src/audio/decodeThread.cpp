#include "audio/decodeThread.h"

#include <chrono>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "audio/abstractDecoder.h"
#include "audio/activeSource.h"
#include "audio/decodedDataBuffer.h"
#include "audio/decoderFactory.h"
#include "audio/dspChains.h"
#include "audio/liveSilenceFill.h"
#include "audio/pcmBatch.h"
#include "audio/sourceSelector.h"
#include "audio/titleSink.h"
#include "audio/trackInfo.h"
#include "audio/trackSource.h"
#include "config/config.h"
#include "metadata/metadata.h"
#include "support/circularBuffer.h"
#include "support/fileUtils.h"
#include "support/logTag.h"
#include "support/startGate.h"
#include "support/thread.h"

namespace {

inline constexpr logTag kDecodeTag{"[DECODE]"};

// A live step that failed waits this long before the next pass tries again,
// so that a stream nobody can decode is not retried and logged in a spin.
const int kLiveRetryPauseMs = 1000;

// The format of a DJ's or relay's silence until its stream gives its own: the road's.
const std::uint32_t kLiveRate = 44100;
const std::uint32_t kLiveChannels = 2;
// How often a source on the air without a stream type yet is looked at again.
const std::int64_t kNoTypeLookMs = 10;
// A DJ who ended by itself is heard to the end of what it sent, up to this much.
const double kPlayOutSeconds = 5.0;
// Steps of a play-out that give no audio and take nothing from the ring, after which it ends.
const int kPlayOutIdleSteps = 100;
// A live source whose ring holds this much when a step starts has sent ahead of real time:
// that step may refill the cross-faders' delay lines. Less is what a source at real time
// leaves waiting while it is being read.
const std::uint32_t kAheadBytes = 65536;
// How often a playlist that gives nothing to play is read again.
const std::int64_t kEmptyRetryMs = 2000;

std::string str(const uniString::utf8& s) { return s.toStdString(); }

// The stop flag ends it at once.
void pauseAfterLiveFailure() { (void)pauseUnlessStopped(kLiveRetryPauseMs); }

// One pass of a live source; what it throws is logged here. True when the pass failed.
template <typename Body>
bool liveFailed(Body body) {
    try {
        body();
        return false;
    } catch (const std::exception& e) {
        kDecodeTag.error(e.what());
    } catch (...) {
        kDecodeTag.error("Unknown exception");
    }
    return true;
}

std::string durationText(double seconds) {
    std::ostringstream out;
    out << seconds;  // default form, six significant digits
    return out.str();
}

} // namespace

struct decode::impl {
    impl(const decodeLinks& links, std::int64_t failurePauseMs)
        : m_links(links),
          m_failurePauseMs(failurePauseMs),
          m_playlistSink(links.chains, gainChain::playlist),
          m_playlistBatch(decodedDataBuffer::kBurstMs),
          m_playlistFill(kDecodeTag, "Playlist", m_playlistSink, kLiveRate, kLiveChannels),
          m_djSink(links.chains, gainChain::dj),
          m_relaySink(links.chains, gainChain::relay),
          m_captureSink(links.chains, gainChain::capture),
          m_djFill(kDecodeTag, "DJ stream", m_djSink, kLiveRate, kLiveChannels),
          m_relayFill(kDecodeTag, "Relay stream", m_relaySink, kLiveRate, kLiveChannels),
          m_captureFill(kDecodeTag, "Capture", m_captureSink, kLiveRate, kLiveChannels) {}

    void run();
    void diskDecode();
    void djDecode();
    void captureDecode();
    void relayDecode();
    // The DJ or relay step: bracketed for the input, it plays the input's
    // stream while it owns the output.
    void inputDecode(liveInput* input, std::unique_ptr<abstractDecoder>& slot, const liveFeed& feed,
                     liveSilenceFill& fill);
    void openNextFile();
    // Nothing to play: the road runs on silence at the clock's pace for a retry's time, as for
    // a quiet live source, then the playlist is read again. False when the playlist lost the
    // air or the program is stopping meanwhile.
    bool waitForEntries();
    void playTrack(bool resuming);
    void endTrack() noexcept {
        m_playlistDecoder.reset();
        m_pendingTitle.reset();
    }
    // Counts one failed playlist track; the hundredth in a row pauses, then
    // reloads the playlist and starts the count again.
    void countFailure();
    // Hands the open track's title out once the track has given audio.
    void announceOnceAudible();
    // Delivers the playlist's complete blocks (with all, every block it holds), each
    // taken by every encoder before the next.
    void deliverPlaylistBlocks(bool all);
    // Plays a live source while it owns the output: announce it once, hand each decoded step to
    // every encoder before the next.
    // decoderFor gives the decoder, or null while the stream has no type yet; silence fills
    // in whenever the clock wants a block the source does not have.
    template <typename Announce, typename DecoderFor>
    void playLive(int kind, const liveFeed& feed, liveSilenceFill& fill, Announce announce, DecoderFor decoderFor);
    // After a DJ left the air by itself: what it sent (the ring and the decoder's input) plays
    // out, up to kPlayOutSeconds, while no other live source holds the air. fresh: the session
    // never had a step of its own (it sent and left between two looks).
    void playOut(const std::string& type, std::unique_ptr<abstractDecoder>& slot, const liveFeed& feed,
                 liveSilenceFill& fill, bool fresh);
    void releaseDecoders() noexcept;
    // The pause after a failed live step; while the source still owns the output the clock
    // keeps getting silence from fill, so a source that keeps failing costs no air.
    void pauseBeforeRetry(int kind, liveSilenceFill& fill);

    int activeKind() const { return m_links.sources.current().m_kind; }
    // A DJ session that ended by itself waits to be played out: it pre-empts the playlist and
    // a relay as the DJ would have.
    bool djSessionWaiting() const {
        liveInput* dj = m_links.sources.dj();
        return dj && dj->finishedSessionWaiting();
    }

    const decodeLinks m_links;
    const std::int64_t m_failurePauseMs;
    double m_previousDuration = 0.0;  // seconds of the file opened before the current one
    // Kept while the playlist is pre-empted; owns the track's file.
    std::unique_ptr<abstractDecoder> m_playlistDecoder;
    std::unique_ptr<abstractDecoder> m_djDecoder;       // only inside djDecode
    std::unique_ptr<abstractDecoder> m_captureDecoder;  // only inside captureDecode
    std::unique_ptr<abstractDecoder> m_relayDecoder;    // only inside relayDecode
    uniString::utf8 m_fileName;
    // Failed tracks in a row: files that did not open, had no decoder, or
    // opened but gave no audio. A track that delivers audio clears it.
    int m_consecutiveFailures = 0;
    std::uint64_t m_trackBytes = 0;  // PCM bytes the current track has delivered
    // The open track's title until its first audio: a file that gives none
    // must not reach the servers.
    std::optional<trackInfo> m_pendingTitle;
    chainSink m_playlistSink;
    // The playlist decoder's sink: its steps reach m_playlistSink in blocks of a burst.
    pcmBatch m_playlistBatch;
    // Between the blocks and m_playlistSink: the silence while the playlist gives nothing,
    // and its lines. Kept when another source takes the air: the same quiet spell goes on.
    liveSilenceFill m_playlistFill;
    bool m_emptySaid = false;  // "Playlist is empty" was logged for the present spell
    chainSink m_djSink;
    chainSink m_relaySink;
    chainSink m_captureSink;
    // Between each live source's decoder and its chain; they outlast the steps, so that a
    // step retried after a failure is still the same quiet spell.
    liveSilenceFill m_djFill;
    liveSilenceFill m_relayFill;
    liveSilenceFill m_captureFill;
};

void interruptibleSleep(int seconds) {
    // Woken by the stop flag rather than testing it each second.
    if (seconds > 0) (void)pauseUnlessStopped(static_cast<std::int64_t>(seconds) * 1000);
}

uniString::utf8 stripPath(const uniString::utf8& path) { return afterLastOf(path, uniString::utf8("/")); }

uniString::utf8 afterLastOf(const uniString::utf8& text, const uniString::utf8& separators) {
    const std::size_t at = text.find_last_of(separators);
    if (at == uniString::utf8::npos) return text;
    return uniString::utf8(text.substr(at + 1));
}

decode::decode(const decodeLinks& links, std::int64_t failurePauseMs) : m_impl(new impl(links, failurePauseMs)) {}

decode::~decode() { m_impl->releaseDecoders(); }

int decode::operator()() {
    m_impl->run();
    return 0;
}

void decode::impl::releaseDecoders() noexcept {
    m_playlistDecoder.reset();
    m_djDecoder.reset();
    m_captureDecoder.reset();
    m_relayDecoder.reset();
}

void decode::impl::run() {
    kDecodeTag.info("Giving replay gain calculator a head start");
    const bool started = m_links.start.wait();
    if (started && !stopFlag()) {
        kDecodeTag.info("Begin decoding");
        while (!stopFlag()) {
            try {
                diskDecode();
                djDecode();
                captureDecode();
                relayDecode();
            } catch (const std::exception& e) {
                kDecodeTag.error(e.what());
                pauseAfterLiveFailure();
            } catch (...) {
                kDecodeTag.error("Unknown exception");
                pauseAfterLiveFailure();
            }
        }
    }
    releaseDecoders();
    kDecodeTag.info("Exiting decoder thread");
}

void decode::impl::diskDecode() {
    if (activeKind() != activeSource::PLAYLIST) return;

    bool resuming = true;
    if (!m_playlistDecoder) {
        try {
            openNextFile();
        } catch (const std::exception& e) {
            kDecodeTag.error(e.what());
            setStopFlag(true);
        } catch (...) {
            kDecodeTag.error("diskDecode Unknown exception");
            setStopFlag(true);
        }
        resuming = false;
    }
    if (!m_playlistDecoder) return;  // stopping
    playTrack(resuming);
}

void decode::impl::playTrack(bool resuming) {
    bool endedByDecoder = false;  // end of file or a decoding error, not a skip or a stop
    try {
        if (activeKind() != activeSource::PLAYLIST) return;  // file and decoder stay open
        for (bool first = true;; first = false) {
            const int kind = activeKind();
            if (kind == activeSource::NONE) break;
            if (kind != activeSource::PLAYLIST || djSessionWaiting()) {  // pre-empted: resumes later
                deliverPlaylistBlocks(true);
                return;
            }
            if (first) {
                m_links.titles.setTimedContent(false);
                if (resuming) {
                    m_links.titles.replaySourceMetadata(activeSource::playlist(), true, false);
                    m_links.buffer.startCrossfade();
                }
            }
            if (m_links.nextTrack.exchange(0) != 0) break;
            const std::uint64_t before = m_playlistBatch.bytes();
            const bool more = m_playlistDecoder->decodeStep();
            m_trackBytes += m_playlistBatch.bytes() - before;
            if (!more) {
                endedByDecoder = true;
                break;
            }
            deliverPlaylistBlocks(false);
        }
    } catch (const std::exception& e) {
        kDecodeTag.error(e.what());
        endedByDecoder = true;
    } catch (...) {
        kDecodeTag.error("Unknown exception caught!");
        endedByDecoder = true;
    }
    // What the track gave before it ended plays out, as each step did on its own.
    try {
        deliverPlaylistBlocks(true);
    } catch (const std::exception& e) {
        kDecodeTag.error(e.what());
    } catch (...) {
        kDecodeTag.error("Unknown exception caught!");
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
    kDecodeTag.error("No audio decoded from " + str(name) + ", skipped");
    countFailure();
}

void decode::impl::deliverPlaylistBlocks(bool all) {
    m_playlistBatch.take(all, [this](std::uint32_t rate, std::uint32_t channels, const std::int16_t* data,
                                     std::uint32_t bytes) {
        m_playlistFill.putPcm(rate, channels, data, bytes);
        announceOnceAudible();
        m_links.buffer.waitDrained();
    });
}

void decode::impl::announceOnceAudible() {
    if (!m_pendingTitle || m_trackBytes == 0) return;
    // With cross-fading on, the fader's delay line holds every change back by
    // xfade, whether or not this one fades.
    m_links.titles.putMetadata(*m_pendingTitle, activeSource::playlist(), true);
    m_pendingTitle.reset();
}

void decode::impl::countFailure() {
    if (++m_consecutiveFailures < kMaxConsecutiveFailures) return;
    m_consecutiveFailures = 0;
    // Going off air would need a supervisor to notice; the files may come
    // back (a folder renamed back, a playlist fixed), so wait and read again.
    kDecodeTag.error("Too many consecutive file errors, bailing out.");
    if (pauseUnlessStopped(m_failurePauseMs)) return;
    m_links.tracks.reload();
}

void decode::impl::openNextFile() {
    for (;;) {
        if (stopFlag()) return;

        uniString::utf8 path;
        try {
            path = m_links.tracks.nextTrack();
        } catch (const std::exception& e) {
            // A playlist command line that failed: that entry is skipped.
            kDecodeTag.error(e.what());
            countFailure();
            continue;
        }
        if (path.empty()) {
            if (!waitForEntries()) return;
            continue;
        }
        m_emptySaid = false;

        kDecodeTag.info("Next file is " + str(path));
        filePtr file(openFile(path, "rb"));
        if (!file) {
            kDecodeTag.error("Error opening " + str(path) + ", skipped");
            countFailure();
            continue;
        }
        std::unique_ptr<abstractDecoder> decoder = m_links.decoders.make(fileExtension(path));
        if (!decoder) {
            kDecodeTag.error("Error. No decoder for " + str(path) + ", skipped");
            countFailure();
            continue;
        }

        metadata tags;
        decoderOpenResult opened;
        const std::uint64_t bytesBeforeOpen = m_playlistBatch.bytes();
        try {
            opened = decoder->open(std::move(file), path, tags, m_playlistBatch);
            // Audio the decoder gave while opening goes out under the gain it was decoded for.
            deliverPlaylistBlocks(true);
        } catch (const std::exception& e) {
            m_playlistBatch.clear();  // a file that failed to open plays nothing
            kDecodeTag.error(e.what());
            countFailure();
            continue;
        }

        double gain = 0.0;
        const bool found = tags.getReplayGain(gain);
        m_links.chains.fileReplayGain(found, gain);

        const double threshold = g_config.xfadethreshold();
        const bool crossfade =
            m_links.buffer.crossfadeEnabled() && m_previousDuration >= threshold && opened.seconds >= threshold;
        m_previousDuration = opened.seconds;

        endTrack();
        m_fileName = path;
        m_playlistDecoder = std::move(decoder);
        m_trackBytes = m_playlistBatch.bytes() - bytesBeforeOpen;

        kDecodeTag.info(str(stripPath(path)) + "::" + std::to_string(opened.length) + "::" +
                        durationText(opened.seconds));

        m_pendingTitle.emplace(path, tags, 0);
        m_pendingTitle->m_extensionXml = m_links.tracks.upcomingTitlesXml();
        if (crossfade) m_links.buffer.startCrossfade();
        return;
    }
}

bool decode::impl::waitForEntries() {
    if (!m_emptySaid) kDecodeTag.warning("Playlist is empty");
    m_emptySaid = true;
    // What plays next follows silence: no cross-fade into it.
    m_previousDuration = 0.0;
    if (!m_links.buffer.realTimePacing()) {
        // No clock to keep (a buffer driven by hand): only the retry's pace.
        (void)pauseUnlessStopped(kEmptyRetryMs);
    } else {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEmptyRetryMs);
        // waitDrained holds each block to the clock.
        while (!stopFlag() && activeKind() == activeSource::PLAYLIST && std::chrono::steady_clock::now() < until) {
            m_playlistFill.fill();
            m_links.buffer.waitDrained();
        }
    }
    if (stopFlag() || activeKind() != activeSource::PLAYLIST) return false;
    m_links.tracks.rereadEmpty();
    return true;
}

template <typename Announce, typename DecoderFor>
void decode::impl::playLive(int kind, const liveFeed& feed, liveSilenceFill& fill, Announce announce,
                            DecoderFor decoderFor) {
    const liveFeed filled{feed.source, feed.input, fill};
    for (bool first = true; activeKind() == kind && !(kind == activeSource::RELAY && djSessionWaiting());
         first = false) {
        if (first) {
            announce();
            m_links.titles.setTimedContent(true);
            m_links.buffer.startCrossfade();
        }
        abstractDecoder* decoder = decoderFor();
        m_links.buffer.setSourceAhead(feed.input.fill() >= kAheadBytes);
        const std::uint32_t got = decoder ? decoder->feedStep(filled) : 0;
        m_links.buffer.setSourceAhead(false);
        if (got == 0 && m_links.buffer.clockWantsBlock())
            fill.fill();
        else if (!decoder)
            (void)pauseUnlessStopped(kNoTypeLookMs);
        m_links.buffer.waitDrained();
    }
    m_links.buffer.setSourceAhead(true);
}

void decode::impl::playOut(const std::string& type, std::unique_ptr<abstractDecoder>& slot, const liveFeed& feed,
                           liveSilenceFill& fill, bool fresh) {
    auto mayPlay = [this] {
        const int kind = activeKind();
        return !stopFlag() && (kind == activeSource::PLAYLIST || kind == activeSource::RELAY);
    };
    if (!mayPlay()) return;
    if (!slot) {
        if (type.empty()) return;
        slot = m_links.decoders.make(uniString::utf8(type));
        if (!slot) return;  // a type without a decoder: nothing of it ever plays
    }
    if (fresh) m_links.buffer.startCrossfade();
    const liveFeed filled{feed.source, feed.input, fill};
    const double until = fill.sourceSeconds() + kPlayOutSeconds;
    for (int idle = 0; idle < kPlayOutIdleSteps && mayPlay() && fill.sourceSeconds() < until;) {
        const std::uint32_t waiting = feed.input.fill();
        if (waiting == 0) break;
        // All the session sent is there: each step can follow the last at once, so its blocks
        // may refill the delay lines for the fade into the playlist.
        const std::uint32_t got = slot->feedStep(filled);
        idle = got == 0 && feed.input.fill() == waiting ? idle + 1 : 0;
        m_links.buffer.waitDrained();
    }
    while (mayPlay() && fill.sourceSeconds() < until && slot->finalizeStep(filled)) m_links.buffer.waitDrained();
}

void decode::impl::djDecode() {
    inputDecode(m_links.sources.dj(), m_djDecoder, liveFeed{liveSourceKind::dj, m_links.djInput, m_djSink},
                m_djFill);
}

void decode::impl::relayDecode() {
    inputDecode(m_links.sources.relay(), m_relayDecoder,
                liveFeed{liveSourceKind::relay, m_links.relayInput, m_relaySink}, m_relayFill);
}

void decode::impl::inputDecode(liveInput* input, std::unique_ptr<abstractDecoder>& slot, const liveFeed& feed,
                               liveSilenceFill& fill) {
    if (!input) return;
    const bool isDJ = feed.source == liveSourceKind::dj;
    const int kind = isDJ ? activeSource::DJ : activeSource::RELAY;
    const std::string label = isDJ ? "DJ" : "relay";
    input->beginDecoding();
    bool onAir = false;
    bool finished = false;  // a DJ that ended by itself: what it sent plays out
    const bool failed = liveFailed([&] {
        std::string name;
        std::string type;
        onAir = input->stream(name, type) && !stopFlag();
        if (!onAir) {
            // A session that sent its audio and left between two looks.
            finished = input->takeFinishedSession(name, type);
            if (finished) playOut(type, slot, feed, fill, true);
            return;
        }
        const activeSource source = isDJ ? activeSource::dj(uniString::utf8(name)) : activeSource::relay();
        // A DJ may hold the air before its stream names a type: silence until it does.
        auto decoderFor = [&]() -> abstractDecoder* {
            if (slot) return slot.get();
            std::string login;
            std::string streamType;
            if (!input->stream(login, streamType) || streamType.empty()) return nullptr;
            if (isDJ ? g_config.djdebug() : g_config.sourcerelaydebug())
                kDecodeTag.debug("Decoding " + label + " stream. Type is [" + streamType + "]");
            slot = m_links.decoders.make(uniString::utf8(streamType));
            if (!slot) throw std::runtime_error("No " + label + " decoder for type " + streamType);
            return slot.get();
        };
        playLive(source.m_kind, feed, fill,
                 [&] { m_links.titles.replaySourceMetadata(source, true, false); }, decoderFor);
        // Only this session can have ended: no other takes the air during the step.
        std::string login;
        finished = input->takeFinishedSession(login, type);
        if (finished) playOut(type, slot, feed, fill, false);
    });
    // What is left of a session that was stopped (a kick, a ban, the end of its event, another
    // live source taking the air) or ran past the play-out's bound is dropped with the decoder.
    slot.reset();
    // Nothing of this session may be heard in the next one.
    if (onAir || finished) feed.input.clear();
    input->endDecoding();
    if (failed) pauseBeforeRetry(kind, fill);
    if (activeKind() != kind) fill.finish();
}

void decode::impl::captureDecode() {
    if (activeKind() != activeSource::CAPTURE) return;
    const liveFeed feed{liveSourceKind::capture, m_links.captureInput, m_captureSink};
    liveSilenceFill& fill = m_captureFill;
    fill.setFormat(static_cast<std::uint32_t>(g_config.capturesamplerate()),
                   static_cast<std::uint32_t>(g_config.capturechannels()));
    const bool failed = liveFailed([&] {
        m_captureDecoder = m_links.decoders.make(uniString::utf8("wav"));
        if (!m_captureDecoder) throw std::runtime_error("No capture decoder for type wav");
        trackInfo live;
        live.m_title = uniString::utf8("Live");
        playLive(activeSource::CAPTURE, feed, fill,
                 [&] { m_links.titles.putMetadata(live, activeSource::capture(), true); },
                 [&] { return m_captureDecoder.get(); });
    });
    m_captureDecoder.reset();
    feed.input.clear();
    if (failed) pauseBeforeRetry(activeSource::CAPTURE, fill);
    if (activeKind() != activeSource::CAPTURE) fill.finish();
}

void decode::impl::pauseBeforeRetry(int kind, liveSilenceFill& fill) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLiveRetryPauseMs);
    while (!stopFlag() && std::chrono::steady_clock::now() < until) {
        if (activeKind() == kind && m_links.buffer.clockWantsBlock()) fill.fill();
        m_links.buffer.waitDrained();
        // Time is what is waited for here: the clock's next block or the end of the pause.
        (void)pauseUnlessStopped(kNoTypeLookMs);
    }
}
