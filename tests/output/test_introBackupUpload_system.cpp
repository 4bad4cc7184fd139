// Intro and backup files through a version-2.1 broadcaster to the stand-in
// version-2 server: the announcement and the data frames between the audio
// frames, clear requests, refused and malformed replies, files that cannot be
// sent, the files sent again after a new login, and the refusal of protocol 2.0.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logCapture.h"
#include "hlx2peer.h"
#include "output/helixonFrame.h"
#include "output/hlx2Broadcaster.h"
#include "support/fileUtils.h"

using namespace outtest;

namespace {

const int kBitRate = 128000;

// A broadcaster thread for the test; stopped and joined when it goes.
class uploader {
public:
    // The thread starts here and reads from the ring until the destructor has joined it, so the
    // ring must outlive this object.
    uploader(int port, encoderOutputBuffer& ring, bool protocol21)
        : m_thread("127.0.0.1", port, 7, "dj", "s3cret", "mp3", kBitRate, false, true, &ring, protocol21)
    {
        m_thread.start();
    }
    // The stop flag comes first, since join() would otherwise wait for a thread that has no reason
    // to end. In the tests the peer is declared before the uploader, so it is still there while
    // the thread winds down.
    ~uploader()
    {
        setStopFlag(true);
        m_thread.join();
    }
    hlx2Broadcaster& b() { return m_thread; }
    bool streaming(double seconds) { return waitFor([&] { return m_thread.status() == "OK"; }, seconds); }

private:
    Tthread<hlx2Broadcaster> m_thread;
};

// Bytes that differ from position to position, so that a chunk out of place shows.
std::string pattern(std::size_t n, unsigned seed)
{
    // The same length and seed give the same bytes again, which lets a test rebuild the expected
    // content instead of keeping it.
    std::string s(n, '\0');
    unsigned v = seed;
    for (char& c : s) {
        // A linear congruential step; unsigned overflow wraps by definition. The byte is taken
        // from bits 16 to 23 because the low bits of such a generator repeat after a few steps.
        // Seed 1 gives 1103527590, and shifted by 16 that is 16838, so the first byte is 0xC6.
        v = v * 1103515245u + 12345u;
        c = static_cast<char>(v >> 16);
    }
    return s;
}

class specialFiles : public stallManagerFixture {
protected:
    void SetUp() override
    {
        stallManagerFixture::SetUp();
        loadOptions("streamtitle=Test Radio\nhlxdebug=0");
    }
    static const std::vector<std::uint8_t>& mp3()
    {
        // Built at the first call and shared by the tests of the program, so the encoding is paid
        // for once.
        static const std::vector<std::uint8_t> bytes = mp3Bytes(kBitRate, 20.0);
        return bytes;
    }
    static hlx2peer* newPeer()
    {
        return new hlx2peer({"--user", "dj", "--auth", "s3cret", "--stream-id", "7", "--key", "k3y"});
    }
    // A temporary file as the converter hands it over: open, after its last byte.
    filePtr tempFile(const std::string& name, const std::string& content)
    {
        const std::string path = m_dir.file(name);
        // "w+b" allows reading as well as writing, so the broadcaster can go back and read the
        // content through this same handle.
        filePtr f(openFile(uniString::utf8(path), "w+b"));
        // Throws because a fatal ASSERT cannot be used in a function that returns a value; the
        // framework reports the exception as a failure of the test.
        if (!f) throw std::runtime_error("cannot create " + path);
        if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f.get()) != content.size())
            throw std::runtime_error("cannot write " + path);
        return f;
    }
    // The handle and the name must belong to the same file: the content is read through one, and
    // the file is logged and deleted by the other. Type 1 is the intro, type 0 the backup.
    void relay(hlx2Broadcaster& b, const std::string& name, const std::string& content, int type)
    {
        b.relaySpecialFile(tempFile(name, content), uniString::utf8(m_dir.file(name)), type);
    }
    // Shows what became of a relayed file: a dropped or replaced one is deleted, while one kept
    // for the next login stays on disk.
    bool exists(const std::string& name) const { return std::filesystem::exists(m_dir.file(name)); }

    testLog::capture m_log;
    encoderOutputBuffer m_ring{262144};
    tempDir m_dir;
};

} // namespace

