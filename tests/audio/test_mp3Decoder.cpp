// The MP3 decoder on streams our own encoder kit makes in-process: where decoding starts and
// what counts as audio behind ID3 tags, play time from the first frame header, files that are
// not MPEG audio failing as decode errors, and the DJ and relay feed steps from their rings
// through the gain chains into the distribution buffer, with the finalize steps draining.
#include "audio/mp3Decoder.h"

#include "audio/mpegAudioHeader.h"

#include "audio/decodedDataBuffer.h"
#include "audio/decoderFactory.h"
#include "audio/decoderTestSupport.h"
#include "audio/dspChains.h"
#include "audio/pcmTestSupport.h"
#include "common/logCapture.h"
#include "metadata/id3TagBuilder.h"
#include "metadata/metadata.h"
#include "platform/aacStreamMaker.h"
#include "platform/adtsHeader.h"
#include "platform/mp3DecoderKit.h"
#include "platform/mp3StreamMaker.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"
#include "support/uniString.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace decodertest;
using uniString::utf8;

namespace {

// 2 s of a 1 kHz tone at 44.1 kHz stereo, 128 kbit/s, made once for the program.
const bytes& tone()
{
    static const bytes s_tone = mp3Stream::encodeTone(1000.0, 44100, 2, 2.0, 128000);
    return s_tone;
}

// What the kit makes of the whole stream handed over at once.
std::vector<int16_t> kitDecode(const bytes& stream, uint32_t kind)
{
    mp3decInstance* kit = nullptr;
    EXPECT_EQ(MP3DEC_OK, mp3decOpen(&kit, kind, 0, 0));
    std::vector<int16_t> pcm;
    std::vector<int16_t> out(65536);
    size_t pos = 0;
    for (;;) {
        uint32_t space = 0, used = 0, written = 0;
        mp3decInputSpace(kit, &space);
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(space, stream.size() - pos));
        if (n) mp3decFill(kit, stream.data() + pos, n, &used);
        pos += used;
        if (pos == stream.size()) mp3decSetInputEof(kit);
        const mp3decStatus st = mp3decDecode(kit, out.data(), 131072, &written);
        pcm.insert(pcm.end(), out.begin(), out.begin() + written / 2);
        if (mp3decFailed(st) || (written == 0 && pos == stream.size())) break;
    }
    mp3decClose(kit);
    return pcm;
}

const std::vector<int16_t>& toneReference()
{
    static const std::vector<int16_t> s_pcm = kitDecode(tone(), MP3DEC_INPUT_FILE);
    return s_pcm;
}

typedef openedDecoder<decmp3> openedMp3;

class mp3DecoderFiles : public decoderFileTest<decmp3> {
protected:
    mp3DecoderFiles() : decoderFileTest("mp3") {}
    void SetUp() override
    {
        collected().clear();
        pcmtest::resetOptions();
    }
    void TearDown() override { pcmtest::resetOptions(); }
};

id3test::bytes v2Tag(const std::string& title, size_t totalBytes)
{
    id3test::tagSpec spec;
    spec.frames = id3test::textFrame(3, "TIT2", title);
    spec.padding = totalBytes - 10 - spec.frames.size();
    return id3test::tag(spec);
}

id3test::bytes v1Tag(const std::string& title) { return id3test::v1Tag(title, "artist", "album", "2001", "", 1); }

}  // namespace

TEST_F(mp3DecoderFiles, theTagsDecideWhereTheAudioIs)
{
    const bytes& audio = tone();
    struct entry {
        const char* name;
        bytes image;
        const char* title;  // null: no tags
    };
    const entry cases[] = {
        {"no tag", audio, nullptr},
        {"ID3v2 of 4,096 bytes", cat(v2Tag("two", 4096), audio), "two"},
        {"ID3v1 only", cat(audio, v1Tag("one")), "one"},
        {"ID3v2 and ID3v1", cat(cat(v2Tag("both", 4096), audio), v1Tag("one")), "both"},
    };
    for (const entry& c : cases) {
        SCOPED_TRACE(c.name);
        collected().clear();
        openedMp3 f;
        openImage(f, c.image);
        EXPECT_EQ(int64_t(audio.size()), f.result.length);
        EXPECT_DOUBLE_EQ(audio.size() * 8.0 / 128000.0, f.result.seconds);
        if (c.title) {
            EXPECT_EQ(c.title, m_tags.getText(metadata::TIT2()).toStdString());
        } else {
            EXPECT_TRUE(m_tags.empty());
        }
        decodeAll(*f.decoder);
        // Decoding starts after an ID3v2 tag and never takes the ID3v1 tag for audio.
        EXPECT_EQ(toneReference(), collectedSamples());
        for (const pcmBlock& b : collected()) {
            EXPECT_EQ(44100u, b.rate);
            EXPECT_EQ(2u, b.channels);
            EXPECT_LE(b.byteCount, 131072u);
        }
    }
}

