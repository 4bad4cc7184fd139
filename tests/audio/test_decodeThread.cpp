// The decode thread on the real gain chains and distribution buffer, with
// small stand-ins for what it is handed: the playlist (a list of paths that
// loops), the title sink, the source selector's capture flag and the start
// gate. The files it plays are small text files of a test decoder: each
// describes a constant tone, so the PCM that reaches a test encoder's reader
// shows which track played, in which order, and where two tracks were mixed
// by a cross-fade.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "audio/abstractDecoder.h"
#include "audio/abstractEncoder.h"
#include "audio/activeSource.h"
#include "audio/decodeThread.h"
#include "audio/mp3Decoder.h"
#include "audio/decodedDataBuffer.h"
#include "audio/decoderFactory.h"
#include "audio/dspChains.h"
#include "audio/sourceSelector.h"
#include "audio/titleSink.h"
#include "audio/trackInfo.h"
#include "audio/trackSource.h"
#include "audio/wavDecoder.h"
#include "common/logCapture.h"
#include "common/tempDir.h"
#include "config/config.h"
#include "metadata/metadata.h"
#include "platform/mp3StreamMaker.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"
#include "support/fileUtils.h"
#include "support/startGate.h"
#include "support/thread.h"

namespace {

const int kRate = 8000;
const int kBlockFrames = 400;  // 50 ms

// "<value> <blocks> <seconds> [throwopen|throwstep|throwhalfway]": blocks of kBlockFrames
// mono samples of value, reported as lasting seconds.
class toneDecoder final : public abstractDecoder {
public:
    decoderOpenResult open(filePtr file, const uniString::utf8& name, metadata& tags, pcmSink& sink) override {
        m_sink = &sink;
        const decoderOpenResult r = readHeader(std::move(file), name, tags);
        if (m_mode == "throwopen") throw std::runtime_error("toneDecoder damaged file " + name.toStdString());
        return r;
    }
    bool decodeStep() override {
        if (m_mode == "throwstep" || (m_mode == "throwhalfway" && m_done == m_blocks / 2))
            throw std::runtime_error("toneDecoder broken frame");
        if (m_done >= m_blocks) return false;
        std::vector<int16_t> block(kBlockFrames, static_cast<int16_t>(m_value));
        m_sink->putPcm(kRate, 1, block.data(), static_cast<uint32_t>(block.size() * 2));
        return ++m_done < m_blocks;
    }
    uint32_t feedStep(const liveFeed&) override { throw std::logic_error("tone"); }
    bool finalizeStep(const liveFeed&) override { throw std::logic_error("tone"); }
    decoderOpenResult readHeader(filePtr file, const uniString::utf8&, metadata& tags) override {
        tags.clear();
        char mode[32] = "";
        decoderOpenResult r;
        if (std::fscanf(file.get(), "%d %d %lf %31s", &m_value, &m_blocks, &r.seconds, mode) < 3)
            throw std::runtime_error("toneDecoder bad header");
        m_mode = mode;
        r.length = m_blocks;
        return r;
    }

private:
    pcmSink* m_sink = nullptr;
    int m_value = 0;
    int m_blocks = 0;
    int m_done = 0;
    std::string m_mode;
};

// Whether the test factory has a decoder for "wav" (the capture's type).
std::atomic<bool> s_wavAvailable{true};

decoderFactory testFactory() {
    return decoderFactory({{"tonetest", [] { return std::unique_ptr<abstractDecoder>(new toneDecoder); }},
                           {"mp3", [] { return std::unique_ptr<abstractDecoder>(new decmp3); }},
                           {"wav", [] {
                                return s_wavAvailable ? std::unique_ptr<abstractDecoder>(new decwav)
                                                      : std::unique_ptr<abstractDecoder>();
                            }}});
}

// The master playlist as the decode thread sees it: the paths in order,
// looping. A reload switches to the paths set by afterReload, when there are
// any (the files came back).
class loopingTracks final : public trackSource {
public:
    explicit loopingTracks(std::vector<std::string> paths) : m_paths(std::move(paths)) {}
    uniString::utf8 nextTrack() override {
        if (m_paths.empty()) return uniString::utf8();
        m_last = m_paths[m_next++ % m_paths.size()];
        return uniString::utf8(m_last);
    }
    uniString::utf8 upcomingTitlesXml() override { return uniString::utf8("<extension>" + m_last + "</extension>"); }
    void reload() override {
        ++m_reloads;
        if (m_afterReload.empty()) return;
        m_paths = m_afterReload;
        m_next = 0;
    }
    // An empty playlist read again finds the files that have appeared meanwhile.
    void rereadEmpty() override {
        ++m_rereads;
        std::lock_guard<std::mutex> guard(m_appearedLock);
        if (!m_paths.empty() || m_appeared.empty()) return;
        m_paths = m_appeared;
        m_next = 0;
    }
    // Any thread: files that the next reading of an empty playlist finds.
    void appear(std::vector<std::string> paths) {
        std::lock_guard<std::mutex> guard(m_appearedLock);
        m_appeared = std::move(paths);
    }

    // Before the thread starts.
    void afterReload(std::vector<std::string> paths) { m_afterReload = std::move(paths); }
    std::atomic<int> m_reloads{0};
    std::atomic<int> m_rereads{0};

private:
    std::mutex m_appearedLock;
    std::vector<std::string> m_appeared;
    std::vector<std::string> m_paths;
    std::vector<std::string> m_afterReload;
    size_t m_next = 0;
    std::string m_last;
};

// Keeps what the decode thread told the output.
class recordingTitles final : public titleSink {
public:
    void putMetadata(const trackInfo& info, const activeSource& source, bool addLatency) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_put.push_back({info.m_title.toStdString(), source, addLatency});
        m_extensions.push_back(info.m_extensionXml.toStdString());
    }
    void replaySourceMetadata(const activeSource& source, bool, bool) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_replayed.push_back(source);
    }
    void setTimedContent(bool timed) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_timed.push_back(timed);
    }

    struct title {
        std::string text;
        activeSource source;
        bool addLatency;
    };
    std::vector<title> put() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_put;
    }
    std::vector<std::string> extensions() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_extensions;
    }
    std::vector<activeSource> replayed() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_replayed;
    }
    bool timedWas(bool value) {
        std::lock_guard<std::mutex> guard(m_lock);
        for (bool t : m_timed)
            if (t == value) return true;
        return false;
    }

