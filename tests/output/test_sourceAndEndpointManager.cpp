// The source-and-endpoint manager: send times from each endpoint's own
// buffered audio, which source's titles go out, and the
// endpoints that start creates from the configuration.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/decodedDataBuffer.h"
#include "audio/sharedFlags.h"
#include "common/logCapture.h"
#include "output/metadataSink.h"
#include "output/sourceAndEndpointManagerImpl.h"
#include "output/vantorMetadata.h"
#include "outputTestSupport.h"
#include "support/socketTestUtil.h"

using namespace outtest;

namespace {

// An encoder that only has a ring and a bit rate.
class ringOnlyEncoder : public abstractEncoder {
public:
    // Fills the ring with the given number of zero bytes. Their content does not matter, since the
    // send times depend on how much is buffered and on the bit rate.
    explicit ringOnlyEncoder(int bitRate, unsigned buffered = 0) : m_ring(262144), m_bitRate(bitRate)
    {
        std::vector<std::uint8_t> bytes(buffered, 0);
        m_ring.write(bytes.data(), buffered);
    }
    void start() override {}
    void join() override {}
    encoderOutputBuffer* outputBuffer() override { return &m_ring; }
    int bitRate() override { return m_bitRate; }

    encoderOutputBuffer m_ring;
    int m_bitRate;
};

// A sink that keeps what it is handed.
class recordingSink : public metadataSink {
public:
    // The default of 28,000 bytes equals what vantorMetadata reports, so the delays in the tests
    // are those of a real version-1 title sender.
    explicit recordingSink(int bytes = 28000, double fudge = 0.0) : m_latency(bytes, fudge) {}
    void putTrackInfo(const trackInfo& info) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_received.push_back(info);
    }
    // Goes through putTrackInfo, so a title is recorded alike whichever way it comes in.
    void putTitle(const uniString::utf8& title, const metadata& tags, time_t sendTime) override
    {
        putTrackInfo(trackInfo(title, tags, sendTime));
    }
    trackInfo lastTaken() override { return trackInfo(); }
    latencyInfo latency() override { return m_latency; }
    // Nothing is held in the sink itself. This is kept apart from latency(), whose bytes stand for
    // the server's buffer.
    latencyInfo bufferLatency() override { return latencyInfo(0, 0.0); }
    void titlesToLiveAudio() override { ++m_liveAudioCalls; }

    // Returns a copy made under the lock, so the caller can walk through it while more titles
    // arrive.
    std::vector<trackInfo> received()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_received;
    }
    std::vector<std::string> titles()
    {
        std::vector<std::string> out;
        for (const trackInfo& t : received()) out.push_back(t.m_title.toStdString());
        return out;
    }

    int liveAudioCalls() const { return m_liveAudioCalls.load(); }

    latencyInfo m_latency;

private:
    std::mutex m_lock;
    std::vector<trackInfo> m_received;
    std::atomic<int> m_liveAudioCalls{0};
};

// A part of the test's own, on no thread: the record uses it, the test keeps it.
template <typename Part>
class borrowed final : public endpointThread<Part> {
public:
    // Holds a reference, so the part must outlive each use of the record. Deleting the record
    // deletes this wrapper and leaves the part alone.
    explicit borrowed(Part& part) : m_part(part) {}
    Part& part() noexcept override { return m_part; }
    void join() noexcept override {}

private:
    Part& m_part;
};

// Reads the system clock, the time scale in which the tests compare m_sendTimeMs.
std::int64_t epochMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Everything but the title stays at its default; the manager works out the send time.
trackInfo titled(const std::string& title)
{
    trackInfo t;
    t.m_title = uniString::utf8(title);
    return t;
}

class manager : public stallManagerFixture {
protected:
    void SetUp() override
    {
        stallManagerFixture::SetUp();
        // The capture flag is a global that decides who owns the output. Cleared, the playlist
        // owns it, which most tests here take as their start.
        g_captureActive = false;
        g_decodedDataBuffer = new decodedDataBuffer;
        // Without this the crossfade seconds would be left out of the send times.
        g_decodedDataBuffer->setCrossfadeEnabled(true);
    }
    void TearDown() override
    {
        m.stop();  // deletes the encoders it was given; the sinks and broadcasters are the test's
        setStopFlag(true);
        // For the tests that start the global manager; by now the stop flag is set, so its threads
        // can end. The buffer is deleted after both managers have given up their encoders.
        g_sourceAndEndpointManager.stop();
        g_captureActive = false;
        delete g_decodedDataBuffer;
        g_decodedDataBuffer = nullptr;
        stallManagerFixture::TearDown();
    }
    // An endpoint of the test's own: the manager owns the encoder, not the sink.
    void addEndpoint(int bitRate, unsigned buffered, recordingSink& sink) { addEndpoint(m, bitRate, buffered, sink); }
    // Puts a finished record straight into the list, without start(), so no configuration, thread
    // or server is involved. The static form serves tests that make a manager of their own.
    static void addEndpoint(sourceAndEndpointManager::impl& to, int bitRate, unsigned buffered, recordingSink& sink)
    {
        endpointRecord r;
        r.m_encoder.reset(new ringOnlyEncoder(bitRate, buffered));
        // The wrapper belongs to the record, the sink behind it to the test, which can still read
        // it after the record is gone.
        r.m_title.reset(new borrowed<metadataSink>(sink));
        to.m_endpoints.push_back(std::move(r));
    }

