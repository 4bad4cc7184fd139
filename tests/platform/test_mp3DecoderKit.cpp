// Our MP3 decoder kit over mpg123, on streams our MP3 encoder kit makes in-process: formats,
// input in pieces of any size, the bounded input backlog, format changes between blocks, and
// the difference between file and live-stream input on damage and on input that is not MPEG.
#include "platform/mp3DecoderKit.h"
#include "platform/mp3StreamMaker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace mp3Stream;

namespace
{
// Lets unique_ptr end a kit with the C close call; unique_ptr does not call it for a null pointer.
struct closer
{
    void operator()(mp3decInstance* i) const { mp3decClose(i); }
};
using kitPtr = std::unique_ptr<mp3decInstance, closer>;

// Opens a kit for file or live-stream input with the other two options at 0. If opening fails, the
// failure is recorded and the returned pointer is empty.
kitPtr openKit(uint32_t kind)
{
    mp3decInstance* h = nullptr;
    EXPECT_EQ(MP3DEC_OK, mp3decOpen(&h, kind, 0, 0));
    return kitPtr(h);
}

// The output of one decode call together with the format reported right after it. The pcm values
// are interleaved by channel.
struct block
{
    uint32_t rate;
    uint32_t channels;
    std::vector<int16_t> pcm;
};

struct decodeResult
{
    std::vector<block> blocks;
    mp3decStatus last = MP3DEC_OK; // the status that ended the run
};

// Feeds the stream in pieces of the given sizes (cycled), decoding after every piece as the
// decoder does, then declares the end and drains. Stops at the first failure.
decodeResult decodeAll(mp3decInstance* kit, const std::vector<uint8_t>& data,
                       const std::vector<size_t>& pieces, uint32_t capacity = 131072,
                       bool setEof = true)
{
    decodeResult r;
    // Capacity is in bytes while the buffer holds 16-bit values, hence the half: 131072 bytes are
    // 65536 values.
    std::vector<int16_t> out(capacity / 2);
    // The stream info is asked for after each decode that wrote something, because the format may
    // have changed since the last block. Written bytes must be whole sample groups, 4 bytes for
    // stereo. An ASSERT in here leaves only the lambda, so decodeAll itself carries on.
    auto take = [&](uint32_t written) {
        const mp3decStreamInfo* info = mp3decGetStreamInfo(kit);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(0u, written % (2 * info->channels));
        r.blocks.push_back({info->sampleRate, info->channels,
                            std::vector<int16_t>(out.begin(), out.begin() + written / 2)});
    };
    size_t pos = 0;
    size_t piece = 0;
    while (pos < data.size())
    {
        uint32_t space = 0;
        EXPECT_EQ(MP3DEC_OK, mp3decInputSpace(kit, &space));
        // The offer is the smallest of the next piece, the rest of the data and the free space.
        // Sizes 3, 1, 417 repeat in that order. With a full backlog the offer is 0, and the decode
        // call below is what makes room again.
        const uint32_t n = static_cast<uint32_t>(
            std::min<size_t>({pieces[piece++ % pieces.size()], data.size() - pos, space}));
        uint32_t used = 0;
        EXPECT_FALSE(mp3decFailed(mp3decFill(kit, data.data() + pos, n, &used)));
        // The offer was already cut to the free space, so the kit has to take all of it.
        EXPECT_EQ(n, used);
        pos += used;
        uint32_t written = 0;
        // One decode per piece, even if more audio is ready. What stays behind comes out in later
        // rounds or in the drain.
        r.last = mp3decDecode(kit, out.data(), capacity, &written);
        if (mp3decFailed(r.last))
            return r;
        // No output is normal here, for example while a frame is still incomplete, and is no
        // reason to stop.
        if (written)
            take(written);
    }
    if (!setEof)
        return r;
    // Until the end is declared, the kit can only ask for more input. Afterwards it can settle on
    // end of stream or on a failure.
    EXPECT_EQ(MP3DEC_OK, mp3decSetInputEof(kit));
    // The drain ends on a failure or on a call that writes nothing, and that call's status is what
    // the tests compare. The limit turns a kit that never ends into a test failure.
    for (int guard = 0; guard < 100000; ++guard)
    {
        uint32_t written = 0;
        r.last = mp3decDecode(kit, out.data(), capacity, &written);
        if (mp3decFailed(r.last) || written == 0)
            return r;
        take(written);
    }
    ADD_FAILURE() << "the kit never ended";
    return r;
}

// Formats are ignored when joining, so the result makes sense only for blocks of a single format.
std::vector<int16_t> joined(const decodeResult& r)
{
    std::vector<int16_t> all;
    for (const block& b : r.blocks)
        all.insert(all.end(), b.pcm.begin(), b.pcm.end());
    return all;
}

// Counts samples per channel, not MPEG frames. Each block is divided by its own channel count, so
// mixed formats still add up: 2304 stereo values and 576 mono values give 1152 + 576 = 1728.
size_t framesOf(const decodeResult& r)
{
    size_t n = 0;
    for (const block& b : r.blocks)
        n += b.pcm.size() / b.channels;
    return n;
}

// Samples per channel of one Layer III frame: 1,152 for MPEG-1, 576 for MPEG-2 and 2.5.
size_t frameSamples(int rate) { return rate >= 32000 ? 1152 : 576; }
} // namespace