TEST_F(mp3DecoderFiles, aTagLargerThanTheFileLeavesNoAudio)
{
    // A well-formed ID3v2 header whose size runs far past the end of the file.
    id3test::tagSpec spec;
    spec.frames = id3test::textFrame(3, "TIT2", "huge");
    spec.sizeOverride = 0x0FFFFFFF;
    const bytes image = cat(id3test::tag(spec), bytes(tone().begin(), tone().begin() + 2000));
    openedMp3 f;
    const std::string failure = errorText([&] {
        openImage(f, image);
        decodeAll(*f.decoder);
    });
    EXPECT_GE(f.result.length, 0);
    EXPECT_LE(f.result.length, int64_t(image.size()));
    // Whether the reader takes the tag (no audio left) or refuses it (the kit meets the tag and
    // skips past the end), nothing decodes and the track fails.
    EXPECT_EQ("Error calling mp3decDecode()", failure);
}

TEST_F(mp3DecoderFiles, aFileThatIsNotMpegAudioFailsAsADecodeError)
{
    std::string lines;
    for (int i = 0; i < 30000; ++i) lines += "line " + std::to_string(i) + "\n";
    const bytes wav = riff(cat(chunk("fmt ", fmtBody(1, 2, 44100, 16)), chunk("data", samplesToBytes(ramp(60000, 2)))));
    id3test::tagSpec onlyTag;
    onlyTag.frames = id3test::textFrame(3, "TIT2", "no audio");
    struct entry {
        const char* name;
        bytes image;
    };
    const entry cases[] = {
        {"empty", {}},
        {"text", text(lines)},
        {"WAV", wav},
        {"junk of 3 MB", mp3Stream::junk(3000000, 11)},
        {"an ID3v2 tag and nothing else", id3test::tag(onlyTag)},
    };
    for (const entry& c : cases) {
        SCOPED_TRACE(c.name);
        collected().clear();
        openedMp3 f;
        const std::string failure = errorText([&] {
            openImage(f, c.image);
            decodeAll(*f.decoder);
        });
        EXPECT_EQ("Error calling mp3decDecode()", failure);
        EXPECT_TRUE(collected().empty());
    }
}

TEST_F(mp3DecoderFiles, withoutAValidFirstHeaderThePlayTimeIsUnknownButDecodingRuns)
{
    struct entry {
        const char* name;
        bytes before;  // in front of the audio
    };
    const entry cases[] = {
        {"first sync has bit-rate index 15", {0xFF, 0xFB, 0xF0, 0x00, 0x11, 0x22}},
        {"first sync is free format", {0x00, 0xFF, 0xFB, 0x04, 0x64}},
    };
    for (const entry& c : cases) {
        SCOPED_TRACE(c.name);
        collected().clear();
        openedMp3 f;
        std::vector<std::string> lines;
        {
            // gtest reports through printf, which the capture would swallow: assert after it.
            testLog::capture log;
            openImage(f, cat(c.before, tone()));
            lines = log.lines();
        }
        EXPECT_EQ(0.0, f.result.seconds);
        EXPECT_EQ(int64_t(c.before.size() + tone().size()), f.result.length);
        ASSERT_EQ(1u, lines.size());
        const std::string tail = " Could not calculate file length";
        EXPECT_EQ(0u, lines[0].find("W [MP3 DECODE] "));
        EXPECT_EQ(lines[0].size() - tail.size(), lines[0].rfind(tail));
        decodeAll(*f.decoder);
        EXPECT_EQ(toneReference(), collectedSamples());
    }
}

