// The sound-card capture: a stand-in device that answers the settings as told (every set-up
// text and the device closed after it), a named pipe fed by writers that come and go (the
// PCM reaches the ring; open and close return without a writer), a regular file read at the
// pace of real time, the same values left alone and new ones reopening, lost audio logged only
// while no DJ is on the air, and a failed read stalling the capture.
#include "audio/capture.h"

#include "audio/decoderTestSupport.h"
#include "audio/sharedFlags.h"
#include "audio/sourceSelector.h"
#include "common/logCapture.h"
#include "platform/captureDevice.h"
#include "support/circularBuffer.h"
#include "support/uniString.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace decodertest;
using uniString::utf8;

namespace {

// How the stand-in device answers; set by each test before open.
struct fakeAnswers {
    int formatError = 0;  // errno of a failed call, 0 for none
    bool format = true;
    int channelsError = 0;
    uint32_t channels = 0;  // 0: what was asked
    int rateError = 0;
    uint32_t rate = 0;
    int readError = 0;  // a read fails with this once the pipe holds data
};
fakeAnswers g_answers;
std::atomic<int> g_openDevices{0};
int g_feed = -1;  // the test's end of the stand-in's pipe

class fakeDevice final : public captureDevice {
public:
    fakeDevice()
    {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        m_read = fds[0];
        g_feed = fds[1];
        ++g_openDevices;
    }
    ~fakeDevice() override
    {
        ::close(m_read);
        ::close(g_feed);
        g_feed = -1;
        --g_openDevices;
    }
    kind type() const noexcept override { return kind::soundCard; }
    bool setFormat16LE(bool& answered, int& error) override
    {
        if (g_answers.formatError) return (error = g_answers.formatError), false;
        answered = g_answers.format;
        return true;
    }
    bool setChannels(uint32_t asked, uint32_t& answered, int& error) override
    {
        if (g_answers.channelsError) return (error = g_answers.channelsError), false;
        answered = g_answers.channels ? g_answers.channels : asked;
        return true;
    }
    bool setSampleRate(uint32_t asked, uint32_t& answered, int& error) override
    {
        if (g_answers.rateError) return (error = g_answers.rateError), false;
        answered = g_answers.rate ? g_answers.rate : asked;
        return true;
    }
    int descriptor() const noexcept override { return m_read; }
    long readSome(uint8_t* to, size_t max, int& error) override
    {
        if (g_answers.readError) return (error = g_answers.readError), -1;
        const ssize_t got = ::read(m_read, to, max);
        return got > 0 ? long(got) : 0;
    }

private:
    int m_read = -1;
};

std::unique_ptr<captureDevice> openFake(const std::string&) { return std::unique_ptr<captureDevice>(new fakeDevice); }

// A DJ input whose air the test sets.
struct fakeDJ final : liveInput {
    std::atomic<bool> m_onAir{false};
    std::atomic<int> m_askedWhileOnAir{0};
    bool onAir(std::string& name) override
    {
        name = "dj";
        if (!m_onAir) return false;
        ++m_askedWhileOnAir;
        return true;
    }
    bool stream(std::string&, std::string&) override { return false; }
    void beginDecoding() override {}
    void endDecoding() noexcept override {}
};

// True once the condition holds, within a minute.
template <typename F>
bool eventually(F&& condition)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + seed);
    return b;
}

bytes drain(circularBuffer& ring)
{
    bytes out(ring.fill());
    out.resize(ring.read(out.data(), unsigned(out.size())));
    return out;
}

void writeAll(int fd, const bytes& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) done += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
}

class captureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_answers = fakeAnswers();
        g_captureActive = false;
    }
    void TearDown() override { g_captureActive = false; }
    tempDir m_dir;
};

}  // namespace

TEST_F(captureTest, everySetUpFailureIsLoggedAndClosesTheDevice)
{
    static const struct {
        fakeAnswers answers;
        const char* line;
    } cases[] = {
        {{EINVAL, true, 0, 0, 0, 0, 0}, "E [captureUnix] Error setting format to 16 bit little endian Invalid argument"},
        {{0, false, 0, 0, 0, 0, 0}, "E [captureUnix] Audio card does not support 16 bit little endian data"},
        {{0, true, ENOTTY, 0, 0, 0, 0},
         "E [captureUnix] Error setting audio card to 2 channels Inappropriate ioctl for device"},
        {{0, true, 0, 1, 0, 0, 0}, "E [captureUnix] Audio device does not support 2 channels "},
        {{0, true, 0, 0, EIO, 0, 0}, "E [captureUnix] Error setting sample rate Input/output error"},
        {{0, true, 0, 0, 0, 48000, 0}, "E [captureUnix] Audio device does not support sample rate 44100"},
    };
    circularBuffer ring(65536);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        g_answers = c.answers;
        testLog::capture log;
        capture cap(&ring, nullptr, &openFake);
        EXPECT_FALSE(cap.open(utf8("/dev/fake"), utf8(""), 44100, 2));
        EXPECT_FALSE(g_captureActive.load());
        EXPECT_EQ(0, g_openDevices.load());
        EXPECT_EQ((std::vector<std::string>{"I [captureUnix] Opening audio device /dev/fake", c.line}), log.lines());
    }
}