TEST_F(specialFiles, anIntroGoesOutInPiecesOfTheLargestPayloadBetweenAudioFrames)
{
    std::unique_ptr<hlx2peer> peer(newPeer());
    uploader u(peer->port(), m_ring, true);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(u.streaming(20)) << u.b().status();
    // With audio already flowing, the announcement below has to find its place between audio
    // frames and not before the first one.
    ASSERT_TRUE(waitFor([&] { return !peer->arrivals(1).empty(); }, 10));

    const std::string intro = pattern(40000, 1);
    relay(u.b(), "intro.mp3", intro, 1);
    ASSERT_TRUE(waitFor([&] { return peer->uploads().size() == 1; }, 20));

    const std::vector<hlxFileFrame> frames = peer->fileFrames(1);
    // One announcement and three data frames: 16377 + 16377 + 7246 = 40000. Only the last frame is
    // shorter than the largest payload.
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ(helixon::FILETRANSFERBEGIN, frames[0].type);
    EXPECT_EQ("intro:40000", frames[0].text);
    EXPECT_EQ(11u, frames[0].bytes);  // no NUL
    static const std::size_t kChunks[] = {16377, 16377, 7246};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(helixon::FILETRANSFERDATA, frames[i + 1].type) << i;
        EXPECT_EQ(kChunks[i], frames[i + 1].bytes) << i;
        // At least one audio frame between each file frame and the next.
        EXPECT_GT(frames[i + 1].audioBefore, frames[i].audioBefore) << i;
    }
    // The peer's record reads: connection number, type, length, running number of the upload.
    EXPECT_NE(std::string::npos, peer->uploads()[0].find("upload 1 intro 40000 1"));
    EXPECT_EQ(intro, peer->uploaded(1));

    const std::string p = u.b().logPrefix();
    // This line is logged before the data goes out, so it must be there by now. The success line
    // comes after the peer has the file, hence the wait.
    EXPECT_TRUE(m_log.contains("I " + p + "Transfering intro file to server. Length=40000"));
    EXPECT_TRUE(m_log.waitFor(p + "intro succesfully transfered to server", 5));
    // The server's file stays on disk, to be sent again after a reconnection.
    EXPECT_TRUE(exists("intro.mp3"));
    // The audio goes on.
    const std::size_t before = peer->arrivals(1).size();
    // Two more audio frames could already have been on their way; a third shows that the sender
    // went on.
    EXPECT_TRUE(waitFor([&] { return peer->arrivals(1).size() > before + 2; }, 10));
    EXPECT_EQ(1u, peer->connections());
}

TEST_F(specialFiles, aClearRequestSendsTheTypeWithLengthZeroAndNoData)
{
    std::unique_ptr<hlx2peer> peer(newPeer());
    uploader u(peer->port(), m_ring, true);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(u.streaming(20)) << u.b().status();

    u.b().clearSpecialFiles(0);
    ASSERT_TRUE(waitFor([&] { return peer->eventsOf("clear").size() == 1; }, 10));
    EXPECT_NE(std::string::npos, peer->eventsOf("clear")[0].find("clear 1 backup"));
    EXPECT_TRUE(m_log.contains("I " + u.b().logPrefix() + "Clearing backup file from server."));
    // Gives the broadcaster time for several more frames, so that data wrongly sent after the
    // announcement would have arrived before the frames are counted.
    const std::size_t audio = peer->arrivals(1).size();
    ASSERT_TRUE(waitFor([&] { return peer->arrivals(1).size() > audio + 3; }, 10));
    const std::vector<hlxFileFrame> frames = peer->fileFrames(1);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("backup:0", frames[0].text);
    EXPECT_EQ(8u, frames[0].bytes);
    EXPECT_TRUE(peer->eventsOf("stray-data").empty());
}

TEST_F(specialFiles, aFileOfLengthZeroIsDroppedAndItsTemporaryFileDeleted)
{
    std::unique_ptr<hlx2peer> peer(newPeer());
    uploader u(peer->port(), m_ring, true);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(u.streaming(20)) << u.b().status();

    relay(u.b(), "empty.mp3", "", 1);
    // Waits for a part of the message first; the complete line with the path is compared next.
    ASSERT_TRUE(m_log.waitFor("specialFileCheck Length of file", 10));
    EXPECT_TRUE(m_log.contains("E [HLX2] specialFileCheck Length of file " + m_dir.file("empty.mp3") + " is zero"));
    EXPECT_TRUE(waitFor([&] { return !exists("empty.mp3"); }, 5));
    // A file after it still goes.
    relay(u.b(), "backup.mp3", pattern(100, 2), 0);
    ASSERT_TRUE(waitFor([&] { return peer->uploads().size() == 1; }, 10));
    EXPECT_EQ(pattern(100, 2), peer->uploaded(1));
    // One announcement and one data frame, both for the backup: the empty file was not even
    // announced.
    ASSERT_EQ(2u, peer->fileFrames(1).size());
    EXPECT_EQ("backup:100", peer->fileFrames(1)[0].text);
    EXPECT_EQ("OK", u.b().status());
}