TEST_F(mp3DecoderFiles, logsTheEndOnceAndEachBlockWhenAsked)
{
    pcmtest::loadOptions("mp3decdebug=1");
    openedMp3 f;
    std::vector<std::string> lines;
    {
        testLog::capture log;  // assert after it: gtest reports through printf
        openImage(f, tone());
        decodeAll(*f.decoder);
        EXPECT_FALSE(f.decoder->decodeStep());
        EXPECT_FALSE(f.decoder->decodeStep());
        lines = log.lines();
    }
    size_t eof = 0, debug = 0;
    std::string prefix;
    for (const std::string& l : lines) {
        if (l.compare(0, 15, "I [MP3 DECODE] ") == 0 && l.size() > 4 && l.compare(l.size() - 4, 4, " eof") == 0) {
            ++eof;
            prefix = l.substr(2, l.size() - 6);
        }
        if (l.compare(0, 15, "D [MP3 DECODE] ") == 0 && l.find(" decoded bytes=") != std::string::npos) ++debug;
    }
    EXPECT_EQ(1u, eof);
    EXPECT_EQ(collected().size(), debug);
    // Every line of one decoder carries the same number after the tag.
    ASSERT_FALSE(prefix.empty());
    for (const std::string& l : lines) {
        if (l.find("[MP3 DECODE]") != std::string::npos) {
            EXPECT_EQ(2u, l.find(prefix)) << l;
        }
    }
}

TEST(mp3Decoder, madeForItsTypesAndRefusesCapture)
{
    decoderFactory factory;
    for (const char* type : {"mp3", "MP3", "mpeg", "Mpeg"}) {
        SCOPED_TRACE(type);
        std::unique_ptr<abstractDecoder> d(factory.make(utf8(type)));
        ASSERT_NE(nullptr, d);
        EXPECT_NE(nullptr, dynamic_cast<decmp3*>(d.get()));
        circularBuffer ring(4096);
        const liveFeed capture{liveSourceKind::capture, ring, collect()};
        EXPECT_EQ("mp3 decoder cannot be used for a capture source", errorText([&] { d->feedStep(capture); }));
        EXPECT_EQ("mp3 decoder cannot be used for a capture source", errorText([&] { d->finalizeStep(capture); }));
    }
    // A live decoder that never saw a file has nothing to decode.
    decmp3 live;
    EXPECT_FALSE(live.decodeStep());
}

namespace {

enum class feed { dj, relay };

// The live road as the program builds it: both rings, the gain chains and a distribution
// buffer with one encoder in the stream's format and cross-fading off, so the encoder gets
// exactly what the chain delivered.
class mp3DecoderFeeds : public ::testing::Test {
protected:
    void SetUp() override
    {
        pcmtest::resetOptions();
        m_buffer.registerEncoder(pcmtest::fakeEncoder(2), 44100, 2);
        m_chains.addGainStages();
    }
    void TearDown() override { m_buffer.unregisterEncoder(pcmtest::fakeEncoder(2)); }

    circularBuffer& ring(feed which) { return which == feed::dj ? m_djRing : m_relayRing; }
    // Each source's ring into its own chain, as the decode thread feeds a live decoder.
    liveFeed feedOf(feed which)
    {
        return which == feed::dj ? liveFeed{liveSourceKind::dj, m_djRing, m_djSink}
                                 : liveFeed{liveSourceKind::relay, m_relayRing, m_relaySink};
    }
    int step(decmp3& d, feed which) { return static_cast<int>(d.feedStep(feedOf(which))); }
    bool finalize(decmp3& d, feed which) { return d.finalizeStep(feedOf(which)); }

    // Takes what the encoder got from the last block.
    void take(std::vector<int16_t>& into)
    {
        const uint32_t n = m_buffer.encoderDataAvailable(pcmtest::fakeEncoder(2));
        const int16_t* p = m_buffer.encoderDataPtr(pcmtest::fakeEncoder(2));
        into.insert(into.end(), p, p + n / 2);
        m_buffer.encoderDataConsumed(pcmtest::fakeEncoder(2), n);
    }