private:
    std::mutex m_lock;
    std::vector<title> m_put;
    std::vector<std::string> m_extensions;
    std::vector<activeSource> m_replayed;
    std::vector<bool> m_timed;
};

// A reader of the distribution buffer, emptied by a thread of the test that
// keeps every sample it takes.
class sampleSink final : public encoderBase {
public:
    explicit sampleSink(decodedDataBuffer& buffer) : encoderBase(false, kRate, 1), m_buffer(buffer) {
        m_buffer.registerEncoder(this, kRate, 1);
        m_thread = std::thread([this] { run(); });
    }
    ~sampleSink() override {
        m_stop = true;
        m_thread.join();
        m_buffer.unregisterEncoder(this);
    }
    void setup() override {}
    void noop() override {}
    unsigned demand_process(const int16_t*, unsigned, uint8_t*, unsigned) override { return 0; }

    std::vector<int16_t> samples() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_samples;
    }
    // The sample count of each delivery, in order (the reader is taken whole each time).
    std::vector<size_t> deliveries() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_deliveries;
    }

private:
    void run() {
        while (!m_stop) {
            const uint32_t n = m_buffer.encoderDataAvailable(this);
            if (n) {
                const int16_t* p = m_buffer.encoderDataPtr(this);
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_samples.insert(m_samples.end(), p, p + n / 2);
                    m_deliveries.push_back(n / 2);
                }
                m_buffer.encoderDataConsumed(this, n);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
    }

    decodedDataBuffer& m_buffer;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<int16_t> m_samples;
    std::vector<size_t> m_deliveries;
    std::thread m_thread;
};

// The output as runs of equal samples; a cross-fade shows as many short runs
// of values between two tones.
struct run {
    int value;
    size_t length;
};
std::vector<run> runsOf(const std::vector<int16_t>& samples) {
    std::vector<run> runs;
    for (int16_t s : samples) {
        if (runs.empty() || runs.back().value != s)
            runs.push_back({s, 1});
        else
            ++runs.back().length;
    }
    return runs;
}

// The tones of the plateaus (runs of at least a block), in order.
std::vector<int> plateaus(const std::vector<int16_t>& samples) {
    std::vector<int> out;
    for (const run& r : runsOf(samples))
        if (r.length >= static_cast<size_t>(kBlockFrames) && r.value != 0 && (out.empty() || out.back() != r.value))
            out.push_back(r.value);
    return out;
}

// Samples strictly between the two tones: the mixed part of a fade from a to b.
size_t mixedSamples(const std::vector<int16_t>& samples, int a, int b) {
    const int lo = std::min(a, b), hi = std::max(a, b);
    size_t n = 0;
    for (int16_t s : samples)
        if (s > lo && s < hi) ++n;
    return n;
}

// A DJ manager as the decode thread sees it: on the air with a login and a
// stream type when the test says so; counts the decode steps' brackets.
class fakeDJ final : public liveInput {
public:
    bool onAir(std::string& name) override {
        std::string type;
        return stream(name, type);
    }
    bool stream(std::string& name, std::string& type) override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_onAir) return false;
        name = "night";
        type = m_type;
        return true;
    }
    void beginDecoding() override { ++m_begun; }
    void endDecoding() noexcept override { ++m_ended; }

    void goOnAir(const std::string& type) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_type = type;
        m_onAir = true;
    }
    // byItself: the DJ ended its stream (else it was told to stop).
    void leave(bool byItself = false) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_onAir = false;
        m_finished = byItself;
    }
    // A session that sent its audio and ended before the decode thread looked.
    void cameAndWent(const std::string& type) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_type = type;
        m_finished = true;
    }
    bool finishedSessionWaiting() override {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_finished;
    }
    bool takeFinishedSession(std::string& name, std::string& type) override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_finished) return false;
        m_finished = false;
        name = "night";
        type = m_type;
        return true;
    }

    std::atomic<int> m_begun{0};
    std::atomic<int> m_ended{0};

private:
    std::mutex m_lock;
    bool m_onAir = false;
    bool m_finished = false;
    std::string m_type;
};

// One run's parts, made for each build and dropped in reverse.
struct runParts {
    explicit runParts(std::vector<std::string> paths) : tracks(std::move(paths)) {}
    decoderFactory decoders = testFactory();
    loopingTracks tracks;
    std::atomic<bool> captureActive{false};
    fakeDJ dj;
    sourceSelector sources{captureActive, &dj, nullptr};
    recordingTitles titles;
    startGate start;
    decodedDataBuffer buffer;
    dspChains chains{buffer};
    std::atomic<int> nextTrack{0};
    circularBuffer djRing{audioFifoBytes};
    circularBuffer relayRing{4096};
    circularBuffer captureRing{audioFifoBytes};
    decodeLinks links{decoders, tracks, sources, titles, start, chains, buffer, nextTrack, djRing, relayRing, captureRing};
};

class DecodeThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_temp.reset(new testFiles::tempDir());
        m_dir = m_temp->path();
        setStopFlag(false);
        s_wavAvailable = true;
        m_log.clear();
    }

    void TearDown() override {
        stopDecoding();
        if (HasFailure())
            for (const std::string& line : m_log.lines()) std::fprintf(stderr, "  log: %s\n", line.c_str());
        m_sink.reset();
        m_run.reset();
        g_config.reset();
        setStopFlag(false);
        m_temp.reset();
    }

    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    // A tone file; returns its path.
    std::string tone(const std::string& name, int value, int blocks, double seconds, const std::string& mode = "") {
        std::ofstream(path(name)) << value << " " << blocks << " " << seconds << " " << mode << "\n";
        return path(name);
    }

    // A file that the playlist lists but that is gone by the time it plays.
    std::string vanishing(const std::string& name) {
        m_vanishing.push_back(tone(name, 1, 1, 1));
        return m_vanishing.back();
    }

    // Loads the options and builds the run's parts with the given playlist.
    void build(const std::vector<std::string>& lines, const std::string& options = "", bool crossfade = true) {
        std::ofstream conf(path("test.conf"));
        conf << "shuffle=0\nxfade=1\nxfadethreshold=10\ncapturesamplerate=8000\ncapturechannels=1\n" << options;
        conf.close();
        ASSERT_TRUE(g_config.load(path("test.conf")));

        m_run.reset(new runParts(lines));
        m_run->buffer.setCrossfadeEnabled(crossfade);
        m_run->chains.addGainStages();
        m_sink.reset(new sampleSink(m_run->buffer));
        for (const std::string& gone : m_vanishing) std::remove(gone.c_str());
        m_vanishing.clear();
    }

    void startDecoding(bool headStart = true, std::int64_t failurePauseMs = decode::kFailurePauseMs) {
        if (headStart) m_run->start.open();
        m_decode.reset(new Tthread<decode>(m_run->links, failurePauseMs));
        m_decode->start();
    }

    void stopDecoding() {
        if (!m_decode) return;
        setStopFlag(true);
        m_decode->join();
        m_decode.reset();
    }

    // Waits (generously) until the condition holds.
    static bool waitFor(const std::function<bool()>& condition, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }

    bool waitForPlateaus(size_t count) {
        return waitFor([&] { return plateaus(m_sink->samples()).size() >= count; });
    }

    size_t countLines(const std::string& prefix) { return m_log.countStartingWith(prefix); }

    // Puts four seconds of live PCM (tone 7000) into the capture ring and the
    // sound card on the air until that tone reaches the encoder.
    void goLive() {
        std::vector<int16_t> live(4 * kRate, 7000);
        m_run->captureRing.write(reinterpret_cast<const uint8_t*>(live.data()), static_cast<unsigned>(live.size() * 2));
        m_run->captureActive = true;
        ASSERT_TRUE(waitFor([&] {
            const std::vector<int> p = plateaus(m_sink->samples());
            return !p.empty() && p.back() == 7000;
        }));
    }

    std::unique_ptr<testFiles::tempDir> m_temp;
    std::string m_dir;
    std::vector<std::string> m_vanishing;
    testLog::capture m_log;
    std::unique_ptr<runParts> m_run;
    std::unique_ptr<sampleSink> m_sink;
    std::unique_ptr<Tthread<decode>> m_decode;
};

TEST_F(DecodeThreadTest, PlaysThePlaylistInOrderAndAnnouncesEachFile) {
    build({tone("a.tonetest", 1000, 30, 12), tone("b.tonetest", 2000, 30, 3.5), tone("c.tonetest", 3000, 30, 12)});
    startDecoding();
    // The third tone is held in the cross-fade delay line until more follows.
    ASSERT_TRUE(waitForPlateaus(4));
    stopDecoding();

    const std::vector<int> order = plateaus(m_sink->samples());
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ((std::vector<int>{1000, 2000, 3000, 1000}), std::vector<int>(order.begin(), order.begin() + 4));
    EXPECT_TRUE(m_log.contains("I [DECODE] Giving replay gain calculator a head start"));
    EXPECT_TRUE(m_log.contains("I [DECODE] Begin decoding"));
    EXPECT_TRUE(m_log.contains("I [DECODE] Next file is " + path("a.tonetest")));
    EXPECT_TRUE(m_log.contains("I [DECODE] a.tonetest::30::12"));
    EXPECT_TRUE(m_log.contains("I [DECODE] b.tonetest::30::3.5"));
    EXPECT_TRUE(m_log.contains("I [DECODE] Exiting decoder thread"));
    // Each file's title goes to the title sink as the playlist's, with the
    // upcoming titles that the track source gave for it.
    const std::vector<recordingTitles::title> titles = m_run->titles.put();
    ASSERT_GE(titles.size(), 4u);
    const char* names[] = {"a.tonetest", "b.tonetest", "c.tonetest", "a.tonetest"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(path(names[i]), titles[i].text);
        EXPECT_EQ(activeSource::playlist(), titles[i].source);
        EXPECT_EQ("<extension>" + path(names[i]) + "</extension>", m_run->titles.extensions()[i]);
    }
}

// A track's steps reach the encoders gathered into blocks of a fifth of a second (four
// 50 ms steps here); a block never spans two tracks, and a track's last steps, whether it
// ends, breaks or is skipped, still play before anything else.
TEST_F(DecodeThreadTest, StepsReachTheEncodersInBlocksOfAFifthOfASecondWithinATrack) {
    const size_t block = 4 * kBlockFrames;
    build({tone("a.tonetest", 1000, 10, 12), tone("broken.tonetest", 2000, 6, 12, "throwhalfway"),
           tone("c.tonetest", 3000, 5, 12), tone("d.tonetest", 4000, 100000, 12)},
          "", false);
    startDecoding();
    ASSERT_TRUE(waitForPlateaus(4));
    stopDecoding();

    // What each track gave, in delivery order: a 10, the broken one 3 before its fault, c 5.
    const std::vector<size_t> expected = {block, block, 2 * kBlockFrames, 3 * kBlockFrames, block, kBlockFrames};
    const std::vector<size_t> got = m_sink->deliveries();
    ASSERT_GT(got.size(), expected.size());
    EXPECT_EQ(expected, std::vector<size_t>(got.begin(), got.begin() + expected.size()));
    const std::vector<int16_t> samples = m_sink->samples();
    size_t at = 0;
    for (size_t i = 0; i < expected.size(); ++i, at += got[i - 1])
        for (size_t k = 1; k < got[i]; ++k) ASSERT_EQ(samples[at], samples[at + k]) << "delivery " << i;
    EXPECT_EQ((std::vector<int>{1000, 2000, 3000, 4000}), plateaus(samples));
    EXPECT_TRUE(m_log.contains("E [DECODE] toneDecoder broken frame"));
}