TEST(mp3DecoderKit, decodesEveryFormatAtItsOwnRateAndChannelCount)
{
    struct entry
    {
        int rate, channels, bitRate;
        double hz;
    };
    static const entry cases[] = {
        {44100, 2, 128000, 1000.0}, // MPEG-1
        {48000, 2, 192000, 1500.0}, // MPEG-1
        {32000, 1, 64000, 800.0},   // MPEG-1
        {22050, 1, 64000, 1000.0},  // MPEG-2
        {16000, 2, 48000, 500.0},   // MPEG-2
        {8000, 1, 16000, 400.0},    // MPEG-2.5
    };
    for (const entry& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        const std::vector<uint8_t> mp3 = encodeTone(c.hz, c.rate, c.channels, 1.0, c.bitRate);
        kitPtr kit = openKit(MP3DEC_INPUT_FILE);
        // Pieces of 1000 bytes do not line up with frame boundaries, so frames arrive split.
        const decodeResult r = decodeAll(kit.get(), mp3, {1000});
        EXPECT_EQ(MP3DEC_END_OF_STREAM, r.last);
        ASSERT_FALSE(r.blocks.empty());
        for (const block& b : r.blocks)
        {
            EXPECT_EQ(static_cast<uint32_t>(c.rate), b.rate);
            EXPECT_EQ(static_cast<uint32_t>(c.channels), b.channels);
        }
        // The encoder's delay and the padding of its last frame come on top of the tone.
        const size_t frames = framesOf(r);
        // One second must be there in full, with at most three frames extra: 44100 to 47556
        // samples at 44100 Hz, and 8000 to 9728 at 8000 Hz.
        EXPECT_GE(frames, static_cast<size_t>(c.rate));
        EXPECT_LE(frames, static_cast<size_t>(c.rate) + 3 * frameSamples(c.rate));
        const std::vector<int16_t> pcm = joined(r);
        // The tolerance is a thousandth of the rate, so 44.1 Hz at 44100 Hz and 8 Hz at 8000 Hz.
        EXPECT_NEAR(c.hz, encodedAudio::peakFrequency(pcm, c.rate, c.channels), c.rate / 1000.0);
    }
}