    circularBuffer m_djRing{audioFifoBytes};
    circularBuffer m_relayRing{audioFifoBytes};
    decodedDataBuffer m_buffer;
    dspChains m_chains{m_buffer};
    chainSink m_djSink{m_chains, gainChain::dj};
    chainSink m_relaySink{m_chains, gainChain::relay};
};

std::vector<int16_t> halved(const std::vector<int16_t>& in)
{
    std::vector<int16_t> out;
    dsp_gain gain;
    gain.setGain(true, -6.0206);
    for (int16_t s : in) {
        int16_t v = s;
        gain.convertInPlace(44100, 1, &v, 2);
        out.push_back(v);
    }
    return out;
}

}  // namespace

TEST_F(mp3DecoderFeeds, oddPiecesDecodeToContinuousPcmThroughTheChain)
{
    const std::vector<int16_t> reference = kitDecode(tone(), MP3DEC_INPUT_STREAM);
    ASSERT_FALSE(reference.empty());
    m_chains.djReplayGain(-6.0206);  // the relay chain has no gain of its own
    static const size_t pieces[] = {1, 333, 4097, 17, 65537, 2, 999};
    for (feed which : {feed::dj, feed::relay}) {
        SCOPED_TRACE(which == feed::dj ? "DJ" : "relay");
        decmp3 d;
        std::vector<int16_t> got;
        size_t pos = 0;
        for (size_t i = 0; pos < tone().size(); ++i) {
            const size_t n = std::min(pieces[i % 7], tone().size() - pos);
            ASSERT_EQ(n, ring(which).write(tone().data() + pos, static_cast<unsigned>(n)));
            pos += n;
            step(d, which);
            take(got);
        }
        int drains = 0;
        while (finalize(d, which)) {
            take(got);
            ASSERT_LT(++drains, 1000);
        }
        take(got);
        EXPECT_EQ(0u, ring(which).fill());
        EXPECT_EQ(which == feed::dj ? halved(reference) : reference, got);
    }
}

TEST_F(mp3DecoderFeeds, finalizeDrainsWhatTheKitHolds)
{
    const std::vector<int16_t> reference = kitDecode(tone(), MP3DEC_INPUT_STREAM);
    for (feed which : {feed::dj, feed::relay}) {
        SCOPED_TRACE(which == feed::dj ? "DJ" : "relay");
        decmp3 d;
        ASSERT_EQ(tone().size(), ring(which).write(tone().data(), static_cast<unsigned>(tone().size())));
        std::vector<int16_t> got;
        // One step takes the whole stream but gives out one block only, of whole frames.
        const int first = step(d, which);
        EXPECT_GT(first, 131072 - 4608);
        EXPECT_LE(first, 131072);
        take(got);
        EXPECT_EQ(0u, ring(which).fill());
        int drains = 0;
        while (finalize(d, which)) {
            ++drains;
            take(got);
            ASSERT_LT(drains, 1000);
        }
        EXPECT_GE(drains, 2);  // 2 s of stereo PCM is more than three blocks
        EXPECT_FALSE(finalize(d, which));
        EXPECT_EQ(reference, got);
    }
}

TEST_F(mp3DecoderFeeds, anEmptyRingWaitsThenStillAsksTheKit)
{
    for (feed which : {feed::dj, feed::relay}) {
        SCOPED_TRACE(which == feed::dj ? "DJ" : "relay");
        decmp3 d;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(0, step(d, which));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9));
        // A stream that stalls mid-frame: the next step still decodes what became whole.
        ASSERT_EQ(1000u, ring(which).write(tone().data(), 1000));
        step(d, which);
        std::vector<int16_t> got;
        take(got);
        EXPECT_FALSE(got.empty());
    }
}

TEST_F(mp3DecoderFeeds, aStreamJoinedMidFrameFindsItsWay)
{
    decmp3 d;
    const bytes& s = tone();
    const size_t cut = 1001;  // inside the third frame
    ASSERT_EQ(s.size() - cut, m_djRing.write(s.data() + cut, static_cast<unsigned>(s.size() - cut)));
    std::vector<int16_t> got;
    step(d, feed::dj);
    take(got);
    while (finalize(d, feed::dj)) take(got);
    // All but the frames before the cut (and the one the cut spoilt) come out.
    EXPECT_GE(got.size(), toneReference().size() - 5 * 1152 * 2);
    EXPECT_LE(got.size(), toneReference().size());
}