// Which track changes mix: both files must last at least xfadethreshold, and
// the distribution buffer must have cross-fading on.
TEST_F(DecodeThreadTest, CrossFadesOnlyBetweenTracksLongerThanTheThreshold) {
    struct transition {
        double firstSeconds;
        double secondSeconds;
        bool crossfadeOn;
        bool mixes;
    };
    static const transition cases[] = {
        {12, 12, true, true},    // both long
        {10, 10, true, true},    // exactly at the threshold
        {12, 5, true, false},    // the new file is short
        {5, 12, true, false},    // the previous file is short
        {12, 12, false, false},  // cross-fading off in the buffer
    };
    for (const transition& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstSeconds) + " -> " + std::to_string(c.secondSeconds) +
                     (c.crossfadeOn ? " on" : " off"));
        TearDown();
        SetUp();
        // Enough audio for the one-second fade to finish inside the second track.
        build({tone("a.tonetest", 4000, 40, c.firstSeconds), tone("b.tonetest", 8000, 40, c.secondSeconds),
               tone("c.tonetest", 12000, 40, 1)},
              "", c.crossfadeOn);
        startDecoding();
        ASSERT_TRUE(waitFor([&] {
            const std::vector<int> p = plateaus(m_sink->samples());
            return p.size() >= 3 && p[2] == 12000;
        }));
        stopDecoding();
        const size_t mixed = mixedSamples(m_sink->samples(), 4000, 8000);
        if (c.mixes)
            EXPECT_GT(mixed, static_cast<size_t>(kRate / 2)) << "a one-second fade mixes most of its samples";
        else
            EXPECT_EQ(mixed, 0u);
    }
}

TEST_F(DecodeThreadTest, SkipsFilesThatFailAndPlaysTheNextGoodOne) {
    build({vanishing("missing.tonetest"), tone("x.unknowntype", 1, 1, 1), tone("bad.tonetest", 5, 5, 5, "throwopen"),
           tone("empty.tonetest", 6, 0, 5), tone("broken.tonetest", 7, 5, 5, "throwstep"),
           tone("good.tonetest", 9000, 100000, 5)},
          "", false);
    startDecoding();
    ASSERT_TRUE(waitFor([&] { return !plateaus(m_sink->samples()).empty(); }));
    stopDecoding();

    EXPECT_EQ(9000, plateaus(m_sink->samples()).front());
    EXPECT_EQ(1u, countLines("E [DECODE] Error opening " + path("missing.tonetest") + ", skipped"));
    EXPECT_EQ(1u, countLines("E [DECODE] Error. No decoder for " + path("x.unknowntype") + ", skipped"));
    EXPECT_EQ(1u, countLines("E [DECODE] toneDecoder damaged file " + path("bad.tonetest")));
    EXPECT_EQ(1u, countLines("E [DECODE] No audio decoded from " + path("empty.tonetest") + ", skipped"));
    EXPECT_EQ(1u, countLines("E [DECODE] toneDecoder broken frame"));
    EXPECT_EQ(0u, countLines("E [DECODE] Too many"));
}

// A hundred failed tracks in a row, whether the files cannot be opened or open
// and give no audio, do not stop the program: one error line, a pause, then
// the playlist is reloaded and plays what it now holds. One good track in
// between starts the count again.
TEST_F(DecodeThreadTest, AHundredFailedTracksInARowPauseAndReloadThePlaylist) {
    struct sequence {
        const char* name;
        int failuresBeforeGood;  // -1: no good file until the reload
        bool silent;             // the failures open but give no audio
        bool reloads;
    };
    static const sequence cases[] = {
        {"unreadable, none good", -1, false, true},
        {"silent, none good", -1, true, true},
        {"99 unreadable then good", 99, false, false},
    };
    for (const sequence& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::vector<std::string> lines;
        const int failures = c.failuresBeforeGood < 0 ? 1 : c.failuresBeforeGood;
        for (int i = 0; i < failures; ++i)
            lines.push_back(c.silent ? tone("s" + std::to_string(i) + ".tonetest", 5, 0, 5)
                                     : vanishing("gone" + std::to_string(i) + ".tonetest"));
        if (c.failuresBeforeGood >= 0) lines.push_back(tone("good.tonetest", 9000, 10, 5));
        build(lines, "", false);
        m_run->tracks.afterReload({tone("back.tonetest", 6000, 10, 5)});
        startDecoding(true, 200);
        ASSERT_TRUE(waitFor([&] { return !plateaus(m_sink->samples()).empty(); }));
        EXPECT_FALSE(stopFlag());
        stopDecoding();
        const int played = plateaus(m_sink->samples()).front();
        if (c.reloads) {
            EXPECT_EQ(6000, played);
            EXPECT_EQ(1, m_run->tracks.m_reloads.load());
            EXPECT_EQ(1u, countLines("E [DECODE] Too many consecutive file errors, bailing out."));
            EXPECT_EQ(99u + 1u, countLines(c.silent ? "E [DECODE] No audio decoded from" : "E [DECODE] Error opening"));
        } else {
            EXPECT_EQ(9000, played);
            EXPECT_EQ(0, m_run->tracks.m_reloads.load());
            EXPECT_EQ(0u, countLines("E [DECODE] Too many"));
        }
    }
}

// The pause after a run of failures is a wait the stop flag ends: a stop
// during it ends the thread without reloading.
TEST_F(DecodeThreadTest, AStopEndsThePauseAfterFailures) {
    build({vanishing("gone.tonetest")}, "", false);
    startDecoding();  // the full pause
    ASSERT_TRUE(waitFor([&] { return countLines("E [DECODE] Too many consecutive file errors, bailing out.") == 1; }));
    const auto stopped = std::chrono::steady_clock::now();
    stopDecoding();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(decode::kFailurePauseMs / 2000))
        << "the stop must not wait out the pause";
    EXPECT_EQ(0, m_run->tracks.m_reloads.load());
    EXPECT_TRUE(m_log.contains("I [DECODE] Exiting decoder thread"));
}