TEST(mp3DecoderKit, piecesOfAnySizeGiveTheSamePcm)
{
    const std::vector<uint8_t> mp3 = encodeTone(440.0, 44100, 2, 0.5, 128000);
    kitPtr whole = openKit(MP3DEC_INPUT_STREAM);
    const std::vector<int16_t> reference = joined(decodeAll(whole.get(), mp3, {mp3.size()}));
    // An empty reference would make the comparisons below pass for kits that decode nothing.
    ASSERT_FALSE(reference.empty());

    // One byte at a time splits even the frame headers, the mixed sizes cut at uneven places, and
    // the last size exceeds this short stream.
    static const std::vector<size_t> pieceTables[] = {{1}, {3, 1, 417}, {4095}, {131072}};
    // The minimum plus 3 is not a whole number of 4-byte stereo sample groups, so the kit has to
    // round down rather than split one.
    static const uint32_t capacities[] = {MP3DEC_MIN_OUTPUT, MP3DEC_MIN_OUTPUT + 3, 131072};
    for (const auto& pieces : pieceTables)
        for (uint32_t capacity : capacities)
        {
            SCOPED_TRACE("first piece " + std::to_string(pieces[0]) + ", capacity " + std::to_string(capacity));
            kitPtr kit = openKit(MP3DEC_INPUT_STREAM);
            const decodeResult r = decodeAll(kit.get(), mp3, pieces, capacity);
            for (const block& b : r.blocks)
                EXPECT_LE(b.pcm.size() * 2, capacity);
            // Compared value by value: neither piece size nor capacity may alter, drop or repeat a
            // sample.
            EXPECT_EQ(reference, joined(r));
        }
}

TEST(mp3DecoderKit, inputSpaceBoundsWhatItHolds)
{
    const std::vector<uint8_t> mp3 = encodeTone(440.0, 44100, 2, 20.0, 128000);
    // Twenty seconds at 128 kbit/s are about 320000 bytes. The stream has to exceed the capacity
    // so that the first fill overflows, and go on beyond it for the refill at the end.
    ASSERT_GT(mp3.size(), 2 * MP3DEC_INPUT_CAPACITY);
    kitPtr kit = openKit(MP3DEC_INPUT_FILE);
    uint32_t space = 0;
    ASSERT_EQ(MP3DEC_OK, mp3decInputSpace(kit.get(), &space));
    EXPECT_EQ(MP3DEC_INPUT_CAPACITY, space);

    // More than the space: only the space is taken, and that is a warning, not a failure.
    uint32_t used = 0;
    const mp3decStatus st = mp3decFill(kit.get(), mp3.data(), static_cast<uint32_t>(mp3.size()), &used);
    EXPECT_EQ(MP3DEC_INPUT_FULL, st);
    EXPECT_FALSE(mp3decFailed(st));
    EXPECT_EQ(MP3DEC_INPUT_CAPACITY, used);
    ASSERT_EQ(MP3DEC_OK, mp3decInputSpace(kit.get(), &space));
    EXPECT_EQ(0u, space);
    // A full kit takes nothing and says so in used, which goes back to 0 here. That is why the
    // refill below starts at the capacity constant and not at used.
    EXPECT_EQ(MP3DEC_INPUT_FULL, mp3decFill(kit.get(), mp3.data() + used, 1, &used));
    EXPECT_EQ(0u, used);

    // Decoding frees space, by about what the decoded frames took.
    std::vector<int16_t> out(MP3DEC_MIN_OUTPUT / 2);
    uint32_t written = 0;
    ASSERT_EQ(MP3DEC_OK, mp3decDecode(kit.get(), out.data(), MP3DEC_MIN_OUTPUT, &written));
    // The smallest allowed buffer is filled completely, so a frame of this stereo stream fits it
    // exactly.
    EXPECT_EQ(MP3DEC_MIN_OUTPUT, written);
    ASSERT_EQ(MP3DEC_OK, mp3decInputSpace(kit.get(), &space));
    EXPECT_GT(space, 0u);
    // The upper bound shows that a single small decode does not use up the whole backlog.
    EXPECT_LE(space, 8192u);
    // Continues with the byte right after the first fill, so the kit still sees an unbroken
    // stream, and the space reported must really be usable.
    EXPECT_EQ(MP3DEC_OK, mp3decFill(kit.get(), mp3.data() + MP3DEC_INPUT_CAPACITY, space, &used));
    EXPECT_EQ(space, used);
}