    // Separate from g_sourceAndEndpointManager: tests that need the inner state work on this one,
    // those about start() use the global one.
    sourceAndEndpointManager::impl m;
};

// A port on 127.0.0.1 where nothing listens.
int closedPort()
{
    int port = 0;
    // Binding makes the kernel pick a free port. The socket never listens and is closed at once,
    // so a connect to that port is refused.
    const int s = socketTest::bindLoopback(port);
    if (s >= 0) close(s);
    return port;
}

} // namespace

TEST(sendTimeOffsetMs, bufferedAudioCrossfadeAndFudgeAddUpToTheMillisecond)
{
    // The offset is (buffered + sinkBytes) / (bitRate / 8) seconds plus crossfade plus fudge, in
    // milliseconds. The full ring, for example: (262,144 + 28,000) / 1,000 = 290.144 s, and 2 s of
    // crossfade make 292,144 ms. A negative fudge factor brings the title forward.
    static const struct {
        unsigned buffered;
        int sinkBytes, bitRate;
        unsigned crossfade;
        double fudge;
        std::int64_t expected;
    } cases[] = {
        {48000, 28000, 128000, 1, 0.0, 5750},  // 76,000 / 16,000 = 4.75, + 1
        {48000, 28000, 128000, 0, 0.0, 4750},
        {48000, 28000, 128000, 1, 0.25, 6000},
        {48000, 28000, 128000, 0, -1.0, 3750},
        {0, 28000, 64000, 0, 0.0, 3500},
        {0, 28000, 32000, 0, 0.0, 7000},        // the same sink bytes last longer at 32k
        {0, 0, 96000, 0, 0.0, 0},
        {262144, 28000, 8000, 2, 0.0, 292144},  // a full ring at the lowest bit rate
        {100, 0, 7, 0, 0.0, 100000},            // below 8 bit/s the divisor stays 1
        {12000, 0, 96001, 0, 0.0, 1000},        // the divisor is a whole number of bytes
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, sendTimeOffsetMs(c.buffered, c.sinkBytes, c.bitRate, c.crossfade, c.fudge))
            << c.buffered << " " << c.bitRate << " " << c.fudge;
}

TEST(vantorMetadataLatency, countsTwentyEightThousandBytesAndTheFudgeOption)
{
    // The option has to be loaded before the object is asked for its latency.
    loadOptions("vantormetadatafudgefactor=1.5");
    vantorMetadata v("127.0.0.1", 8000, "pw");
    EXPECT_EQ(metadataSink::latencyInfo(28000, 1.5), v.latency());
    EXPECT_EQ(metadataSink::latencyInfo(0, 0.0), v.bufferLatency());
    // A plain TEST has no fixture to clean up after it, so the configuration is put back here.
    g_config.reset();
}