// A track's title reaches the servers only once the track has given audio: a
// file that opens but yields nothing, or fails at its first step, is skipped
// without a title.
TEST_F(DecodeThreadTest, TitlesGoOutOnlyForTracksThatGiveAudio) {
    build({tone("a.tonetest", 1000, 4, 5), tone("zero.tonetest", 6, 0, 5), tone("broken.tonetest", 7, 5, 5, "throwstep"),
           tone("b.tonetest", 2000, 100000, 5)},
          "", false);
    startDecoding();
    ASSERT_TRUE(waitFor([&] {
        const std::vector<int> p = plateaus(m_sink->samples());
        return p.size() >= 2 && p[1] == 2000;
    }));
    stopDecoding();
    EXPECT_EQ(1u, countLines("E [DECODE] No audio decoded from " + path("zero.tonetest") + ", skipped"));
    const std::vector<recordingTitles::title> titles = m_run->titles.put();
    ASSERT_EQ(2u, titles.size());
    EXPECT_EQ(path("a.tonetest"), titles[0].text);
    EXPECT_EQ(path("b.tonetest"), titles[1].text);
    EXPECT_EQ("<extension>" + path("b.tonetest") + "</extension>", m_run->titles.extensions()[1]);
}

TEST_F(DecodeThreadTest, NextTrackEndsThePlayingTrackAndIsCleared) {
    // A long first track: without the skip the test would time out.
    build({tone("long.tonetest", 1000, 100000, 5000), tone("next.tonetest", 2000, 20, 5)}, "", false);
    startDecoding();
    ASSERT_TRUE(waitFor([&] { return !plateaus(m_sink->samples()).empty(); }));
    m_run->nextTrack = 1;
    ASSERT_TRUE(waitFor([&] {
        const std::vector<int> p = plateaus(m_sink->samples());
        return p.size() >= 2 && p[1] == 2000;
    }));
    EXPECT_EQ(0, m_run->nextTrack.load());
    stopDecoding();
}

// The skipped file's full duration, not the part played, decides the next fade.
TEST_F(DecodeThreadTest, SkippedTrackStillCountsItsFullDurationForTheNextFade) {
    build({tone("long.tonetest", 4000, 100000, 5000), tone("next.tonetest", 8000, 60, 12)});
    startDecoding();
    ASSERT_TRUE(waitFor([&] { return m_sink->samples().size() > static_cast<size_t>(2 * kRate); }));
    m_run->nextTrack = 1;
    ASSERT_TRUE(waitFor([&] {
        const std::vector<int> p = plateaus(m_sink->samples());
        return p.size() >= 2 && p[1] == 8000;
    }));
    stopDecoding();
    EXPECT_GT(mixedSamples(m_sink->samples(), 4000, 8000), static_cast<size_t>(kRate / 2));
}

// Without a clock to keep, an empty playlist is read again every two seconds; it says once
// that it is empty, and a stop while it is empty is no failure.
TEST_F(DecodeThreadTest, AnEmptyPlaylistIsReadAgainAndSaysSoOnce) {
    build({}, "", false);
    startDecoding();
    ASSERT_TRUE(waitFor([&] { return m_run->tracks.m_rereads.load() >= 2; }));
    stopDecoding();
    EXPECT_EQ(1u, countLines("W [DECODE] Playlist is empty"));
    EXPECT_EQ(0u, countLines("E [DECODE]"));
    EXPECT_TRUE(m_sink->samples().empty());
}

// Nothing waits for the head start for ever: a stop during start-up ends the
// thread before anything is decoded.
TEST_F(DecodeThreadTest, StopBeforeTheHeadStartEndsTheThread) {
    build({tone("a.tonetest", 1000, 20, 5)}, "", false);
    startDecoding(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopDecoding();
    EXPECT_TRUE(m_log.contains("I [DECODE] Giving replay gain calculator a head start"));
    EXPECT_FALSE(m_log.contains("I [DECODE] Begin decoding"));
    EXPECT_TRUE(m_log.contains("I [DECODE] Exiting decoder thread"));
    EXPECT_TRUE(m_sink->samples().empty());
}

// The sound card pre-empts the playlist: the track stays open, the capture
// plays, and the playlist resumes the same track afterwards with a cross-fade.
TEST_F(DecodeThreadTest, CapturePreemptsThePlaylistWhichResumesTheSameTrack) {
    build({tone("long.tonetest", 1000, 100000, 5000), tone("next.tonetest", 2000, 40, 5)});
    startDecoding();
    ASSERT_TRUE(waitFor([&] { return m_sink->samples().size() > static_cast<size_t>(2 * kRate); }));
    goLive();
    m_run->captureActive = false;
    ASSERT_TRUE(waitFor([&] {
        const std::vector<int> p = plateaus(m_sink->samples());
        return p.size() >= 3 && p[p.size() - 2] == 7000 && p.back() == 1000;
    }));
    stopDecoding();
    EXPECT_EQ(1u, countLines("I [DECODE] Next file is " + path("long.tonetest")));
    EXPECT_EQ(0u, countLines("I [DECODE] Next file is " + path("next.tonetest")));
    EXPECT_TRUE(m_run->titles.timedWas(true));
    EXPECT_TRUE(m_run->titles.timedWas(false));
    // Into the live audio and back out of it, each with a fade.
    const std::vector<int16_t> samples = m_sink->samples();
    EXPECT_GT(mixedSamples(samples, 1000, 7000), static_cast<size_t>(kRate));
}

// A next-track request made while the sound card is on the air waits for the
// playlist: the interrupted track then ends at once and the next file plays.
TEST_F(DecodeThreadTest, NextTrackDuringCaptureWaitsForThePlaylist) {
    build({tone("long.tonetest", 1000, 100000, 5000), tone("next.tonetest", 2000, 100000, 5)});
    startDecoding();
    ASSERT_TRUE(waitFor([&] { return m_sink->samples().size() > static_cast<size_t>(2 * kRate); }));
    goLive();
    m_run->nextTrack = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, m_run->nextTrack.load());
    m_run->captureActive = false;
    ASSERT_TRUE(waitFor([&] {
        const std::vector<int> p = plateaus(m_sink->samples());
        return !p.empty() && p.back() == 2000;
    }));
    stopDecoding();
    EXPECT_EQ(0, m_run->nextTrack.load());
    const std::vector<int> p = plateaus(m_sink->samples());
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ((std::vector<int>{1000, 7000, 2000}), std::vector<int>(p.end() - 3, p.end()));
}