TEST(mp3DecoderKit, aFormatChangeStartsANewBlock)
{
    struct segment
    {
        int rate, channels, bitRate;
        double hz;
    };
    // Neighbouring segments differ in both rate and channel count, so each join is a format
    // change.
    static const segment segments[] = {
        {44100, 2, 128000, 1000.0},
        {22050, 1, 64000, 2000.0},
        {48000, 2, 128000, 700.0},
    };
    std::vector<uint8_t> stream;
    for (const segment& s : segments)
        stream = concat(stream, encodeTone(s.hz, s.rate, s.channels, 1.0, s.bitRate));

    kitPtr kit = openKit(MP3DEC_INPUT_STREAM);
    const decodeResult r = decodeAll(kit.get(), stream, {65536});
    EXPECT_EQ(MP3DEC_END_OF_STREAM, r.last);

    // Gather consecutive blocks of one format; a block that mixed two formats would put
    // samples under the wrong rate or channel count and spoil the length or the tone.
    std::vector<decodeResult> runs;
    for (const block& b : r.blocks)
    {
        // A new run starts when the rate or the channel count differs from the block before.
        // Reading the last block of the last run is valid because every run gets a block right
        // after it is created.
        if (runs.empty() || runs.back().blocks.back().rate != b.rate ||
            runs.back().blocks.back().channels != b.channels)
            runs.emplace_back();
        runs.back().blocks.push_back(b);
    }
    // ASSERT, since the loop below indexes three runs. A different count means a format was missed
    // or a false one reported in between.
    ASSERT_EQ(3u, runs.size());
    for (size_t i = 0; i < 3; ++i)
    {
        const segment& s = segments[i];
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(static_cast<uint32_t>(s.rate), runs[i].blocks[0].rate);
        EXPECT_EQ(static_cast<uint32_t>(s.channels), runs[i].blocks[0].channels);
        const size_t frames = framesOf(runs[i]);
        EXPECT_GE(frames, static_cast<size_t>(s.rate));
        // Each part has its own bounds, so samples leaking across a join show up: the 22050 Hz
        // part must have 22050 to 23778.
        EXPECT_LE(frames, static_cast<size_t>(s.rate) + 3 * frameSamples(s.rate));
        EXPECT_NEAR(s.hz, encodedAudio::peakFrequency(joined(runs[i]), s.rate, s.channels), s.rate / 1000.0);
    }
}

TEST(mp3DecoderKit, inputWithoutAudioFailsOnlyForFiles)
{
    // Digits and line breaks are all below 0x80, so this text has no 0xFF byte that could start a
    // frame sync.
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += std::to_string(i) + "\n";
    const std::vector<uint8_t> textBytes(text.begin(), text.end());
    struct entry
    {
        const char* name;
        std::vector<uint8_t> data;
    };
    // With no data the feeding loop is skipped and the verdict comes from the drain alone. The
    // last row starts like a frame header but stops one byte short of the four a header needs.
    const entry cases[] = {
        {"nothing", {}},
        {"junk", junk(300000, 7)},
        {"text", textBytes},
        {"one sync byte", {0xFF, 0xFB, 0x90}},
    };
    for (const entry& c : cases)
    {
        SCOPED_TRACE(c.name);
        kitPtr file = openKit(MP3DEC_INPUT_FILE);
        decodeResult r = decodeAll(file.get(), c.data, {4096});
        EXPECT_TRUE(r.blocks.empty());
        // For a file, finding no audio is an error whether it is noticed while feeding or after
        // the end, as decodeAll returns the first failure it meets.
        EXPECT_EQ(MP3DEC_ERR_NO_AUDIO, r.last);
        // The failure stays.
        std::vector<int16_t> out(MP3DEC_MIN_OUTPUT / 2);
        // Preset to 1 so that the zero below proves the kit wrote the count even though the call
        // failed.
        uint32_t written = 1;
        EXPECT_TRUE(mp3decFailed(mp3decDecode(file.get(), out.data(), MP3DEC_MIN_OUTPUT, &written)));
        EXPECT_EQ(0u, written);

        kitPtr live = openKit(MP3DEC_INPUT_STREAM);
        r = decodeAll(live.get(), c.data, {4096});
        EXPECT_TRUE(r.blocks.empty());
        // The same bytes on a live stream are merely an end without audio, because such a source
        // may begin with anything.
        EXPECT_EQ(MP3DEC_END_OF_STREAM, r.last);
    }
}