namespace {

// Seeded bytes of any value: as random as compressed audio, false sync pairs included.
bytes randomBytes(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(random() >> 24);
    return out;
}

// AAC as an encoder sends it: ADTS packets of 44.1 kHz stereo whose payloads look random.
bytes adtsStream(int packets, unsigned seed)
{
    std::mt19937 random(seed);
    bytes out;
    for (int i = 0; i < packets; ++i) {
        const uint32_t length = 200 + random() % 160;
        bytes p = randomBytes(length, seed + static_cast<unsigned>(i));
        writeAdtsHeader(p.data(), 1, 4, 2, length);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Ogg pages: the capture pattern, then bytes of no interest here.
bytes oggStream(int pages, unsigned seed)
{
    bytes out;
    for (int i = 0; i < pages; ++i) {
        out.insert(out.end(), {'O', 'g', 'g', 'S', 0x00, 0x00});
        const bytes body = randomBytes(4000, seed + static_cast<unsigned>(i));
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

// The tone with bytes that are no frame between some of its frames.
bytes toneWithJunk()
{
    const bytes& s = tone();
    bytes out;
    size_t at = 0;
    int frame = 0;
    while (at < s.size()) {
        const audioFrameInfo info = parseMPEGAudioHeaderAt(&s[at]);
        if (!info.valid) break;
        const size_t end = std::min(s.size(), at + info.frameBytes);
        out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(at), s.begin() + static_cast<std::ptrdiff_t>(end));
        if (++frame % 9 == 0) {
            const bytes j = randomBytes(37 + frame, static_cast<unsigned>(frame));
            out.insert(out.end(), j.begin(), j.end());
        }
        at = end;
    }
    return out;
}

}  // namespace

// Under an MPEG label only MPEG audio frames reach the kit: AAC, Ogg or junk gives no PCM (the
// source's silence fill keeps the air) and one warning naming what came, where the kit would
// make loud noise of false frame headers; MPEG audio with junk between its frames still plays.
TEST_F(mp3DecoderFeeds, aLiveStreamIsDecodedOnlyWhereItsFramesAreMpegAudio)
{
    static const struct {
        const char* name;
        bytes (*stream)();
        const char* named;  // in the warning; null: no warning, the tone plays
    } cases[] = {
        {"AAC of an encoder", [] { return aacStream::encodeTone(880.0, 44100, 2, 10.0, 96000); }, "AAC frames (ADTS))"},
        {"ADTS packets of random payloads", [] { return adtsStream(1300, 11); }, "AAC frames (ADTS))"},
        {"Ogg pages", [] { return oggStream(60, 12); }, "Ogg pages)"},
        {"random bytes", [] { return randomBytes(300000, 13); }, "bytes without a frame)"},
        {"MP3 with junk between frames", &toneWithJunk, nullptr},
    };
    for (const auto& c : cases) {
        for (feed which : {feed::dj, feed::relay}) {
            SCOPED_TRACE(std::string(c.name) + (which == feed::dj ? ", DJ" : ", relay"));
            testLog::capture log;
            const bytes stream = c.stream();
            decmp3 d;
            std::vector<int16_t> got;
            for (size_t pos = 0; pos < stream.size();) {
                const size_t n = std::min<size_t>(5000, stream.size() - pos);
                ASSERT_EQ(n, ring(which).write(stream.data() + pos, static_cast<unsigned>(n)));
                pos += n;
                step(d, which);
                take(got);
            }
            for (int drains = 0; finalize(d, which); ++drains) {
                take(got);
                ASSERT_LT(drains, 1000);
            }
            take(got);
            const std::string source = which == feed::dj ? "The DJ stream" : "The relay stream";
            if (c.named) {
                EXPECT_TRUE(got.empty()) << got.size() << " samples";
                EXPECT_EQ(1u, log.count("is not MPEG audio")) << testing::PrintToString(log.lines());
                EXPECT_TRUE(log.contains('W', source + " is not MPEG audio ("));
                EXPECT_TRUE(log.contains('W', std::string(c.named) + ": it is heard as silence"))
                    << testing::PrintToString(log.lines());
            } else {
                EXPECT_EQ(0u, log.count("is not MPEG audio"));
                // The frames the junk spoilt for the bit reservoir may be lost, no more.
                EXPECT_GE(got.size(), toneReference().size() * 9 / 10);
                EXPECT_LE(got.size(), toneReference().size());
            }
        }
    }
}