// A live step that cannot run (here: no decoder for the capture) waits before
// the next pass tries again, instead of failing and logging in a spin.
TEST_F(DecodeThreadTest, FailingLiveStepIsRetriedAtAPace) {
    build({tone("long.tonetest", 1000, 100000, 5000)});
    startDecoding();
    ASSERT_TRUE(waitFor([&] { return !m_sink->samples().empty(); }));
    s_wavAvailable = false;
    m_run->captureActive = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    m_run->captureActive = false;
    s_wavAvailable = true;
    stopDecoding();
    const size_t failures = countLines("E [DECODE] No capture decoder for type wav");
    EXPECT_GE(failures, 1u);
    EXPECT_LE(failures, 4u) << "one try a second";
}

TEST(DecodePathFunctions, PathsAndSeparators) {
    struct pathCase {
        const char* text;
        const char* stripped;
    };
    static const pathCase paths[] = {
        {"/music/a/song.mp3", "song.mp3"}, {"song.mp3", "song.mp3"}, {"/music/", ""}, {"", ""}, {"/", ""},
    };
    for (const pathCase& c : paths)
        EXPECT_EQ(uniString::utf8(c.stripped), stripPath(uniString::utf8(c.text))) << c.text;

    struct separatorCase {
        const char* text;
        const char* separators;
        const char* after;
    };
    static const separatorCase separators[] = {
        {"a:b/c", ":/", "c"}, {"a:b", "/", "a:b"}, {"a:b:", ":", ""}, {"abc", "", "abc"},
    };
    for (const separatorCase& c : separators)
        EXPECT_EQ(uniString::utf8(c.after), afterLastOf(uniString::utf8(c.text), uniString::utf8(c.separators)))
            << c.text;
}

TEST(DecodePathFunctions, InterruptibleSleepEndsAtTheStopFlag) {
    setStopFlag(false);
    const auto start = std::chrono::steady_clock::now();
    interruptibleSleep(0);
    interruptibleSleep(-3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));

    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        setStopFlag(true);
    });
    interruptibleSleep(30);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    setStopFlag(false);
}

} // namespace

namespace {

// A DJ on the air pre-empts the playlist through the selector: its remembered
// title is replayed, timed content goes on, and each step is bracketed for the
// DJ manager. A stream type without a decoder, or one whose decoder refuses a
// DJ, fails the step (logged, at a pace); the playlist resumes once the DJ leaves.
TEST_F(DecodeThreadTest, ADJOnTheAirTakesTheOutputThroughTheSelector) {
    build({tone("long.tonetest", 1000, 100000, 5000)});
    startDecoding();
    ASSERT_TRUE(waitFor([&] { return m_sink->samples().size() > static_cast<size_t>(kRate); }));
    m_run->dj.goOnAir("nodecoder");
    ASSERT_TRUE(waitFor([&] { return countLines("E [DECODE] No DJ decoder for type nodecoder") >= 1; }));
    m_run->dj.goOnAir("wav");
    ASSERT_TRUE(waitFor([&] { return countLines("E [DECODE] WAV decoder cannot be used for a DJ source") >= 1; }));
    const std::vector<activeSource> replayed = m_run->titles.replayed();
    ASSERT_FALSE(replayed.empty());
    EXPECT_EQ(activeSource::dj(uniString::utf8("night")), replayed.front());
    EXPECT_TRUE(m_run->titles.timedWas(true));
    const size_t before = m_sink->samples().size();
    m_run->dj.leave();
    ASSERT_TRUE(waitFor([&] { return m_sink->samples().size() > before + kRate; }));
    stopDecoding();
    EXPECT_EQ(m_run->dj.m_begun.load(), m_run->dj.m_ended.load());
    EXPECT_GE(m_run->dj.m_begun.load(), 2);
    EXPECT_EQ(1u, countLines("I [DECODE] Next file is " + path("long.tonetest")));
    EXPECT_EQ(activeSource::playlist(), m_run->titles.replayed().back());
}

} // namespace

namespace {

// Samples of a sine in a stretch: neither silence nor the playlist's tone of 1000.
size_t tonalSamples(const std::vector<int16_t>& samples, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to && i < samples.size(); ++i)
        if (samples[i] != 0 && samples[i] != 1000) ++n;
    return n;
}

// A DJ's MP3 stream goes from the DJ ring through the MP3 decoder and the DJ
// chain to the encoders; when the DJ leaves, the playlist track resumes.
TEST_F(DecodeThreadTest, ADJsStreamIsDecodedFromItsRing) {
    build({tone("long.tonetest", 1000, 100000, 5000)}, "", false);
    startDecoding();
    ASSERT_TRUE(waitFor([&] { return m_sink->samples().size() > static_cast<size_t>(kRate); }));
    const std::vector<uint8_t> mp3 = mp3Stream::encodeTone(440.0, 44100, 2, 2.0, 128000);
    ASSERT_EQ(mp3.size(), m_run->djRing.write(mp3.data(), static_cast<unsigned>(mp3.size())));
    const size_t before = m_sink->samples().size();
    m_run->dj.goOnAir("mp3");
    // More than a second of the DJ's sine (neither silence nor the playlist's
    // tone) arrives at the encoder's 8 kHz. The silence that covers a slow
    // decoder on a busy machine adds samples too, so count the sine itself.
    std::vector<int16_t> during;
    const auto tonal = [&] {
        during = m_sink->samples();
        return tonalSamples(during, before, during.size());
    };
    ASSERT_TRUE(waitFor([&] { return tonal() > static_cast<size_t>(kRate); })) << tonal() << " samples of the sine";
    m_run->dj.leave();
    ASSERT_TRUE(waitFor([&] {
        const std::vector<int> p = plateaus(m_sink->samples());
        return m_sink->samples().size() > during.size() && !p.empty() && p.back() == 1000;
    }));
    stopDecoding();
    EXPECT_EQ(0u, countLines("E [DECODE]"));
    EXPECT_EQ(m_run->dj.m_begun.load(), m_run->dj.m_ended.load());
    EXPECT_EQ(activeSource::dj(uniString::utf8("night")), m_run->titles.replayed().front());
}

} // namespace

