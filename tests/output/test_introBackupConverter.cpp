// The special-file converter on its own thread with generated WAV files: one
// encoded file per version-2.1 endpoint in that endpoint's rate, channels and
// encoder, decoded again; rate and channel changes in both directions; clear
// requests; no version-2.1 endpoint; failures that cost only their request;
// a refused hand-over; and a stop in the middle that removes its files.

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/decoderTestSupport.h"
#include "audio/encoderTestSupport.h"
#include "audio/pcmTestSupport.h"
#include "common/headerOnlyDecoder.h"
#include "common/logCapture.h"
#include "output/introBackupConverter.h"
#include "outputTestSupport.h"

using namespace outtest;

namespace {

// What a broadcaster was handed, as the real one keeps it: the open file and
// its temporary file, removed when the broadcaster goes.
struct handed {
    // Open when handed over; its position is what the format test compares with the size on disk.
    filePtr file;
    std::string name;
    int type;
};

// The converter calls relaySpecialFile and clearSpecialFiles on its own thread while the test
// polls files() from another, so every access to the two lists takes m_lock.
class recordingBroadcaster final : public baseBroadcaster {
public:
    explicit recordingBroadcaster(bool refuses = false) : m_refuses(refuses) {}
    ~recordingBroadcaster() override
    {
        // Until this runs the files stay in the work folder, so tests that count temporary files
        // do so while the broadcasters still live.
        for (handed& h : m_files) std::remove(h.name.c_str());
    }
    std::string protocolName() const override { return "Recording 2.1"; }
    void relaySpecialFile(filePtr file, const uniString::utf8& name, int type) override
    {
        // Thrown before anything is recorded, so the destructor above never learns the file's name
        // and removing the file is left to the converter.
        if (m_refuses) throw std::runtime_error("relaySpecialFile refused by the test");
        std::lock_guard<std::mutex> guard(m_lock);
        m_files.push_back({std::move(file), name.toStdString(), type});
    }
    void clearSpecialFiles(int type) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_clears.push_back(type);
    }
    std::size_t files()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_files.size();
    }
    // The reference outlives the lock and points into the vector, where a further hand-over may
    // reallocate it. Call this only once the expected number of files has arrived; an index past
    // the end throws from at().
    handed& file(std::size_t i)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_files.at(i);
    }
    std::vector<int> clears()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_clears;
    }

private:
    const bool m_refuses;
    std::mutex m_lock;
    std::vector<handed> m_files;
    std::vector<int> m_clears;
};

// One recording broadcaster per endpoint position that has one.
class recordingTargets final : public specialFileTargets {
public:
    recordingBroadcaster& add(std::size_t index, bool refuses = false)
    {
        // Map nodes don't move, so references returned earlier survive later adds; adding the same
        // index again would destroy its former broadcaster. The map has no lock, so the tests make
        // all their adds before they start the converter.
        m_all[index].reset(new recordingBroadcaster(refuses));
        return *m_all[index];
    }
    baseBroadcaster* broadcasterOf(std::size_t index) override
    {
        // Looks up with find, as operator[] would insert an empty entry. A position never added
        // gives null, which is how a test models an endpoint without a broadcaster.
        const auto it = m_all.find(index);
        return it == m_all.end() ? nullptr : it->second.get();
    }

private:
    std::map<std::size_t, std::unique_ptr<recordingBroadcaster>> m_all;
};

// The protocol is set on top of the encoder tests' endpoint, since it decides whether the
// converter makes a file for that endpoint.
endpointConfig endpoint(serverProtocol protocol, const std::string& encoder, int rate, int channels, int bitRate)
{
    endpointConfig e = enctest::endpoint(encoder, rate, channels, bitRate);
    e.outprotocol = protocol;
    return e;
}

// A 16-bit WAV file of a 440 Hz tone.
void writeWav(const std::string& path, int rate, int channels, double seconds)
{
    using namespace decodertest;
    // The length is counted in frames, so it doesn't depend on the channel count: 4.0 s at 22050
    // Hz gives 88200 frames for mono and stereo alike.
    const std::vector<std::int16_t> pcm =
        pcmtest::tone(440.0, rate, channels, static_cast<std::size_t>(seconds * rate), 8000.0);
    // Format tag 1 is uncompressed PCM, and 16 is the bits per sample, matching the int16_t tone.
    writeFile(path, riff(cat(chunk("fmt ", fmtBody(1, static_cast<std::uint16_t>(channels),
                                                    static_cast<std::uint32_t>(rate), 16)),
                             chunk("data", samplesToBytes(pcm)))));
}