TEST_F(specialFiles, aNullFileOrAnEmptyNameIsIgnoredWithAWarning)
{
    std::unique_ptr<hlx2peer> peer(newPeer());
    uploader u(peer->port(), m_ring, true);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(u.streaming(20)) << u.b().status();
    u.b().relaySpecialFile(nullptr, uniString::utf8("x.mp3"), 1);
    u.b().relaySpecialFile(tempFile("named.mp3", "abc"), uniString::utf8(), 1);
    const std::string warning = "W " + u.b().logPrefix() + "relaySpecialFile() got null file handle or empty name";
    // Counted without a wait: the warning is logged in the caller's thread before relaySpecialFile
    // returns.
    EXPECT_EQ(2u, m_log.countStartingWith(warning));
    const std::size_t audio = peer->arrivals(1).size();
    ASSERT_TRUE(waitFor([&] { return peer->arrivals(1).size() > audio + 3; }, 10));
    EXPECT_TRUE(peer->fileFrames(1).empty());
}

TEST_F(specialFiles, aRefusedFileCostsOnlyThatFile)
{
    std::unique_ptr<hlx2peer> peer(newPeer());
    // Set before the login, so the very first announcement of an intro meets the refusal.
    peer->command("refuse-file intro no room for intros");
    uploader u(peer->port(), m_ring, true);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(u.streaming(20)) << u.b().status();

    relay(u.b(), "intro.mp3", pattern(20000, 3), 1);
    relay(u.b(), "backup.mp3", pattern(30000, 4), 0);
    // The one upload that completes is the backup, queued second. Once it is through, the intro
    // ahead of it has been dealt with, so the checks below need no further wait.
    ASSERT_TRUE(waitFor([&] { return peer->uploads().size() == 1; }, 20));
    EXPECT_NE(std::string::npos, peer->uploads()[0].find("upload 1 backup 30000"));
    EXPECT_EQ(pattern(30000, 4), peer->uploaded(1));
    EXPECT_EQ(1u, peer->eventsOf("refused").size());
    EXPECT_TRUE(m_log.contains("E [HLX2] File transfer failed because no room for intros"));
    EXPECT_FALSE(exists("intro.mp3"));
    EXPECT_TRUE(exists("backup.mp3"));
    // No data of the refused file went out: the announcement, then the backup's.
    const std::vector<hlxFileFrame> frames = peer->fileFrames(1);
    // Two announcements, then the backup in two pieces: 16377 + 13623 = 30000.
    ASSERT_EQ(4u, frames.size());
    EXPECT_EQ("intro:20000", frames[0].text);
    EXPECT_EQ("backup:30000", frames[1].text);
    EXPECT_EQ("OK", u.b().status());
    EXPECT_EQ(1u, peer->connections());
}

// One way for the server to answer the announcement wrongly. The name becomes the suffix of the
// test's name, the command is given to the peer before the login.
struct badReply {
    const char* name;
    const char* command;
    const char* error;  // after "E [HLX2] "
};

// The framework finds this overload by the argument's type and prints the name in messages instead
// of the raw bytes of the struct.
void PrintTo(const badReply& r, std::ostream* os) { *os << r.name; }

class specialFileReply : public specialFiles, public ::testing::WithParamInterface<badReply> {};

// The text after "NAK:" is the reason that ends up in the log. In the last case the message type
// is given in hexadecimal and logged in decimal: 0x1051 is 4177.
static const badReply kBadReplies[] = {
    {"refused", "answer FILETRANSFERBEGIN NAK:disk full", "File transfer failed because disk full"},
    {"unknown", "answer FILETRANSFERBEGIN MAYBE", "Unknown file transfer response [MAYBE]"},
    {"wrongType", "answer-type FILETRANSFERBEGIN 1051 ACK",
     "Unexpected message type (4177) in file transfer response."},
};

TEST_P(specialFileReply, dropsTheFileAndStreamingGoesOn)
{
    std::unique_ptr<hlx2peer> peer(newPeer());
    peer->command(GetParam().command);
    uploader u(peer->port(), m_ring, true);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(u.streaming(20)) << u.b().status();
    relay(u.b(), "intro.mp3", pattern(5000, 5), 1);
    ASSERT_TRUE(m_log.waitFor(GetParam().error, 10));
    EXPECT_TRUE(m_log.contains(std::string("E [HLX2] ") + GetParam().error));
    EXPECT_TRUE(waitFor([&] { return !exists("intro.mp3"); }, 5));
    const std::size_t audio = peer->arrivals(1).size();
    ASSERT_TRUE(waitFor([&] { return peer->arrivals(1).size() > audio + 3; }, 10));
    // Only the announcement: after a bad reply not one data frame may follow.
    EXPECT_EQ(1u, peer->fileFrames(1).size());
    EXPECT_EQ("OK", u.b().status());
    EXPECT_EQ(1u, peer->connections());
}