TEST_F(manager, theSendTimeFollowsTheBufferedAudioOfEachEndpoint)
{
    // The 4750 ms of audio are in every case. The crossfade, 1 s unless xfade says otherwise,
    // counts only when crossfading is enabled and the caller asks for latency: xfade=3 gives 4750
    // + 3000 = 7750.
    static const struct {
        const char* options;
        bool crossfadeEnabled, addLatency;
        std::int64_t expectedMs;
    } cases[] = {
        {"", true, true, 5750},  // the example: 48,000 buffered, 28,000 for the sink, xfade 1
        {"", true, false, 4750},
        {"", false, true, 4750},
        {"xfade=3", true, true, 7750},
        {"vantormetadatafudgefactor=0.25", true, true, 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // Without options the configuration is reset, or the values of the case before would still
        // hold.
        if (*c.options)
            loadOptions(c.options);
        else
            g_config.reset();
        g_decodedDataBuffer->setCrossfadeEnabled(c.crossfadeEnabled);
        // A new manager for each case, so no remembered title or endpoint is carried over.
        sourceAndEndpointManager::impl one;
        vantorMetadata v1("127.0.0.1", 8000, "pw");  // only asked for its latency
        // Takes bytes and fudge factor from the real title sender, so an option loaded above
        // reaches the sink.
        recordingSink sink(v1.latency().first, v1.latency().second);
        addEndpoint(one, 128000, 48000, sink);
        // The manager reads the clock somewhere between these two readings, so the send time must
        // lie between both shifted by the delay. That keeps the check exact without a tolerance.
        const std::int64_t before = epochMilliseconds();
        one.putMetadata(titled("song"), activeSource::playlist(), c.addLatency);
        const std::int64_t after = epochMilliseconds();
        ASSERT_EQ(1u, sink.received().size());
        const std::int64_t t = sink.received()[0].m_sendTimeMs;
        EXPECT_GE(t, before + c.expectedMs);
        EXPECT_LE(t, after + c.expectedMs);
        one.stop();
    }
}

TEST_F(manager, eachEndpointIsTimedByItsOwnRingAlone)
{
    recordingSink first, second, third;
    // 132,000 bytes in the ring and 28,000 for the sink make 160,000, which at 16,000 bytes a
    // second is 10 s. The second has its 28,000 alone, and the third plays the same bytes at 4,000
    // a second.
    addEndpoint(128000, 160000 - 28000, first);  // 10 s ahead
    addEndpoint(128000, 0, second);              // 1.75 s ahead
    addEndpoint(32000, 0, third);                // the same sink bytes: 7 s at 32k
    // Two titles in a row: the second must get the same delays as the first, so no delay is
    // carried from one title or endpoint to the next.
    static const char* const titles[] = {"a", "b"};
    for (const char* title : titles) {
        SCOPED_TRACE(title);
        const std::int64_t before = epochMilliseconds();
        m.putMetadata(titled(title), activeSource::playlist(), false);
        const std::int64_t after = epochMilliseconds();
        static const struct {
            recordingSink* sink;
            std::int64_t delayMs;
        } expected[] = {{&first, 10000}, {&second, 1750}, {&third, 7000}};
        for (const auto& e : expected) {
            const trackInfo t = e.sink->received().back();
            EXPECT_GE(t.m_sendTimeMs, before + e.delayMs);
            EXPECT_LE(t.m_sendTimeMs, after + e.delayMs);
            // The whole seconds round up: never earlier than the milliseconds.
            EXPECT_EQ((t.m_sendTimeMs + 999) / 1000, t.m_sendTime);
        }
    }
}

TEST_F(manager, aReplayForOneBroadcasterReachesOnlyItsEndpoint)
{
    recordingSink first, second;
    testBroadcaster stream1, stream2;
    addEndpoint(128000, 0, first);
    addEndpoint(128000, 0, second);
    // A replay for one broadcaster finds its endpoint by the address of the stream, so the records
    // need one here.
    m.m_endpoints[0].m_stream.reset(new borrowed<baseBroadcaster>(stream1));
    m.m_endpoints[1].m_stream.reset(new borrowed<baseBroadcaster>(stream2));
    m.putMetadata(titled("a"), activeSource::playlist(), false);
    // The playlist is already the current source, so the replay has to be forced (third argument)
    // to send anything.
    m.replaySourceMetadata(activeSource::playlist(), false, true, &stream2);
    EXPECT_EQ(std::vector<std::string>{"a"}, first.titles());
    EXPECT_EQ((std::vector<std::string>{"a", "a"}), second.titles());
}

// Each title carries the audio it waits for in its endpoint's ring and sink
// (not the server's buffer), and a login moves only its own endpoint's titles.
TEST_F(manager, titlesKnowTheAudioQueuedBeforeThemAndALoginMovesOnlyItsOwn)
{
    recordingSink first(28000), second(28000);
    testBroadcaster stream1, stream2;
    // At 128,000 bit/s, 32,000 bytes last 2 s; at 96,000 bit/s, 6,000 bytes last 0.5 s.
    addEndpoint(128000, 32000, first);  // 2 s in the ring
    addEndpoint(96000, 6000, second);   // 0.5 s
    m.m_endpoints[0].m_stream.reset(new borrowed<baseBroadcaster>(stream1));
    m.m_endpoints[1].m_stream.reset(new borrowed<baseBroadcaster>(stream2));
    m.putMetadata(titled("a"), activeSource::playlist(), true);
    ASSERT_EQ(1u, first.received().size());
    ASSERT_EQ(1u, second.received().size());
    // The sink's 28,000 bytes would add 1750 ms if they counted. They do not, because
    // bufferLatency() and not latency() goes into this value.
    EXPECT_EQ(2000, first.received()[0].m_queuedAudioMs);
    EXPECT_EQ(500, second.received()[0].m_queuedAudioMs);

    m.titlesToLiveAudio(stream2);
    EXPECT_EQ(0, first.liveAudioCalls());
    EXPECT_EQ(1, second.liveAudioCalls());
    // A broadcaster that belongs to no endpoint moves no titles at all.
    testBroadcaster stranger;
    m.titlesToLiveAudio(stranger);
    EXPECT_EQ(0, first.liveAudioCalls());
    EXPECT_EQ(1, second.liveAudioCalls());
}

// A relay's title comes after the audio still in the relay's ring: every
// endpoint's send time carries it; a later replay starts from the live audio.
TEST_F(manager, aSourcesAudioAheadOfTheTitleDelaysItAtEveryEndpoint)
{
    // Sinks of 0 bytes leave just the ring and the source's audio in the sum.
    recordingSink first(0), second(0);
    addEndpoint(128000, 16000, first);  // 1 s in its ring
    addEndpoint(128000, 0, second);
    trackInfo info = titled("relayed");
    info.m_sourceAheadMs = 2500;
    const std::int64_t before = epochMilliseconds();
    m.putMetadata(info, activeSource::playlist(), false);
    ASSERT_EQ(1u, first.received().size());
    ASSERT_EQ(1u, second.received().size());
    // 1000 ms from its own ring plus 2500 ms from the source. The tolerance covers the time
    // between reading the clock and the manager's own reading.
    EXPECT_NEAR(static_cast<double>(before + 3500), static_cast<double>(first.received()[0].sendTimeMs()), 100.0);
    EXPECT_NEAR(static_cast<double>(before + 2500), static_cast<double>(second.received()[0].sendTimeMs()), 100.0);
    // Only the endpoint's own ring is thrown away at its login, not the source's audio.
    EXPECT_EQ(1000, first.received()[0].m_queuedAudioMs);

    // The second endpoint has an empty ring, so without the source's 2500 ms the replayed title is
    // due at once.
    m.replaySourceMetadata(activeSource::playlist(), false, true);
    ASSERT_EQ(2u, second.received().size());
    EXPECT_NEAR(static_cast<double>(before), static_cast<double>(second.received()[1].sendTimeMs()), 100.0);
}

TEST_F(manager, anEndpointWithATitleSenderAndNoEncoderLeavesTheOthersTheirOwnDelay)
{
    recordingSink first, titlesOnly, last;
    // The sink's 28,000 bytes are taken off the ring so that both together make 48,000, exactly 3
    // s.
    addEndpoint(128000, 16000 * 3 - 28000, first);  // 3 s ahead
    // No encoder means no ring and no bit rate to compute with. The record stands between two
    // complete ones, so a delay carried over from the first or taken from the last would show.
    endpointRecord middle;
    middle.m_title.reset(new borrowed<metadataSink>(titlesOnly));
    m.m_endpoints.push_back(std::move(middle));
    addEndpoint(128000, 16000 * 10 - 28000, last);  // 10 s ahead

    const std::int64_t before = epochMilliseconds();
    m.putMetadata(titled("a"), activeSource::playlist(), false);
    const std::int64_t after = epochMilliseconds();
    ASSERT_EQ(1u, first.received().size());
    ASSERT_EQ(1u, titlesOnly.received().size());
    ASSERT_EQ(1u, last.received().size());
    const std::int64_t t1 = first.received()[0].m_sendTimeMs;
    EXPECT_GE(t1, before + 3000);
    EXPECT_LE(t1, after + 3000);
    // No audio of its own waits, and no other endpoint holds it back.
    EXPECT_LE(titlesOnly.received()[0].m_sendTimeMs, after + 1000);
    const std::int64_t t3 = last.received()[0].m_sendTimeMs;
    EXPECT_GE(t3, before + 10000);
    EXPECT_LE(t3, after + 10000);
}

namespace {

// What the parts of the endpoints saw of a stop, in order.
class journal {
public:
    void add(const std::string& event) { m_events.push_back(event); }
    // The position of the event; the number of events when it is missing.
    std::size_t at(const std::string& event) const
    {
        // A missing event sorts behind all others, so it can wrongly pass as the later one of a
        // pair. The test therefore checks that each event occurred once before it relies on the
        // order.
        return static_cast<std::size_t>(std::find(m_events.begin(), m_events.end(), event) - m_events.begin());
    }
    std::size_t count(const std::string& event) const
    {
        return static_cast<std::size_t>(std::count(m_events.begin(), m_events.end(), event));
    }
    const std::vector<std::string>& events() const { return m_events; }

private:
    std::vector<std::string> m_events;
};

// Like borrowed, but it writes down when the record joins and deletes it. The part itself still
// belongs to the test.
template <typename Part>
class journaledPart final : public endpointThread<Part> {
public:
    journaledPart(Part& part, journal& j, const std::string& name) : m_part(part), m_journal(j), m_name(name) {}
    // Notes the moment the record lets go of its thread object, which is what the order of
    // deletion is about.
    ~journaledPart() override { m_journal.add("delete " + m_name); }
    Part& part() noexcept override { return m_part; }
    void join() noexcept override { m_journal.add("join " + m_name); }

private:
    Part& m_part;
    journal& m_journal;
    std::string m_name;
};

class journaledEncoder final : public ringOnlyEncoder {
public:
    journaledEncoder(journal& j, const std::string& name) : ringOnlyEncoder(96000), m_journal(j), m_name(name) {}
    ~journaledEncoder() override { m_journal.add("delete " + m_name); }
    void join() override { m_journal.add("join " + m_name); }

private:
    journal& m_journal;
    std::string m_name;
};

} // namespace

TEST_F(manager, stopJoinsEveryTitleAndStreamThreadBeforeAnyEncoder)
{
    // The journal is local to the test, while m outlives it. The records write to it as they are
    // deleted, so m.stop() below must empty the list before the test returns.
    journal j;
    recordingSink sink1, sink3;
    testBroadcaster stream1, stream4;
    // Four kinds of record: complete, settings only, a title sender alone, and an encoder with a
    // stream but no title sender. stop() must cope with each missing part.
    m.m_endpoints.resize(4);
    endpointRecord& full = m.m_endpoints[0];
    full.m_config.reset(new endpointConfig);
    full.m_encoder.reset(new journaledEncoder(j, "encoder 1"));
    full.m_title.reset(new journaledPart<metadataSink>(sink1, j, "title 1"));
    full.m_stream.reset(new journaledPart<baseBroadcaster>(stream1, j, "stream 1"));
    m.m_endpoints[1].m_config.reset(new endpointConfig);  // a skipped endpoint: settings only
    m.m_endpoints[2].m_title.reset(new journaledPart<metadataSink>(sink3, j, "title 3"));
    m.m_endpoints[3].m_encoder.reset(new journaledEncoder(j, "encoder 4"));
    m.m_endpoints[3].m_stream.reset(new journaledPart<baseBroadcaster>(stream4, j, "stream 4"));

    m.stop();
    EXPECT_TRUE(m.m_endpoints.empty());
    EXPECT_EQ(0u, m.broadcasterCount());
    static const char* const threads[] = {"title 1", "stream 1", "title 3", "stream 4"};
    static const char* const encoders[] = {"encoder 1", "encoder 4"};
    for (const char* e : encoders) {
        SCOPED_TRACE(e);
        EXPECT_EQ(1u, j.count(std::string("join ") + e));
        EXPECT_EQ(1u, j.count(std::string("delete ") + e));
        for (const char* t : threads) {
            SCOPED_TRACE(t);
            EXPECT_EQ(1u, j.count(std::string("join ") + t));
            EXPECT_EQ(1u, j.count(std::string("delete ") + t));
            // This holds across endpoints too: the last thread is joined before the first encoder,
            // not just before its own.
            EXPECT_LT(j.at(std::string("join ") + t), j.at(std::string("join ") + e));
        }
    }
    // Each endpoint's threads go before the encoder whose ring they read.
    EXPECT_LT(j.at("delete title 1"), j.at("delete encoder 1"));
    EXPECT_LT(j.at("delete stream 1"), j.at("delete encoder 1"));
    EXPECT_LT(j.at("delete stream 4"), j.at("delete encoder 4"));
    // Six parts, each joined once and deleted once; nothing else was written down.
    EXPECT_EQ(12u, j.events().size());
}

TEST_F(manager, aLaterTitleThatComputesAnEarlierTimeKeepsItsOwn)
{
    recordingSink sink;
    // Ring and sink together hold 160,000 bytes, so the first title is due in 10 s.
    addEndpoint(128000, 16000 * 10 - 28000, sink);  // 10 s
    m.putMetadata(titled("x"), activeSource::playlist(), false);
    // The ring was emptied (a reconnect): the next title is heard much sooner
    // and replaces the waiting one in the sink instead of queuing behind it.
    m.m_endpoints[0].m_encoder->outputBuffer()->clear();
    const std::int64_t before = epochMilliseconds();
    m.putMetadata(titled("y"), activeSource::playlist(), false);
    ASSERT_EQ(2u, sink.received().size());
    EXPECT_LT(sink.received()[1].m_sendTimeMs, sink.received()[0].m_sendTimeMs);
    // Only the sink's 28,000 bytes are left, 1.75 s at this bit rate; the further second is a
    // margin for a slow machine.
    EXPECT_LE(sink.received()[1].m_sendTimeMs, before + 1750 + 1000);
}

TEST_F(manager, onlyTheSourceThatOwnsTheOutputIsHeard)
{
    recordingSink sink;
    addEndpoint(96000, 0, sink);
    // With no capture and nobody on the air, the playlist owns the output even before it has sent
    // a title.
    EXPECT_EQ(activeSource::playlist(), m.getActiveSource());

    m.putMetadata(titled("capture title"), activeSource::capture(), true);
    EXPECT_TRUE(sink.received().empty());  // only remembered
    // A title that is only remembered must not change the current source, or the later replay
    // would be taken for a repeat.
    EXPECT_EQ(activeSource(), m.m_currentSource);
    EXPECT_EQ(1u, m.m_sourceMetadata.count(activeSource::capture()));

    m.putMetadata(titled("playlist title"), activeSource::playlist(), true);
    EXPECT_EQ(std::vector<std::string>{"playlist title"}, sink.titles());
    EXPECT_EQ(activeSource::playlist(), m.m_currentSource);

    // The sound card takes the output: its remembered title goes out.
    g_captureActive = true;
    EXPECT_EQ(activeSource::capture(), m.getActiveSource());
    // Not forced, and sent nevertheless, because the current source is still the playlist. Sending
    // it makes the capture the current source.
    m.replaySourceMetadata(activeSource::capture(), true, false);
    EXPECT_EQ((std::vector<std::string>{"playlist title", "capture title"}), sink.titles());
    EXPECT_EQ(activeSource::capture(), m.m_currentSource);

    // Once more for the current source only when forced, with a fresh time.
    m.replaySourceMetadata(activeSource::capture(), false, false);
    EXPECT_EQ(2u, sink.received().size());
    // The title was remembered earlier, but its send time must be worked out anew: an old one
    // would already have passed.
    const std::int64_t replayed = epochMilliseconds();
    m.replaySourceMetadata(activeSource::capture(), false, true);
    ASSERT_EQ(3u, sink.received().size());
    EXPECT_EQ("capture title", sink.titles()[2]);
    EXPECT_GE(sink.received()[2].m_sendTimeMs, replayed);

    // A source without a remembered title, or a forgotten one, sends nothing.
    m.replaySourceMetadata(activeSource::relay(), false, true);
    m.forgetSourceMetadata(activeSource::capture());
    m.replaySourceMetadata(activeSource::capture(), false, true);
    EXPECT_EQ(3u, sink.received().size());

    // A newer title of a source replaces its remembered one.
    g_captureActive = false;
    m.putMetadata(titled("playlist two"), activeSource::playlist(), false);
    // Putting the title made the playlist current again. Clearing that lets the replay below count
    // as a change of source, so it need not be forced.
    m.m_currentSource = activeSource();
    m.replaySourceMetadata(activeSource::playlist(), false, false);
    EXPECT_EQ("playlist two", sink.titles().back());
}

TEST_F(manager, whileStoppingNoSourceOwnsTheOutputAndNothingGoesOut)
{
    recordingSink sink;
    addEndpoint(96000, 0, sink);
    // Capture would own the output now, were it not for the stop flag, which takes precedence.
    g_captureActive = true;
    setStopFlag(true);
    EXPECT_EQ(activeSource(), m.getActiveSource());
    EXPECT_EQ(activeSource::NONE, m.getActiveSource().m_kind);
    // Tried for the capture and the playlist alike: neither may reach the sink or become the
    // current source.
    m.putMetadata(titled("late"), activeSource::capture(), true);
    m.putMetadata(titled("late"), activeSource::playlist(), true);
    EXPECT_TRUE(sink.received().empty());
    EXPECT_EQ(activeSource(), m.m_currentSource);
}

// The manager asks the selector the main body hands it, the same one the
// decode thread asks: a DJ on the air there owns the output here too.
TEST_F(manager, theSelectorItIsGivenDecidesWhichTitlesGoOut)
{
    // A DJ who is on the air whenever asked. The decoding calls do nothing, since only the choice
    // of the source is under test.
    struct onAirDJ final : liveInput {
        bool onAir(std::string& name) override
        {
            name = "night";
            return true;
        }
        bool stream(std::string& name, std::string& type) override
        {
            type = "mp3";
            return onAir(name);
        }
        void beginDecoding() override {}
        void endDecoding() noexcept override {}
    } dj;
    recordingSink sink;
    addEndpoint(96000, 0, sink);
    const sourceSelector selector(g_captureActive, &dj, nullptr);
    sourceAndEndpointManager& global = g_sourceAndEndpointManager;
    global.setSourceSelector(&selector);
    EXPECT_EQ(activeSource::dj(uniString::utf8("night")), global.getActiveSource());
    // The manager keeps a pointer to the selector, which is local to this test, so it is taken
    // back before the selector goes. Without one the playlist owns the output again.
    global.setSourceSelector(nullptr);
    EXPECT_EQ(activeSource::playlist(), global.getActiveSource());

    m.m_selector = &selector;
    // The DJ owns the output, so the playlist's title is held back and only the DJ's own gets
    // through.
    m.putMetadata(titled("playlist title"), activeSource::playlist(), false);
    m.putMetadata(titled("dj title"), activeSource::dj(uniString::utf8("night")), false);
    EXPECT_EQ(std::vector<std::string>{"dj title"}, sink.titles());
    // Back to the manager's own selector: m lives on into TearDown, when the local one no longer
    // exists.
    m.m_selector = &m.m_captureOnly;
}

// What the decode thread tells the output through its title sink reaches the stall manager.
TEST_F(manager, timedContentGoesToTheStallManager)
{
    testLog::capture log;
    // Called through the base class, the interface the decode thread knows, to show that the
    // manager passes it on.
    titleSink& titles = g_sourceAndEndpointManager;
    titles.setTimedContent(true);
    titles.setTimedContent(false);
    EXPECT_TRUE(log.contains("I [BROADCASTSTALLMANAGER] Timed content set to TRUE"));
    EXPECT_TRUE(log.contains("I [BROADCASTSTALLMANAGER] Timed content set to FALSE"));
}

TEST_F(manager, getBroadcasterChecksTheIndex)
{
    EXPECT_EQ(0u, m.broadcasterCount());
    testBroadcaster a, b;
    recordingSink sink;
    // An endpoint without a stream of its own between two that have one.
    m.m_endpoints.resize(3);
    m.m_endpoints[0].m_stream.reset(new borrowed<baseBroadcaster>(a));
    m.m_endpoints[1].m_title.reset(new borrowed<metadataSink>(sink));
    m.m_endpoints[2].m_stream.reset(new borrowed<baseBroadcaster>(b));
    EXPECT_EQ(2u, m.broadcasterCount());
    // The index counts endpoints that have a stream: index 1 is the third record, because the
    // second has none.
    EXPECT_EQ(&a, &m.getBroadcaster(0));
    EXPECT_EQ(&b, &m.getBroadcaster(1));
    // Index 2 would be a valid record but not a valid broadcaster. The text is checked too, hence
    // the try block.
    try {
        m.getBroadcaster(2);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("broadcaster index 2 out of range", e.what());
    }
    // Drops the records while the broadcasters they borrow still exist.
    m.m_endpoints.clear();
}

TEST_F(manager, endpointBroadcasterKeepsThePositionsOfTheConfiguredList)
{
    testBroadcaster a, b;
    // A refused endpoint keeps its record, without a stream.
    m.m_endpoints.resize(3);
    m.m_endpoints[0].m_stream.reset(new borrowed<baseBroadcaster>(a));
    m.m_endpoints[2].m_stream.reset(new borrowed<baseBroadcaster>(b));
    // Here the index is the position in the configured list. A record without a stream and a
    // position past the end both give a null pointer, so the caller has to check the result.
    EXPECT_EQ(&a, m.endpointBroadcaster(0));
    EXPECT_EQ(nullptr, m.endpointBroadcaster(1));
    EXPECT_EQ(&b, m.endpointBroadcaster(2));
    EXPECT_EQ(nullptr, m.endpointBroadcaster(3));
    // Where getBroadcaster counts streams only.
    EXPECT_EQ(&b, &m.getBroadcaster(1));
    m.m_endpoints.clear();
}

TEST_F(manager, withoutEndpointsStartCreatesNothingAndTitlesAreOnlyRemembered)
{
    loadOptions("streamtitle=nothing configured");
    sourceAndEndpointManager& global = g_sourceAndEndpointManager;
    global.start();
    EXPECT_EQ(0u, global.broadcasterCount());
    // With no endpoint to send to, the call must simply return.
    global.putMetadata(titled("t"), activeSource::playlist(), true);
    EXPECT_EQ(activeSource::playlist(), global.getActiveSource());
    global.stop();
}

TEST_F(manager, startBuildsEachEndpointInOrderAndRefusesABadOne)
{
    // Two ways to be refused and one valid endpoint for comparison. A null error marks the valid
    // one; endpoint 1 is good in all three cases, so a refusal must cost just the second
    // broadcaster.
    static const struct {
        const char* second;  // the options of endpoint 2
        const char* error;
        unsigned broadcasters;
    } cases[] = {
        {"encoder_2=ogg",
         "[SOURCEANDENDPOINTMANAGER] Endpoint 2 (endpoint2) refused: encoder_2=ogg, not an encoder (mp3, mpeg or aacp)", 1},
        {"encoder_2=mp3\nbitrate_2=7999",
         "[SOURCEANDENDPOINTMANAGER] Endpoint 2 (endpoint2) refused: bitrate_2=7999, below 8000 bit/s", 1},
        {"encoder_2=mp3\nbitrate_2=64000", nullptr, 2},
    };
    // One less than the closed port, so that the stream's connect is refused and the broadcasters
    // run without a server.
    const int port = closedPort() - 1;  // the stream connects to port + 1
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        testLog::capture log;
        // The previous round ended by setting the flag; left set, it would stop the new threads at
        // once.
        setStopFlag(false);
        loadOptions("password_1=one\noutprotocol_1=1\nencoder_1=mp3\nbitrate_1=128000\nserverip_1=127.0.0.1\nserverport_1=" +
                    std::to_string(port) + "\npassword_2=two\noutprotocol_2=1\nserverip_2=127.0.0.1\nserverport_2=" +
                    std::to_string(port) + "\n" + c.second);
        g_sourceAndEndpointManager.start();
        if (c.error) {
            EXPECT_TRUE(log.contains(std::string("E ") + c.error));
        }
        // One refusal message for a bad endpoint, none for a good one. The log capture is new in
        // each round, so earlier messages do not count.
        EXPECT_EQ(c.error ? 1u : 0u, log.count(" refused: "));
        EXPECT_EQ(c.broadcasters, g_sourceAndEndpointManager.broadcasterCount());
        // A refused endpoint must not stay registered with the stall manager either.
        EXPECT_EQ(c.broadcasters, static_cast<unsigned>(g_broadcastStallManager->registeredCount()));
        EXPECT_EQ("Vantor 1.0", g_sourceAndEndpointManager.getBroadcaster(0).protocolName());
        // Waits, because the message may be logged after start() has returned.
        EXPECT_TRUE(log.waitFor("[SOURCEANDENDPOINTMANAGER] Encoder thread 1 starting", 10));
        EXPECT_TRUE(log.waitFor("[SOURCEANDENDPOINTMANAGER] Broadcast thread 1 starting", 10));
        EXPECT_EQ(c.broadcasters == 2, log.count("Broadcast thread 2 starting") == 1);
        // Refusing an endpoint must not bring down the rest of the program.
        EXPECT_FALSE(stopFlag());

        const double stopAt = steadySeconds();
        setStopFlag(true);
        g_sourceAndEndpointManager.stop();
        // The broadcasters have no server and are busy trying to connect; the flag has to cut that
        // short.
        EXPECT_LT(steadySeconds() - stopAt, 5.0);
        EXPECT_EQ(0u, g_sourceAndEndpointManager.broadcasterCount());
        EXPECT_EQ(0, g_broadcastStallManager->registeredCount());
    }
}