// A stand-in decoder whose first step delivers 10 s of 22.05 kHz mono in one
// block; its second step, when asked, a block in another format.
class oneBlockDecoder final : public testDecoders::headerOnlyDecoder {
public:
    // A secondRate of 0 means there is no second block; any other rate makes the decoder deliver
    // one in the given rate and channels.
    oneBlockDecoder(std::uint32_t secondRate, std::uint32_t secondChannels)
        : m_secondRate(secondRate), m_secondChannels(secondChannels)
    {
    }
    // Keeps the sink's address for decodeStep, so open must come first and the sink must outlive
    // the decoding. The file's content is never read, which is why the tests can write a single
    // "x" into it.
    decoderOpenResult open(filePtr, const uniString::utf8&, metadata&, pcmSink& sink) override
    {
        m_sink = &sink;
        return {};
    }
    decoderOpenResult readHeader(filePtr, const uniString::utf8&, metadata&) override { return {}; }
    bool decodeStep() override
    {
        // The post-increment makes only the first call take this branch. The tone is 220500 mono
        // samples, or 441000 bytes, pushed in a single putPcm call.
        if (m_steps++ == 0) {
            const std::vector<std::int16_t> pcm = pcmtest::tone(440.0, 22050, 1, 220500, 8000.0);
            m_sink->putPcm(22050, 1, pcm.data(), static_cast<std::uint32_t>(pcm.size() * 2));
            // The return value says whether another step is wanted: false ends the file after one
            // block, true leads to the block in the other format.
            return m_secondRate != 0;
        }
        // Silence is enough here because only the announced format matters. The 4096 samples
        // divide evenly into one or two channels, so the block holds whole frames either way.
        const std::vector<std::int16_t> pcm(4096, 0);
        m_sink->putPcm(m_secondRate, m_secondChannels, pcm.data(), static_cast<std::uint32_t>(pcm.size() * 2));
        return false;
    }

private:
    const std::uint32_t m_secondRate, m_secondChannels;
    pcmSink* m_sink = nullptr;
    int m_steps = 0;
};

// The decoder factory takes plain functions that carry no state, so each variant of the decoder
// needs a maker of its own.
std::unique_ptr<abstractDecoder> makeOneBlock() { return std::unique_ptr<abstractDecoder>(new oneBlockDecoder(0, 0)); }
std::unique_ptr<abstractDecoder> makeRateChange()
{
    return std::unique_ptr<abstractDecoder>(new oneBlockDecoder(44100, 1));
}
std::unique_ptr<abstractDecoder> makeChannelChange()
{
    return std::unique_ptr<abstractDecoder>(new oneBlockDecoder(22050, 2));
}

// Runs the converter thread; joined when it goes.
class converterRun {
public:
    // The thread starts here and works with the targets, so a test must fill them first and
    // declare them before this object; they are then destroyed only after the join.
    converterRun(const std::vector<endpointConfig>& endpoints, specialFileTargets& targets)
        : m_thread(endpoints, targets)
    {
        m_thread.start();
    }
    // A failed ASSERT returns from the test at once; joining here keeps the thread from outliving
    // the targets and folders it uses.
    ~converterRun() { stop(); }
    // In these tests action 1 converts the named file, or clears the type when the name is empty,
    // and action 0 ends the thread. Type 1 is the intro and type 0 the backup.
    void post(int action, const std::string& file, int type)
    {
        specialFileRequest r;
        r.action = action;
        r.file = uniString::utf8(file);
        r.type = type;
        m_thread.post(r);
    }
    // Seconds the thread took to end after the stop request.
    double stop()
    {
        // Tests may stop explicitly and the destructor stops again; the flag keeps the second call
        // from posting to and joining a thread that has already ended.
        if (m_stopped) return 0.0;
        m_stopped = true;
        const double at = steadySeconds();
        // Clear requests posted earlier are still carried out before the thread ends, but a
        // conversion under way is cut short. A test that needs a converted file must therefore
        // wait for it before calling stop.
        post(0, "", 0);
        m_thread.join();
        return steadySeconds() - at;
    }

private:
    Tthread<specialFileConverter> m_thread;
    bool m_stopped = false;
};