// The suffix may hold letters, digits and underscores, so the names in the table must keep to
// these.
INSTANTIATE_TEST_SUITE_P(eachReply, specialFileReply, ::testing::ValuesIn(kBadReplies),
                         [](const ::testing::TestParamInfo<badReply>& i) { return std::string(i.param.name); });

TEST_F(specialFiles, afterAReconnectionTheIntroGoesFirstThenTheBackupThenWhatCameLater)
{
    std::unique_ptr<hlx2peer> peer(newPeer());
    uploader u(peer->port(), m_ring, true);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(u.streaming(20)) << u.b().status();

    // The backup goes first here, so the order after the login, intro before backup, cannot be
    // mistaken for the order of arrival.
    relay(u.b(), "backup1.mp3", pattern(18000, 6), 0);
    relay(u.b(), "intro1.mp3", pattern(9000, 7), 1);
    ASSERT_TRUE(waitFor([&] { return peer->uploads().size() == 2; }, 20));
    peer->command("close");
    // "Disconnected - " is 15 characters long; the reason after it is left open. A shorter status
    // such as "OK" compares as different.
    ASSERT_TRUE(waitFor([&] { return u.b().status().compare(0, 15, "Disconnected - ") == 0; }, 20));
    // Queued while the broadcaster waits to connect again.
    relay(u.b(), "backup2.mp3", pattern(500, 8), 0);
    // Two uploads from the first connection and three from the second: the kept intro, the kept
    // backup and the newly queued backup. The long limit covers the wait before the broadcaster
    // connects again.
    ASSERT_TRUE(waitFor([&] { return peer->uploads().size() == 5; }, 60));

    const std::vector<std::string> uploads = peer->uploads();
    // The upload numbers run on over both connections, so the first upload of connection 2 has
    // number 3.
    EXPECT_NE(std::string::npos, uploads[2].find("upload 2 intro 9000 3"));
    EXPECT_NE(std::string::npos, uploads[3].find("upload 2 backup 18000 4"));
    EXPECT_NE(std::string::npos, uploads[4].find("upload 2 backup 500 5"));
    EXPECT_EQ(pattern(9000, 7), peer->uploaded(3));
    EXPECT_EQ(pattern(18000, 6), peer->uploaded(4));
    EXPECT_EQ(pattern(500, 8), peer->uploaded(5));
    // The newer backup replaced the older one, whose temporary file went.
    EXPECT_TRUE(waitFor([&] { return !exists("backup1.mp3"); }, 5));
    EXPECT_TRUE(exists("backup2.mp3"));
    EXPECT_TRUE(exists("intro1.mp3"));
}

TEST_F(specialFiles, aDisconnectWhileTheAnnouncementWaitsAnnouncesItAgainAfterTheLogin)
{
    std::unique_ptr<hlx2peer> peer(newPeer());
    peer->command("hang-up FILETRANSFERBEGIN");
    uploader u(peer->port(), m_ring, true);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(u.streaming(20)) << u.b().status();
    relay(u.b(), "intro.mp3", pattern(3000, 9), 1);
    ASSERT_TRUE(waitFor([&] { return u.b().status().compare(0, 15, "Disconnected - ") == 0; }, 20));
    // The peer has to behave again before the next login, or it would hang up on the repeated
    // announcement too.
    peer->command("normal");
    ASSERT_TRUE(waitFor([&] { return peer->uploads().size() == 1; }, 60));
    // Connection 2, yet upload 1: the attempt that was cut off never counted as an upload.
    EXPECT_NE(std::string::npos, peer->uploads()[0].find("upload 2 intro 3000 1"));
    EXPECT_EQ(pattern(3000, 9), peer->uploaded(1));
}

TEST_F(specialFiles, protocol20RefusesUploadsAndClearsWithItsText)
{
    std::unique_ptr<hlx2peer> peer(newPeer());
    uploader u(peer->port(), m_ring, false);
    ringFeeder feeder(m_ring, mp3(), 0);
    ASSERT_TRUE(u.streaming(20)) << u.b().status();
    const std::string text = "Helixon 2.0 does not support special file relays";
    // A plain try block instead of EXPECT_THROW, because the text of the exception is checked as
    // well. ADD_FAILURE catches the case where nothing is thrown.
    try {
        relay(u.b(), "intro.mp3", pattern(100, 10), 1);
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(text, e.what());
    }
    try {
        u.b().clearSpecialFiles(0);
        ADD_FAILURE() << "no refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(text, e.what());
    }
    // The refused file stays the caller's.
    EXPECT_TRUE(exists("intro.mp3"));
    // The refusals must leave the stream untouched: audio still arrives, and no file frame is
    // among it.
    const std::size_t audio = peer->arrivals(1).size();
    ASSERT_TRUE(waitFor([&] { return peer->arrivals(1).size() > audio + 3; }, 10));
    EXPECT_TRUE(peer->fileFrames(1).empty());
}