TEST_F(manager, versionTwoEndpointsGetOneBroadcasterThatIsAlsoTheirTitleSink)
{
    testLog::capture log;
    const int port = closedPort();
    // Protocols 3 and 2 use the same kind of broadcaster, protocol 1 another one between them.
    // Endpoint 2 gets port - 1 because its stream connects one port higher.
    loadOptions("password_1=one\nencoder_1=mp3\noutprotocol_1=3\nendpointname_1=hlx\nserverip_1=127.0.0.1\n"
                "serverport_1=" + std::to_string(port) +
                "\npassword_2=two\noutprotocol_2=1\nencoder_2=mp3\nbitrate_2=64000\nserverip_2=127.0.0.1\nserverport_2=" +
                std::to_string(port - 1) + "\npassword_3=three\noutprotocol_3=2\nencoder_3=mp3\nserverip_3=127.0.0.1\nserverport_3=" +
                std::to_string(port));
    g_sourceAndEndpointManager.start();
    ASSERT_EQ(3u, g_sourceAndEndpointManager.broadcasterCount());
    // Three registrations for three endpoints: a version-2 broadcaster also takes the titles, but
    // is registered once.
    EXPECT_EQ(3, g_broadcastStallManager->registeredCount());
    EXPECT_EQ("Vantor 2.0/2.1", g_sourceAndEndpointManager.getBroadcaster(0).protocolName());
    EXPECT_EQ("Vantor 1.0", g_sourceAndEndpointManager.getBroadcaster(1).protocolName());
    EXPECT_EQ("Vantor 2.0/2.1", g_sourceAndEndpointManager.getBroadcaster(2).protocolName());
    for (const char* n : {"1", "2", "3"}) {
        EXPECT_TRUE(log.waitFor(std::string("[SOURCEANDENDPOINTMANAGER] Encoder thread ") + n + " starting", 10));
        EXPECT_TRUE(log.waitFor(std::string("[SOURCEANDENDPOINTMANAGER] Broadcast thread ") + n + " starting", 10));
    }
    EXPECT_EQ(0u, log.count("not available yet"));
    // Both version-2 broadcasters try their server (nobody listens there).
    EXPECT_TRUE(waitFor([&] { return log.count("Error connecting to stream host [waiting 30s]") >= 2; }, 30));

    const double stopAt = steadySeconds();
    setStopFlag(true);
    g_sourceAndEndpointManager.stop();
    // The broadcasters have just announced a wait of 30 seconds, so ending within 5 shows that the
    // stop flag interrupts it.
    EXPECT_LT(steadySeconds() - stopAt, 5.0);
    EXPECT_EQ(0, g_broadcastStallManager->registeredCount());
}