// The test body's locals go before these members, so the converter is joined and the broadcasters
// have removed their files before the folders and the log capture disappear.
class converter : public stallManagerFixture {
protected:
    void SetUp() override
    {
        stallManagerFixture::SetUp();
        // The option's value ends in a slash because the file name is appended directly, giving
        // paths such as <folder>/sfc-... The debug option is on because several tests look for the
        // converter's D lines.
        loadOptions("replaygaintmpdir=" + m_work.path() + "/\nfileconverterdebug=1");
    }
    // The converter's temporary files still in its folder.
    std::vector<std::string> tempFiles() const
    {
        std::vector<std::string> out;
        // Matches the first four characters of the bare file name, so other files in the folder
        // don't count; a name shorter than four characters simply compares unequal.
        for (const auto& f : std::filesystem::directory_iterator(m_work.path()))
            if (f.path().filename().string().compare(0, 4, "sfc-") == 0) out.push_back(f.path().string());
        return out;
    }

    testLog::capture m_log;
    tempDir m_work;   // the converter's temporary files
    tempDir m_input;  // the files it converts
};

struct formatCase {
    const char* name;
    int inRate, inChannels;
    int outRate, outChannels;
};

// Without this, googletest would print a failing parameter as raw bytes.
void PrintTo(const formatCase& c, std::ostream* os) { *os << c.name; }

class converterFormats : public converter, public ::testing::WithParamInterface<formatCase> {};

// One second of 16-bit mono at 22050 Hz is 44100 bytes and becomes 192000 at 48 kHz stereo, about
// 4.4 times as much; from 8000 Hz it is 12 times. The third case shrinks the data, and the last
// needs no change of rate or channels.
static const formatCase kFormats[] = {
    // More output per input frame than the input itself had: the work buffers must grow with the ratio.
    {"mono22050ToStereo48000", 22050, 1, 48000, 2},
    {"mono8000ToStereo48000", 8000, 1, 48000, 2},
    {"stereo48000ToMono22050", 48000, 2, 22050, 1},
    {"stereo44100Unchanged", 44100, 2, 44100, 2},
};

} // namespace

TEST_P(converterFormats, theFileComesBackInTheEndpointsFormat)
{
    const formatCase& c = GetParam();
    const std::string wav = m_input.file("intro.wav");
    writeWav(wav, c.inRate, c.inChannels, 4.0);
    recordingTargets targets;
    recordingBroadcaster& b = targets.add(0);
    converterRun run({endpoint(serverProtocol_v21, "mp3", c.outRate, c.outChannels, 128000)}, targets);
    run.post(1, wav, 1);
    // The conversion runs on the other thread, so the test polls for up to 60 seconds; on a
    // timeout the number of log lines is printed as a hint of how far it got.
    ASSERT_TRUE(waitFor([&] { return b.files() == 1; }, 60)) << m_log.lines().size();
    handed& h = b.file(0);
    EXPECT_EQ(1, h.type);
    // Handed over open, after its last byte.
    struct stat st;
    ASSERT_EQ(0, ::stat(h.name.c_str(), &st));
    // ftell includes bytes still in the stream's buffer while stat sees only those written out, so
    // equality shows both that the position is at the end and that the file was flushed.
    EXPECT_EQ(static_cast<long>(st.st_size), std::ftell(h.file.get()));
    // The mask strips the file type bits; what remains must let only the owner read and write.
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    const decodertest::decoded back = decodertest::decodeFile(h.name, "mp3");
    // Decoding reports its outcome as text, and this exact string means success.
    ASSERT_EQ("no error", back.failure);
    ASSERT_FALSE(back.blocks.empty());
    EXPECT_EQ(static_cast<std::uint32_t>(c.outRate), back.blocks[0].rate);
    EXPECT_EQ(static_cast<std::uint32_t>(c.outChannels), back.blocks[0].channels);
    // The samples are interleaved, so they are divided by channels and then by rate: 384000
    // samples at 48 kHz stereo are 192000 frames, or 4 seconds. The tolerance leaves room for the
    // delay and padding an MP3 encoder adds.
    const double seconds = static_cast<double>(back.samples.size()) / c.outChannels / c.outRate;
    EXPECT_NEAR(4.0, seconds, 0.25);
    EXPECT_EQ(0u, m_log.countStartingWith("E "));
}