TEST(mp3DecoderKit, damageBeyondTheResyncLimitEndsAFileButNotAStream)
{
    const std::vector<uint8_t> a = encodeTone(1000.0, 44100, 2, 0.5, 128000);
    const std::vector<uint8_t> b = encodeTone(1000.0, 44100, 2, 0.5, 128000);
    kitPtr reference = openKit(MP3DEC_INPUT_STREAM);
    // Measured rather than computed, because encoder delay and padding make the decoded length
    // differ from the tone's 22050 samples.
    const size_t framesA = framesOf(decodeAll(reference.get(), a, {4096}));
    ASSERT_GT(framesA, 0u);

    struct entry
    {
        size_t junkBytes;
        uint32_t kind;
        bool failed;      // the run ends with MP3DEC_ERR_STREAM
        bool secondPart;  // b's audio comes out
    };
    // A short stretch of junk is skipped for both kinds. Sixteen times the limit ends a file
    // before the second part, while a live stream searches on and finds it, even after 200000
    // bytes.
    static const entry cases[] = {
        {2000, MP3DEC_INPUT_FILE, false, true},
        {16 * MP3DEC_FILE_RESYNC_LIMIT, MP3DEC_INPUT_FILE, true, false},
        {2000, MP3DEC_INPUT_STREAM, false, true},
        {16 * MP3DEC_FILE_RESYNC_LIMIT, MP3DEC_INPUT_STREAM, false, true},
        {200000, MP3DEC_INPUT_STREAM, false, true},
    };
    for (const entry& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.junkBytes) + (c.kind == MP3DEC_INPUT_FILE ? " in a file" : " in a stream"));
        kitPtr kit = openKit(c.kind);
        const decodeResult r = decodeAll(kit.get(), concat(concat(a, junk(c.junkBytes, 3)), b), {4096});
        EXPECT_EQ(c.failed, r.last == MP3DEC_ERR_STREAM) << std::hex << r.last;
        const size_t frames = framesOf(r);
        // The join may cost up to two frames of 1152, so at least framesA + 19746 samples must
        // come out if the second part is reached. If not, at most one frame beyond the first part
        // is accepted.
        if (c.secondPart)
            EXPECT_GE(frames, framesA + 22050 - 2 * 1152);
        else
            EXPECT_LE(frames, framesA + 1152);
        EXPECT_GE(frames, framesA - 1152);
    }
}

TEST(mp3DecoderKit, junkAfterTheLastFrameEndsAFileQuietly)
{
    const std::vector<uint8_t> a = encodeTone(1000.0, 44100, 2, 0.5, 128000);
    struct entry
    {
        uint32_t kind;
        bool eofFirst;  // the end is known before the junk is reached
        mp3decStatus last;
    };
    // Only the file whose end is not yet known fails: there the junk counts as damage in
    // mid-stream. With the end declared first, the same bytes are just a tail.
    static const entry cases[] = {
        {MP3DEC_INPUT_FILE, true, MP3DEC_END_OF_STREAM},
        {MP3DEC_INPUT_FILE, false, MP3DEC_ERR_STREAM},
        {MP3DEC_INPUT_STREAM, true, MP3DEC_END_OF_STREAM},
        {MP3DEC_INPUT_STREAM, false, MP3DEC_END_OF_STREAM},
    };
    const std::vector<uint8_t> data = concat(a, junk(16 * MP3DEC_FILE_RESYNC_LIMIT, 5));
    for (const entry& c : cases)
    {
        SCOPED_TRACE(std::string(c.kind == MP3DEC_INPUT_FILE ? "file" : "stream") +
                     (c.eofFirst ? ", end known first" : ", end not yet known"));
        kitPtr kit = openKit(c.kind);
        uint32_t used = 0;
        // Everything goes in with one call, and the status must be plain OK, so the audio and junk
        // together have to fit the input capacity.
        ASSERT_EQ(MP3DEC_OK, mp3decFill(kit.get(), data.data(), static_cast<uint32_t>(data.size()), &used));
        if (c.eofFirst)
        {
            ASSERT_EQ(MP3DEC_OK, mp3decSetInputEof(kit.get()));
        }
        std::vector<int16_t> out(65536);
        size_t frames = 0;
        mp3decStatus st = MP3DEC_OK;
        for (int calls = 0; calls < 100; ++calls)
        {
            uint32_t written = 0;
            st = mp3decDecode(kit.get(), out.data(), 131072, &written);
            frames += written / 4;
            // Only an empty call that does not ask for input is final. An empty call that does ask
            // means the kit has gone through its backlog, and the end is declared then and not
            // earlier.
            if (written == 0 && st != MP3DEC_NEED_INPUT)
                break;
            if (written == 0)
            {
                ASSERT_EQ(MP3DEC_OK, mp3decSetInputEof(kit.get()));
            }
        }
        EXPECT_EQ(c.last, st) << std::hex << st;
        // The audio before the junk must survive in every row, even the failing one: half a second
        // is 22050 samples, with up to 3456 more for delay and padding.
        EXPECT_GE(frames, 22050u);
        EXPECT_LE(frames, 22050u + 3 * 1152);
    }
}