TEST_F(captureTest, aDeviceThatCannotBeOpenedLeavesTheCaptureClosed)
{
    circularBuffer ring(65536);
    static const struct {
        const char* device;
        const char* line;
    } cases[] = {
        {"", "E [captureUnix] Error opening audio device  No such file or directory"},
        {"/nonexistent/dsp", "E [captureUnix] Error opening audio device /nonexistent/dsp No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        testLog::capture log;
        capture cap(&ring);
        EXPECT_FALSE(cap.open(utf8(c.device), utf8(""), 44100, 2));
        EXPECT_FALSE(g_captureActive.load());
        EXPECT_TRUE(log.contains(c.line));
    }
}

TEST_F(captureTest, aSetUpSoundCardFeedsTheRingAndTheSameValuesChangeNothing)
{
    circularBuffer ring(65536);
    testLog::capture log;
    capture cap(&ring, nullptr, &openFake);
    ASSERT_TRUE(cap.open(utf8("/dev/fake"), utf8("line"), 44100, 2));
    EXPECT_TRUE(g_captureActive.load());
    const bytes first = pattern(10000, 1);
    writeAll(g_feed, first);
    ASSERT_TRUE(eventually([&] { return ring.fill() >= first.size(); }));
    EXPECT_EQ(first, drain(ring));

    // The same values: the running capture stays.
    EXPECT_TRUE(cap.open(utf8("/dev/fake"), utf8("line"), 44100, 2));
    EXPECT_EQ(1u, log.count("Opening audio device"));
    EXPECT_EQ(1, g_openDevices.load());
    // Another rate: closed, then opened again.
    EXPECT_TRUE(cap.open(utf8("/dev/fake"), utf8("line"), 48000, 2));
    EXPECT_EQ(2u, log.count("Opening audio device"));
    EXPECT_EQ(1, g_openDevices.load());
    EXPECT_TRUE(g_captureActive.load());

    cap.close();
    EXPECT_FALSE(g_captureActive.load());
    EXPECT_EQ(0, g_openDevices.load());
    cap.close();  // nothing left to close
}

TEST_F(captureTest, aFailedReadStallsTheCapture)
{
    circularBuffer ring(65536);
    testLog::capture log;
    capture cap(&ring, nullptr, &openFake);
    g_answers.readError = EIO;
    ASSERT_TRUE(cap.open(utf8("/dev/fake"), utf8(""), 44100, 2));
    writeAll(g_feed, pattern(16, 0));
    ASSERT_TRUE(log.waitFor("Input/output error"));
    EXPECT_TRUE(log.contains("E [captureUnix] Input/output error"));
    // Still the source on the air, with an empty ring, until it is closed.
    EXPECT_TRUE(g_captureActive.load());
    EXPECT_EQ(0u, ring.fill());
    cap.close();
    EXPECT_FALSE(g_captureActive.load());
}

TEST_F(captureTest, lostAudioIsLoggedOnlyWhileNoDJIsOnTheAir)
{
    circularBuffer ring(4096);
    fakeDJ dj;
    testLog::capture log;
    capture cap(&ring, &dj, &openFake);
    ASSERT_TRUE(cap.open(utf8("/dev/fake"), utf8(""), 44100, 2));
    writeAll(g_feed, pattern(4096, 0));
    ASSERT_TRUE(eventually([&] { return ring.fill() == 4096; }));
    // Full ring, no DJ: every read's excess is lost and logged.
    writeAll(g_feed, pattern(4096, 1));
    ASSERT_TRUE(log.waitFor("Processing delay"));
    EXPECT_TRUE(log.contains("W [captureUnix] Processing delay. Audio lost 4096 bytes"));

    dj.m_onAir = true;
    log.clear();
    writeAll(g_feed, pattern(4096, 2));
    // The thread asks about the DJ only for a read that did not fit.
    ASSERT_TRUE(eventually([&] { return dj.m_askedWhileOnAir.load() > 0; }));
    cap.close();
    EXPECT_EQ(0u, log.count("Processing delay"));
    // The ring keeps its first bytes: nothing is reordered.
    EXPECT_EQ(pattern(4096, 0), drain(ring));
}

// A writer far faster than the ring is emptied, in pieces of odd sizes: frames are lost while
// the ring is full, but only whole ones, so every frame read is one the writer wrote, in order.
TEST_F(captureTest, aFullRingStoresWholeFramesOnly)
{
    circularBuffer ring(4096);
    testLog::capture log;
    capture cap(&ring, nullptr, &openFake);
    ASSERT_TRUE(cap.open(utf8("/dev/fake"), utf8(""), 44100, 2));
    // Frame k: left k, right its complement, so a frame cut anywhere but at its edge shows.
    const int frames = 60000;
    bytes pcm(size_t(frames) * 4);
    for (int k = 0; k < frames; ++k) {
        const uint16_t left = uint16_t(k), right = uint16_t(~left);
        pcm[size_t(k) * 4] = uint8_t(left);
        pcm[size_t(k) * 4 + 1] = uint8_t(left >> 8);
        pcm[size_t(k) * 4 + 2] = uint8_t(right);
        pcm[size_t(k) * 4 + 3] = uint8_t(right >> 8);
    }
    std::atomic<bool> written{false};
    const auto begin = std::chrono::steady_clock::now();
    std::thread writer([&] {
        static const size_t pieces[] = {1, 3, 777, 5, 1001, 2, 4093, 7};
        for (size_t at = 0, i = 0; at < pcm.size(); ++i) {
            const size_t n = std::min(pieces[i % 8], pcm.size() - at);
            writeAll(g_feed, bytes(pcm.begin() + long(at), pcm.begin() + long(at + n)));
            at += n;
            // Some 1.5 MB/s, far more than the test below takes out of the ring.
            if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        written = true;
    });
    bytes got;
    while (!written || ring.fill() > 0) {
        bytes piece(std::min<unsigned>(ring.fill(), 256) / 4 * 4);
        piece.resize(ring.read(piece.data(), unsigned(piece.size())));
        got.insert(got.end(), piece.begin(), piece.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (written && ring.fill() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    writer.join();
    cap.close();
    ASSERT_EQ(0u, got.size() % 4);
    ASSERT_GT(got.size(), 4096u);
    EXPECT_GT(log.count("Processing delay"), 0u) << "the ring was never full";
    // One line a second at most, each carrying the count of the reads held back before it.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const auto [lines, reads] = log.linesAndEvents("[captureUnix] Processing delay. Audio lost ", 'W');
    EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 2);
    EXPECT_GT(reads, lines) << "every read that lost audio is counted";
    int last = -1;
    size_t broken = 0;
    for (size_t i = 0; i < got.size(); i += 4) {
        const uint16_t left = uint16_t(got[i] | got[i + 1] << 8), right = uint16_t(got[i + 2] | got[i + 3] << 8);
        if (right != uint16_t(~left) || int(left) <= last) ++broken;
        last = left;
    }
    EXPECT_EQ(0u, broken) << "of " << got.size() / 4 << " frames";
}

TEST_F(captureTest, aNamedPipeIsReadAsRawPcmWhileWritersComeAndGo)
{
    const std::string fifo = m_dir.file("capture.fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    circularBuffer ring(1 << 20);
    testLog::capture log;
    {
        // No writer yet: opens at once, and closes at once.
        capture idle(&ring);
        ASSERT_TRUE(idle.open(utf8(fifo), utf8(""), 22050, 1));
        EXPECT_TRUE(g_captureActive.load());
        idle.close();
        EXPECT_FALSE(g_captureActive.load());
    }
    EXPECT_TRUE(log.contains("I [captureUnix] " + fifo +
                             " is not a sound device: reading raw 16-bit little-endian PCM at 22050 Hz, 1 channels"));

    capture cap(&ring);
    ASSERT_TRUE(cap.open(utf8(fifo), utf8(""), 44100, 2));
    bytes expected;
    for (uint8_t writer = 0; writer < 3; ++writer) {
        SCOPED_TRACE(int(writer));
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bytes chunk = pattern(20000 + writer * 333, writer);
        writeAll(fd, chunk);
        ::close(fd);
        expected.insert(expected.end(), chunk.begin(), chunk.end());
        // Whole stereo frames reach the ring; a writer's last partial frame waits for the next.
        ASSERT_TRUE(eventually([&] { return ring.fill() >= expected.size() / 4 * 4; }));
    }
    EXPECT_EQ(bytes(expected.begin(), expected.begin() + expected.size() / 4 * 4), drain(ring));
    // The last writer has gone: close does not wait for another.
    cap.close();
    EXPECT_FALSE(g_captureActive.load());
}

TEST_F(captureTest, aRegularFileIsReadAtThePaceOfRealTime)
{
    // Two seconds of 8,000 Hz mono.
    const std::string path = m_dir.file("capture.raw");
    const bytes pcm = pattern(32000, 7);
    writeFile(path, pcm);
    circularBuffer ring(1 << 20);
    testLog::capture log;
    capture cap(&ring);
    ASSERT_TRUE(cap.open(utf8(path), utf8(""), 8000, 1));
    // Reads follow the clock, so the whole file cannot be there yet (a loaded machine is
    // only slower).
    EXPECT_LT(ring.fill(), pcm.size());
    ASSERT_TRUE(eventually([&] { return ring.fill() >= pcm.size(); }));
    EXPECT_EQ(pcm, drain(ring));
    // The end of the file leaves the capture on the air until it is closed.
    EXPECT_TRUE(g_captureActive.load());
    cap.close();
    EXPECT_FALSE(g_captureActive.load());
}