// googletest allows only letters, digits and underscores in these names, so the names in the table
// must keep to that and be unique.
INSTANTIATE_TEST_SUITE_P(rates, converterFormats, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<formatCase>& i) { return std::string(i.param.name); });

TEST_F(converter, aWholeFileInOneBlockIsConvertedInPieces)
{
    // 441,000 bytes in, 1,920,000 bytes out at 48 kHz stereo: far more than one work buffer.
    decoderFactory::registerDecoder("oneblock", &makeOneBlock);
    // The extension selects the decoder, so it has to match the type registered just above.
    const std::string file = m_input.file("intro.oneblock");
    decodertest::writeFile(file, decodertest::text("x"));
    recordingTargets targets;
    recordingBroadcaster& b = targets.add(0);
    converterRun run({endpoint(serverProtocol_v21, "mp3", 48000, 2, 128000)}, targets);
    run.post(1, file, 1);
    // The result is kept and checked only after the null maker is registered, since a failed
    // ASSERT here would return and leave the test decoder in place for later tests.
    const bool handed = waitFor([&] { return b.files() == 1; }, 60);
    decoderFactory::registerDecoder("oneblock", nullptr);
    ASSERT_TRUE(handed);
    const decodertest::decoded back = decodertest::decodeFile(b.file(0).name, "mp3");
    ASSERT_FALSE(back.blocks.empty());
    EXPECT_EQ(48000u, back.blocks[0].rate);
    EXPECT_EQ(2u, back.blocks[0].channels);
    // 220500 input frames at 22050 Hz are 10 seconds; a converter that dropped what didn't fit
    // into one work buffer would come out far shorter.
    EXPECT_NEAR(10.0, static_cast<double>(back.samples.size()) / 2 / 48000, 0.25);
    EXPECT_EQ(0u, m_log.countStartingWith("E "));
}