TEST(mp3DecoderKit, drainsFrameByFrameAfterTheEnd)
{
    const std::vector<uint8_t> mp3 = encodeTone(440.0, 44100, 2, 0.3, 128000);
    kitPtr kit = openKit(MP3DEC_INPUT_STREAM);
    // There is no format to report before the first frame has been decoded, so callers must expect
    // null here.
    EXPECT_EQ(nullptr, mp3decGetStreamInfo(kit.get()));
    uint32_t used = 0;
    ASSERT_EQ(MP3DEC_OK, mp3decFill(kit.get(), mp3.data(), static_cast<uint32_t>(mp3.size()), &used));
    ASSERT_EQ(MP3DEC_OK, mp3decSetInputEof(kit.get()));
    ASSERT_EQ(MP3DEC_OK, mp3decSetInputEof(kit.get())); // repeating it is harmless
    // Once the end is declared the input is closed, and even a single byte is refused with nothing
    // taken.
    EXPECT_TRUE(mp3decFailed(mp3decFill(kit.get(), mp3.data(), 1, &used)));
    EXPECT_EQ(0u, used);

    std::vector<int16_t> out(MP3DEC_MIN_OUTPUT / 2);
    size_t frames = 0;
    int calls = 0;
    for (;;)
    {
        uint32_t written = 0;
        const mp3decStatus st = mp3decDecode(kit.get(), out.data(), MP3DEC_MIN_OUTPUT, &written);
        if (written == 0)
        {
            EXPECT_EQ(MP3DEC_END_OF_STREAM, st);
            break;
        }
        // While data is coming the status must be plain OK, so end of stream appears only on a
        // call that wrote nothing and no audio is lost by stopping there.
        ASSERT_EQ(MP3DEC_OK, st);
        EXPECT_EQ(MP3DEC_MIN_OUTPUT, written); // one whole frame per call
        ASSERT_NE(nullptr, mp3decGetStreamInfo(kit.get()));
        frames += written / 4;
        ASSERT_LT(++calls, 1000);
    }
    // 0.3 s at 44100 Hz are 13230 samples, which takes at least 12 calls of 1152.
    EXPECT_GE(frames, 13230u);
    uint32_t written = 1;
    // The end is a lasting state: asking again gives the same status and no data.
    EXPECT_EQ(MP3DEC_END_OF_STREAM, mp3decDecode(kit.get(), out.data(), MP3DEC_MIN_OUTPUT, &written));
    EXPECT_EQ(0u, written);
}