namespace {

// A live source on the air with nothing to give keeps the road at the pace of the clock with
// silence, through its own chain, whichever way it has nothing: a DJ whose stream has no
// type yet, a DJ whose ring stays empty, a capture without input. Once it gives audio again
// that is heard at once; each way logs the quiet spell once and its end once.
TEST_F(DecodeThreadTest, ALiveSourceWithoutAudioIsFilledWithSilenceAtThePaceOfTheClock) {
    struct silentCase {
        const char* name;
        std::function<void(runParts&)> goOnAir;
        std::function<void(runParts&)> comeBack;  // null: the source ends while still quiet
        const char* label;
    };
    static const std::vector<silentCase> cases = {
        {"DJ without a stream type", [](runParts& r) { r.dj.goOnAir(""); }, nullptr, "DJ stream"},
        {"DJ with an empty ring", [](runParts& r) { r.dj.goOnAir("mp3"); },
         [](runParts& r) {
             const std::vector<uint8_t> mp3 = mp3Stream::encodeTone(440.0, 44100, 2, 2.0, 128000);
             r.djRing.write(mp3.data(), static_cast<unsigned>(mp3.size()));
         },
         "DJ stream"},
        {"capture without input", [](runParts& r) { r.captureActive = true; },
         [](runParts& r) {
             std::vector<int16_t> live(2 * kRate);
             for (size_t i = 0; i < live.size(); ++i) live[i] = static_cast<int16_t>(i % 2 ? 3000 : -3000);
             r.captureRing.write(reinterpret_cast<const uint8_t*>(live.data()), static_cast<unsigned>(live.size() * 2));
         },
         "Capture"},
    };
    for (const silentCase& c : cases) {
        SCOPED_TRACE(c.name);
        build({tone("long.tonetest", 1000, 100000, 5000)}, "", false);
        m_run->buffer.setRealTimePacing(true);
        startDecoding();
        ASSERT_TRUE(waitFor([&] { return m_sink->samples().size() > static_cast<size_t>(kRate); }));
        c.goOnAir(*m_run);
        const std::string quiet = std::string("W [DECODE] ") + c.label + " has no audio, sending silence";
        ASSERT_TRUE(waitFor([&] { return countLines(quiet) == 1; }, 10));
        // Two seconds of the clock bring two seconds of audio, less a block or two.
        const size_t before = m_sink->samples().size();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const size_t during = m_sink->samples().size() - before;
        EXPECT_GT(during, static_cast<size_t>(2 * kRate * 85 / 100));
        EXPECT_LT(during, static_cast<size_t>(2 * kRate * 115 / 100));
        EXPECT_EQ(0u, tonalSamples(m_sink->samples(), before, before + during));
        if (c.comeBack) {
            const size_t back = m_sink->samples().size();
            c.comeBack(*m_run);
            ASSERT_TRUE(waitFor([&] { return tonalSamples(m_sink->samples(), back, SIZE_MAX) > kRate / 2; }, 10));
            EXPECT_LT(m_sink->samples().size() - back, static_cast<size_t>(2 * kRate))
                << "the source is heard within the road's lead";
            ASSERT_TRUE(waitFor([&] {
                return countLines(std::string("I [DECODE] ") + c.label + " is back, ") == 1;
            }, 10));
        }
        m_run->dj.leave();
        m_run->captureActive = false;
        ASSERT_TRUE(waitFor([&] {
            const std::vector<int> p = plateaus(m_sink->samples());
            return !p.empty() && p.back() == 1000;
        }));
        stopDecoding();
        EXPECT_EQ(1u, countLines(quiet));
        EXPECT_EQ(c.comeBack ? 0u : 1u, countLines(std::string("I [DECODE] ") + c.label + " ended, "));
        EXPECT_EQ(0u, countLines("E [DECODE]"));
        m_sink.reset();
        m_run.reset();
        m_log.clear();
        setStopFlag(false);
    }
}

// A live source whose step keeps failing (here: no decoder for the capture) is retried at a
// pace, and the clock keeps getting silence meanwhile: no server sees the station pause.
TEST_F(DecodeThreadTest, AFailingLiveSourceStillGivesSilenceAtThePaceOfTheClock) {
    build({tone("long.tonetest", 1000, 100000, 5000)}, "", false);
    m_run->buffer.setRealTimePacing(true);
    startDecoding();
    ASSERT_TRUE(waitFor([&] { return m_sink->samples().size() > static_cast<size_t>(kRate); }));
    s_wavAvailable = false;
    m_run->captureActive = true;
    ASSERT_TRUE(waitFor([&] { return countLines("E [DECODE] No capture decoder for type wav") >= 1; }, 10));
    const size_t before = m_sink->samples().size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const size_t during = m_sink->samples().size() - before;
    m_run->captureActive = false;
    ASSERT_TRUE(waitFor([&] { return countLines("I [DECODE] Capture ended, ") == 1; }, 10));
    s_wavAvailable = true;
    stopDecoding();
    // The tries belong to one quiet spell.
    EXPECT_EQ(1u, countLines("W [DECODE] Capture has no audio, sending silence"));
    EXPECT_GT(during, static_cast<size_t>(3 * kRate * 85 / 100));
    EXPECT_LT(during, static_cast<size_t>(3 * kRate * 115 / 100));
    EXPECT_EQ(0u, tonalSamples(m_sink->samples(), before, before + during));
    EXPECT_LE(countLines("E [DECODE] No capture decoder for type wav"), 5u) << "one try a second";
}

// A DJ told to stop (a kick, a ban, the end of its event) ends clean: the ring is emptied and
// what the decoder still held of the stream is dropped, so the playlist is back at once and
// none of the session reaches the next.
TEST_F(DecodeThreadTest, ADJsAudioEndsWithItsSession) {
    build({tone("long.tonetest", 1000, 100000, 5000)}, "", false);
    m_run->buffer.setRealTimePacing(true);
    startDecoding();
    ASSERT_TRUE(waitFor([&] { return m_sink->samples().size() > static_cast<size_t>(kRate); }));
    // Eight seconds: far more than the road's lead, so most of it is still waiting at the end.
    const std::vector<uint8_t> mp3 = mp3Stream::encodeTone(440.0, 44100, 2, 8.0, 128000);
    ASSERT_EQ(mp3.size(), m_run->djRing.write(mp3.data(), static_cast<unsigned>(mp3.size())));
    const size_t before = m_sink->samples().size();
    m_run->dj.goOnAir("mp3");
    ASSERT_TRUE(waitFor([&] { return tonalSamples(m_sink->samples(), before, SIZE_MAX) > kRate; }));
    const size_t atLeave = m_sink->samples().size();
    m_run->dj.leave();
    ASSERT_TRUE(waitFor([&] { return m_run->djRing.fill() == 0 && m_run->dj.m_ended == m_run->dj.m_begun; }));
    ASSERT_TRUE(waitFor([&] { return m_sink->samples().size() > atLeave + 2 * kRate; }));
    stopDecoding();
    // At most the decoder's last block (one call of the MP3 kit gives up to 0.74 s), where
    // playing out what it held would be some six seconds.
    EXPECT_LT(tonalSamples(m_sink->samples(), atLeave, SIZE_MAX), static_cast<size_t>(kRate))
        << "the stream plays on after its end";
}

// A DJ that ends its stream by itself is heard to the end of what it sent, the ring and the
// decoder's input, up to a few seconds; then the playlist follows and the ring is empty.
TEST_F(DecodeThreadTest, ADJThatEndsByItselfIsHeardToTheEndOfWhatItSent) {
    static const struct {
        const char* name;
        double seconds;        // sent into the ring
        bool onAirFirst;       // it had the air before it ended (else it came and went unseen)
        double least, most;    // seconds of its audio heard after it ended
    } cases[] = {
        // Eight seconds sent far ahead: the play-out's bound (5 s) is heard, the rest dropped.
        {"a DJ that sent ahead", 8.0, true, 4.5, 6.5},
        // Three seconds sent, then gone before the decode thread looked: all of it.
        {"a DJ that sent 3 s and left at once", 3.0, false, 2.7, 3.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_sink.reset();  // the last case's parts, in the order TearDown drops them
        m_run.reset();
        setStopFlag(false);
        build({tone("long.tonetest", 1000, 100000, 5000)}, "", false);
        m_run->buffer.setRealTimePacing(true);
        startDecoding();
        ASSERT_TRUE(waitFor([&] { return m_sink->samples().size() > static_cast<size_t>(kRate); }));
        const std::vector<uint8_t> mp3 = mp3Stream::encodeTone(440.0, 44100, 2, c.seconds, 128000);
        ASSERT_EQ(mp3.size(), m_run->djRing.write(mp3.data(), static_cast<unsigned>(mp3.size())));
        size_t atLeave = m_sink->samples().size();
        if (c.onAirFirst) {
            m_run->dj.goOnAir("mp3");
            ASSERT_TRUE(waitFor([&] { return tonalSamples(m_sink->samples(), atLeave, SIZE_MAX) > kRate; }));
            atLeave = m_sink->samples().size();
            m_run->dj.leave(true);
        } else {
            m_run->dj.cameAndWent("mp3");
        }
        // Played out, then the playlist again for a second.
        ASSERT_TRUE(waitFor([&] {
            const std::vector<int16_t> got = m_sink->samples();
            return got.size() > atLeave + kRate && std::count(got.end() - kRate, got.end(), 1000) == kRate;
        }));
        stopDecoding();
        const double heard = static_cast<double>(tonalSamples(m_sink->samples(), atLeave, SIZE_MAX)) / kRate;
        EXPECT_GE(heard, c.least);
        EXPECT_LE(heard, c.most);
        EXPECT_EQ(0u, m_run->djRing.fill());
    }
}

} // namespace


// While the playlist gives nothing the road runs on silence at the pace of the clock, so the
// servers never see the station go quiet; files that appear are played from the next reading
// of the playlist, and the log says once that it is empty and once that it plays again.
TEST_F(DecodeThreadTest, AnEmptyPlaylistGivesSilenceAtThePaceOfTheClockUntilFilesAppear) {
    build({}, "", false);
    m_run->buffer.setRealTimePacing(true);
    startDecoding();
    ASSERT_TRUE(waitFor([&] { return countLines("W [DECODE] Playlist is empty") == 1; }, 10));
    // Past the second the road runs ahead at the start.
    ASSERT_TRUE(waitFor([&] { return m_sink->samples().size() > static_cast<size_t>(2 * kRate); }, 10));
    // Three seconds of the clock bring three seconds of audio, give or take the road's lead
    // and the reader's lag: a fill that ran free would bring many more, none far fewer. The
    // clock's seconds are those that really passed: a loaded machine may oversleep.
    const auto start = std::chrono::steady_clock::now();
    const size_t before = m_sink->samples().size();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const size_t during = m_sink->samples().size() - before;
    const double passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(static_cast<double>(during), (passed - 0.5) * kRate) << passed << " s passed";
    EXPECT_LT(static_cast<double>(during), (passed + 0.5) * kRate) << passed << " s passed";
    EXPECT_EQ(0u, tonalSamples(m_sink->samples(), 0, SIZE_MAX));

    const int rereads = m_run->tracks.m_rereads.load();
    m_run->tracks.appear({tone("new.tonetest", 3000, 100000, 5000)});
    ASSERT_TRUE(waitFor([&] {
        const std::vector<int> p = plateaus(m_sink->samples());
        return !p.empty() && p.back() == 3000;
    }, 20));
    EXPECT_LE(m_run->tracks.m_rereads.load(), rereads + 2) << "heard within a retry or two";
    ASSERT_TRUE(waitFor([&] { return countLines("I [DECODE] Playlist is back, ") == 1; }, 10));
    stopDecoding();
    EXPECT_EQ(1u, countLines("W [DECODE] Playlist is empty"));
    EXPECT_EQ(1u, countLines("W [DECODE] Playlist has no audio, sending silence"));
    EXPECT_EQ(0u, countLines("E [DECODE]"));
}