TEST_F(converter, aFormatChangeWithinTheFileFailsItAndHandsNothingOver)
{
    static const struct {
        const char* type;
        decoderFactory::maker make;
        const char* error;
    } cases[] = {
        {"ratechange", &makeRateChange, "E [SPECIALFILECONVERTER] diskFunc frequency mismatch"},
        {"channelchange", &makeChannelChange, "E [SPECIALFILECONVERTER] diskFunc channels mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        decoderFactory::registerDecoder(c.type, c.make);
        const std::string file = m_input.file(std::string("intro.") + c.type);
        decodertest::writeFile(file, decodertest::text("x"));
        recordingTargets targets;
        recordingBroadcaster& b = targets.add(0);
        {
            // The second block has the endpoint's own rate or channel count, 44100 Hz or stereo,
            // so the error can only come from comparing it with the first block. The inner scope
            // joins the thread before the checks below, by which time the failed file must be
            // gone.
            converterRun run({endpoint(serverProtocol_v21, "mp3", 44100, 2, 128000)}, targets);
            run.post(1, file, 1);
            // Skips the "E " level prefix while waiting; the full line is checked afterwards. This
            // is an EXPECT so that a timeout still reaches the line that registers the null maker.
            EXPECT_TRUE(m_log.waitFor(c.error + 2, 30));
        }
        decoderFactory::registerDecoder(c.type, nullptr);
        EXPECT_TRUE(m_log.contains(c.error));
        EXPECT_EQ(0u, b.files());
        EXPECT_TRUE(tempFiles().empty());
    }
}

TEST_F(converter, eachVersion21EndpointGetsItsOwnFileFromOnePass)
{
    const std::string wav = m_input.file("backup.wav");
    writeWav(wav, 22050, 1, 3.0);
    // The version-2.1 endpoints sit at positions 1, 3 and 4 with others between them. A converter
    // that numbered only its own endpoints would hand the files to 0, 1 and 2 and fail here.
    const std::vector<endpointConfig> endpoints = {
        endpoint(serverProtocol_v1, "mp3", 44100, 2, 128000),
        endpoint(serverProtocol_v21, "mp3", 48000, 2, 128000),
        endpoint(serverProtocol_v2, "mp3", 44100, 2, 128000),
        endpoint(serverProtocol_v21, "mp3", 22050, 1, 32000),
        endpoint(serverProtocol_v21, "aacp", 44100, 2, 64000),
    };
    recordingTargets targets;
    recordingBroadcaster* b[5];
    // The endpoints that should get nothing have a broadcaster too, so a misdirected file is
    // recorded instead of going unnoticed.
    for (std::size_t i = 0; i < 5; ++i) b[i] = &targets.add(i);
    converterRun run(endpoints, targets);
    run.post(1, wav, 0);
    ASSERT_TRUE(waitFor([&] { return b[1]->files() == 1 && b[3]->files() == 1 && b[4]->files() == 1; }, 60));
    // Joined before the checks for zero files, so no late hand-over can slip past them.
    run.stop();
    EXPECT_EQ(0u, b[0]->files());
    EXPECT_EQ(0u, b[2]->files());

    const std::string s1 = b[1]->file(0).name, s3 = b[3]->file(0).name, s4 = b[4]->file(0).name;
    EXPECT_NE(s1, s3);
    EXPECT_NE(s3, s4);
    for (const std::string& name : {s1, s3, s4}) {
        // The 5 is the length of "/sfc-".
        EXPECT_EQ(m_work.path() + "/sfc-", name.substr(0, m_work.path().size() + 5));
        EXPECT_TRUE(m_log.contains("D [SPECIALFILECONVERTER] Temp file " + name + " created"));
    }
    for (std::size_t i : {1, 3}) {
        const decodertest::decoded back = decodertest::decodeFile(b[i]->file(0).name, "mp3");
        ASSERT_FALSE(back.blocks.empty()) << i;
        EXPECT_EQ(static_cast<std::uint32_t>(endpoints[i].samplerate), back.blocks[0].rate) << i;
        EXPECT_EQ(static_cast<std::uint32_t>(endpoints[i].channels), back.blocks[0].channels) << i;
    }
    // The AAC endpoint's file: ADTS frames.
    const std::string aac = readFile(s4);
    ASSERT_GT(aac.size(), 1000u);
    EXPECT_EQ(0xFF, static_cast<unsigned char>(aac[0]));
    // ADTS starts with twelve set bits: 0xFF and the upper half of this byte. The mask also keeps
    // the two layer bits, which must be 0, and ignores the MPEG version and checksum bits, so
    // 0xF0, 0xF1, 0xF8 and 0xF9 all pass.
    EXPECT_EQ(0xF0, static_cast<unsigned char>(aac[1]) & 0xF6);
    // The 32 kbit/s file is a quarter of the 128 kbit/s one, give or take.
    const double ratio = static_cast<double>(readFile(s1).size()) / static_cast<double>(readFile(s3).size());
    // Three seconds at 128 kbit/s are about 48000 bytes and at 32 kbit/s about 12000, whatever the
    // rate and channels.
    EXPECT_NEAR(4.0, ratio, 1.0);
    EXPECT_TRUE(m_log.contains("D [SPECIALFILECONVERTER] Converting file " + wav + " type backup"));
    EXPECT_TRUE(m_log.contains("D [SPECIALFILECONVERTER] File " + wav + " is opened"));
    // Only the handed-over files are left.
    EXPECT_EQ(3u, tempFiles().size());
}

TEST_F(converter, anEmptyFileNameClearsTheFileOnEveryVersion21Endpoint)
{
    recordingTargets targets;
    recordingBroadcaster& v21a = targets.add(0);
    recordingBroadcaster& v1 = targets.add(1);
    recordingBroadcaster& v21b = targets.add(2);
    converterRun run({endpoint(serverProtocol_v21, "mp3", 44100, 2, 128000),
                      endpoint(serverProtocol_v1, "mp3", 44100, 2, 128000),
                      endpoint(serverProtocol_v21, "aacp", 44100, 2, 64000)},
                     targets);
    run.post(1, "", 1);
    run.post(1, "", 0);
    // The join guarantees that both clear requests have been handled, so no polling is needed.
    run.stop();
    // The order counts as well: the intro's clear was posted first and must arrive first.
    EXPECT_EQ((std::vector<int>{1, 0}), v21a.clears());
    EXPECT_EQ((std::vector<int>{1, 0}), v21b.clears());
    EXPECT_TRUE(v1.clears().empty());
    EXPECT_EQ(0u, v21a.files() + v21b.files());
    EXPECT_TRUE(m_log.contains("D [SPECIALFILECONVERTER] Clearing file type intro"));
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(converter, withoutAVersion21EndpointAConversionOnlyLogsItsLine)
{
    const std::string wav = m_input.file("intro.wav");
    writeWav(wav, 44100, 2, 1.0);
    recordingTargets targets;
    recordingBroadcaster& v1 = targets.add(0);
    recordingBroadcaster& v20 = targets.add(1);
    converterRun run({endpoint(serverProtocol_v1, "mp3", 44100, 2, 128000),
                      endpoint(serverProtocol_v2, "mp3", 44100, 2, 128000)},
                     targets);
    run.post(1, wav, 1);
    run.post(1, "", 1);
    run.stop();
    // Two requests were posted but only one warning is expected: the conversion logs it, and the
    // clear request passes without a word.
    EXPECT_EQ(1u, m_log.countStartingWith("W [SPECIALFILECONVERTER] No Helixon (Vantor 2) endpoints"));
    EXPECT_TRUE(m_log.contains("W [SPECIALFILECONVERTER] No Helixon (Vantor 2) endpoints"));
    EXPECT_EQ(0u, v1.files() + v20.files());
    EXPECT_TRUE(v1.clears().empty());
    EXPECT_TRUE(v20.clears().empty());
    EXPECT_TRUE(tempFiles().empty());
}

TEST_F(converter, eachFailureCostsOnlyItsRequest)
{
    const std::string good = m_input.file("good.wav");
    writeWav(good, 44100, 2, 1.0);
    const std::string unknown = m_input.file("intro.xyz");
    decodertest::writeFile(unknown, decodertest::text("not audio"));
    const std::string missing = m_input.file("missing.wav");
    const std::string broken = m_input.file("broken.wav");
    // Carries the RIFF and WAVE marks but no usable chunks, so unlike the unknown extension it
    // fails inside a decoder that was found.
    decodertest::writeFile(broken, decodertest::text("RIFF....WAVEjunk"));
    recordingTargets targets;
    recordingBroadcaster& b = targets.add(0);
    converterRun run({endpoint(serverProtocol_v21, "mp3", 44100, 2, 128000)}, targets);
    run.post(1, unknown, 1);
    run.post(1, missing, 1);
    run.post(1, broken, 1);
    // Names a convertible file on purpose: if the unknown action were treated as a conversion, a
    // second file would arrive and the count of one below would fail.
    run.post(7, good, 1);
    // Posted last, so its arrival shows that the thread survived the requests before it.
    run.post(1, good, 1);
    ASSERT_TRUE(waitFor([&] { return b.files() == 1; }, 60));
    run.stop();
    EXPECT_TRUE(m_log.contains("E [SPECIALFILECONVERTER] Could not find a decoder for file " + unknown));
    EXPECT_TRUE(m_log.contains("E [SPECIALFILECONVERTER] could not open file " + missing));
    // One error each for the unknown type, the missing file and the broken one; the unknown action
    // is only a warning.
    EXPECT_EQ(3u, m_log.countStartingWith("E [SPECIALFILECONVERTER] "));
    EXPECT_TRUE(m_log.contains("W [SPECIALFILECONVERTER] Unknown action code."));
    EXPECT_EQ(1u, b.files());
    EXPECT_EQ(1u, tempFiles().size());
}

TEST_F(converter, aFolderThatTakesNoFileFailsTheRequest)
{
    // Replaces the folder set by SetUp with one that is never created, so making the temporary
    // file must fail.
    loadOptions("replaygaintmpdir=" + m_work.path() + "/absent/\nfileconverterdebug=0");
    const std::string wav = m_input.file("intro.wav");
    writeWav(wav, 44100, 2, 1.0);
    recordingTargets targets;
    recordingBroadcaster& b = targets.add(0);
    converterRun run({endpoint(serverProtocol_v21, "mp3", 44100, 2, 128000)}, targets);
    run.post(1, wav, 1);
    // The file name as configured, not as a failed mkstemp may leave it.
    EXPECT_TRUE(m_log.waitFor("[SPECIALFILECONVERTER] Could not create temp file " + m_work.path() +
                              "/absent/sfc-XXXXXX", 30));
    run.stop();
    EXPECT_EQ(0u, b.files());
}

TEST_F(converter, aBroadcasterThatRefusesTheFileCostsOnlyItsOwnFile)
{
    const std::string wav = m_input.file("intro.wav");
    writeWav(wav, 44100, 2, 1.0);
    recordingTargets targets;
    // The refusing broadcaster comes first, so the second one gets its file only if the converter
    // carries on after the exception.
    targets.add(0, true);
    recordingBroadcaster& taker = targets.add(1);
    // Endpoint 2's settings were refused at start: it has no broadcaster, and no file is made for it.
    converterRun run({endpoint(serverProtocol_v21, "mp3", 44100, 2, 128000),
                      endpoint(serverProtocol_v21, "mp3", 22050, 2, 64000),
                      endpoint(serverProtocol_v21, "mp3", 44100, 9, 64000)},
                     targets);
    run.post(1, wav, 1);
    ASSERT_TRUE(waitFor([&] { return taker.files() == 1; }, 60));
    run.stop();
    EXPECT_TRUE(m_log.contains("E [SPECIALFILECONVERTER] relaySpecialFile refused by the test"));
    // Endpoints 0 and 1 each open a file. A third line would mean that one was also made for the
    // endpoint without a broadcaster.
    EXPECT_EQ(2u, m_log.countStartingWith("D [SPECIALFILECONVERTER] Opening temp file "));
    // The refused one was removed; the taken one stays with its broadcaster.
    const std::vector<std::string> left = tempFiles();
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(taker.file(0).name, left[0]);
}

// Both ways of stopping must end the same; the name becomes part of the test's name.
struct stopCase {
    const char* name;
    bool stopFlag;  // as at shutdown: the flag first, then the stop request
};

void PrintTo(const stopCase& c, std::ostream* os) { *os << c.name; }

class converterStop : public converter, public ::testing::WithParamInterface<stopCase> {};

static const stopCase kStops[] = {{"stopFlag", true}, {"stopRequestAlone", false}};

TEST_P(converterStop, aStopInTheMiddleEndsPromptlyAndRemovesItsFiles)
{
    // Long enough that no machine converts it before the stop.
    const std::string wav = m_input.file("long.wav");
    // 300 seconds at 22050 Hz are 6615000 samples, or about 13 MB of input, resampled and encoded
    // twice.
    writeWav(wav, 22050, 1, 300.0);
    recordingTargets targets;
    recordingBroadcaster& b = targets.add(0);
    recordingBroadcaster& c = targets.add(1);
    converterRun run({endpoint(serverProtocol_v21, "mp3", 48000, 2, 128000),
                      endpoint(serverProtocol_v21, "aacp", 44100, 2, 64000)},
                     targets);
    run.post(1, wav, 1);
    // One temporary file per endpoint shows that the conversion has begun; the next wait makes
    // sure encoded data has reached both, so the stop interrupts the work itself and not its
    // preparation.
    ASSERT_TRUE(waitFor([&] { return tempFiles().size() == 2; }, 60));
    // Under way: the files grow.
    ASSERT_TRUE(waitFor([&] {
        for (const std::string& f : tempFiles())
            if (std::filesystem::file_size(f) == 0) return false;
        return true;
    }, 30));
    // Without the flag, the converter has to notice the waiting stop request in the middle of the
    // file; if it looked at its queue only between files, the time limit below would be at risk.
    if (GetParam().stopFlag) setStopFlag(true);
    const double took = run.stop();
    EXPECT_LT(took, 10.0);  // a decode step, not the rest of the file
    EXPECT_TRUE(m_log.contains("E [SPECIALFILECONVERTER] Killed"));
    // The thread has been joined and neither broadcaster took a file, so an empty folder means the
    // converter itself removed both unfinished files.
    EXPECT_TRUE(tempFiles().empty());
    EXPECT_EQ(0u, b.files() + c.files());
    EXPECT_EQ(2u, m_log.countStartingWith("D [SPECIALFILECONVERTER] Removing temp file "));
}

INSTANTIATE_TEST_SUITE_P(both, converterStop, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<stopCase>& i) { return std::string(i.param.name); });