TEST(mp3DecoderKit, needsInputUntilAWholeFrameIsThere)
{
    const std::vector<uint8_t> mp3 = encodeTone(440.0, 44100, 2, 0.3, 128000);
    kitPtr kit = openKit(MP3DEC_INPUT_FILE);
    std::vector<int16_t> out(65536);
    uint32_t written = 1;
    EXPECT_EQ(MP3DEC_NEED_INPUT, mp3decDecode(kit.get(), out.data(), 131072, &written));
    EXPECT_EQ(0u, written);
    uint32_t used = 0;
    // A frame at 128 kbit/s and 44100 Hz is about 417 bytes (144 * 128000 / 44100), so 100 bytes
    // hold its header but not its audio. The kit must ask for more and still report no format.
    ASSERT_EQ(MP3DEC_OK, mp3decFill(kit.get(), mp3.data(), 100, &used));
    EXPECT_EQ(MP3DEC_NEED_INPUT, mp3decDecode(kit.get(), out.data(), 131072, &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(nullptr, mp3decGetStreamInfo(kit.get()));
}

TEST(mp3DecoderKit, refusesBadArguments)
{
    mp3decInstance* h = nullptr;
    struct entry
    {
        uint32_t a, b, c;
    };
    // The values go to mp3decOpen in this order. The first row has a kind that is refused, and the
    // others have a nonzero value where openKit passes 0.
    static const entry badOptions[] = {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 5}};
    for (const entry& e : badOptions)
    {
        EXPECT_EQ(MP3DEC_ERR_ARGUMENT, mp3decOpen(&h, e.a, e.b, e.c));
        // A refused open must not leave a pointer behind that a caller might close.
        EXPECT_EQ(nullptr, h);
    }
    EXPECT_EQ(MP3DEC_ERR_ARGUMENT, mp3decOpen(nullptr, 0, 0, 0));

    kitPtr kit = openKit(MP3DEC_INPUT_STREAM);
    uint32_t n = 0;
    std::vector<int16_t> out(MP3DEC_MIN_OUTPUT);
    const uint8_t byte = 0;
    EXPECT_EQ(MP3DEC_ERR_ARGUMENT, mp3decInputSpace(nullptr, &n));
    EXPECT_EQ(MP3DEC_ERR_ARGUMENT, mp3decInputSpace(kit.get(), nullptr));
    EXPECT_EQ(MP3DEC_ERR_ARGUMENT, mp3decFill(kit.get(), nullptr, 1, &n));
    EXPECT_EQ(MP3DEC_ERR_ARGUMENT, mp3decFill(kit.get(), &byte, 1, nullptr));
    // Null data is accepted when the count is 0, unlike the call above that claims one byte. A
    // caller with nothing to add needs no special case.
    EXPECT_EQ(MP3DEC_OK, mp3decFill(kit.get(), nullptr, 0, &n));
    EXPECT_EQ(MP3DEC_ERR_ARGUMENT, mp3decSetInputEof(nullptr));
    // The buffer itself is large enough, so the refusal is about the stated capacity, one byte
    // under the minimum.
    EXPECT_EQ(MP3DEC_ERR_ARGUMENT, mp3decDecode(kit.get(), out.data(), MP3DEC_MIN_OUTPUT - 1, &n));
    EXPECT_EQ(MP3DEC_ERR_ARGUMENT, mp3decDecode(kit.get(), nullptr, MP3DEC_MIN_OUTPUT, &n));
    EXPECT_EQ(MP3DEC_ERR_ARGUMENT, mp3decDecode(nullptr, out.data(), MP3DEC_MIN_OUTPUT, &n));
    EXPECT_EQ(nullptr, mp3decGetStreamInfo(nullptr));
    mp3decClose(nullptr);
    // Severities: only the two top bits set is a failure.
    EXPECT_FALSE(mp3decFailed(MP3DEC_NEED_INPUT));
    // These statuses are not plain OK and yet no failures, so callers have to test with
    // mp3decFailed instead of comparing with MP3DEC_OK. decodeAll depends on this when a decode
    // call needs more input.
    EXPECT_FALSE(mp3decFailed(MP3DEC_END_OF_STREAM));
    EXPECT_FALSE(mp3decFailed(MP3DEC_INPUT_FULL));
    EXPECT_TRUE(mp3decFailed(MP3DEC_ERR_STREAM));
}
