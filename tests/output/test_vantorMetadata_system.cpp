// The version-1 title sender against the stand-in server: the request byte
// for byte at its send time, retries every five seconds, the five-minute
// stale rule, the display pattern, a newer title replacing a waiting or
// failing one, and the stop flag.

#include <chrono>
#include <memory>

#include "metadata/metadata.h"
#include "output/vantorMetadata.h"
#include "common/logCapture.h"
#include "v1peer.h"

using namespace outtest;
using uniString::utf8;

namespace {

// Uses the system clock, not a steady one, because the results go into setSendTimeMs and are
// compared with peerTitle::time, which counts wall-clock seconds; dividing by 1000.0 there keeps
// the milliseconds.
std::int64_t epochMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The tail of the expected request, from the space after the URL to the blank line that ends an
// HTTP header; tests put only the URL part in front of it.
const std::string kAgent = " HTTP/1.0\r\nUser-Agent:Strevix Title Update(Mozilla)\r\n\r\n";

// Builds a title with both a file path and ID3 artist and title tags. The tests expect "A - T", so
// a path showing up in a sent title would mean the tags were ignored. sendTime has whole seconds;
// tests that need milliseconds pass 0 and call setSendTimeMs afterwards.
trackInfo song(const char* artist, const char* title, time_t sendTime)
{
    trackInfo t;
    t.m_title = utf8("/music/file.mp3");
    t.m_metadata.set("TPE1", new plainTextValue({utf8(artist)}));
    t.m_metadata.set("TIT2", new plainTextValue({utf8(title)}));
    t.m_sendTime = sendTime;
    return t;
}

// A title thread for the test; stopped and joined when it goes.
class runningSender {
public:
    // The thread runs as soon as the object exists, so titles can be handed over at once. With
    // followsStream left false a due title goes out without any streamOnAir call.
    runningSender(int port, const std::string& password, bool followsStream = false)
        : m_sender(new Tthread<vantorMetadata>("127.0.0.1", static_cast<unsigned>(port), password, followsStream))
    {
        m_sender->start();
    }
    // The flag must be raised before the join, which otherwise waits for a thread that has no
    // reason to end. The flag is shared by the whole program and stays up afterwards, so a test
    // that starts another sender must lower it first. Declared after the peer, a sender also ends
    // before its server does.
    ~runningSender()
    {
        setStopFlag(true);
        m_sender->join();
    }
    vantorMetadata& sender() { return *m_sender; }

private:
    std::unique_ptr<Tthread<vantorMetadata>> m_sender;
};

class titleSender : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A sender's destructor leaves the stop flag raised and options are global, so both are
        // put back on either side of a test.
        setStopFlag(false);
        g_config.reset();
    }
    void TearDown() override
    {
        setStopFlag(false);
        g_config.reset();
    }
    // As a fixture member it outlives the senders local to a test body, and so also catches lines
    // written while their threads end.
    testLog::capture m_log;
};

} // namespace

TEST_F(titleSender, sendsTheRequestByteForByteAtItsSendTime)
{
    // The pattern turns into "Radio: A - T": %t gives the stream title, %R the artist, %N the
    // title, and the bracketed text stands between the two.
    loadOptions("displaymetadatapattern=%t: %R[ - ]%N\nstreamtitle=Radio\nvantordebug=1");
    // The space and the ampersand must arrive as %20 and %26; a bare ampersand would end the pass
    // parameter early.
    v1peer peer({"--password", "p w&x"});
    runningSender s(peer.port(), "p w&x");
    // Ten seconds ahead, so that a title sent on arrival would clearly miss the lower bound below.
    const time_t due = time(nullptr) + 10;
    s.sender().putTrackInfo(song("A", "T", due));

    ASSERT_TRUE(waitFor([&] { return !peer.titles().empty(); }, 30));
    const peerTitle got = peer.titles()[0];
    EXPECT_EQ("Radio: A - T", got.song);
    EXPECT_EQ("200", got.status);
    EXPECT_GE(got.time, static_cast<double>(due) - 0.5);
    EXPECT_LE(got.time, static_cast<double>(due) + 2.5);
    // titleRequest counts from 1, while titles() is indexed from 0.
    EXPECT_EQ("GET /admin.cgi?pass=p%20w%26x&mode=updinfo&song=Radio%3A%20A%20-%20T" + kAgent, peer.titleRequest(1));
    EXPECT_EQ(due, s.sender().lastTaken().m_sendTime);

    // One request only, logged without its password.
    sleepSeconds(1.0);
    EXPECT_EQ(1u, peer.titles().size());
    EXPECT_TRUE(m_log.contains('I', "[VANTORMETADATA] Metadata string [Radio: A - T]"));
    EXPECT_TRUE(m_log.contains('I', "[VANTORMETADATA] Sending metadata"));
    EXPECT_TRUE(m_log.contains(
        'D', "[VANTORMETADATA] Title request [GET /admin.cgi?pass=*****&mode=updinfo&song=Radio%3A%20A%20-%20T HTTP/1.0]"));
    // Searches the lines of every level for the password in its escaped and its plain form, since
    // either one would give it away.
    for (const testLog::logLine& l : m_log.entries()) {
        EXPECT_EQ(std::string::npos, l.second.find("p%20w")) << l.second;
        EXPECT_EQ(std::string::npos, l.second.find("p w&x")) << l.second;
    }
}

TEST_F(titleSender, aRefusedRequestIsTriedAgainFiveSecondsLater)
{
    static const struct {
        const char* setup;
        const char* error;
    } cases[] = {
        {"title-lf off", "[VANTORMETADATA] waitToSend - sendTitle title response returned error. HTTP/1.0 403 Forbidden"},
        // An LF-only refusal is a refusal too.
        {"title-lf on", "[VANTORMETADATA] waitToSend - sendTitle title response returned error. HTTP/1.0 403 Forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        // The sender of the case before raised the flag on its way out; left up, it would stop the
        // new one.
        setStopFlag(false);
        m_log.clear();
        // The password is right, so the 403 comes from the title status alone and one command can
        // turn it into a success.
        v1peer peer({"--password", "pw", "--title-status", "403"});
        peer.command(c.setup);
        runningSender s(peer.port(), "pw");
        s.sender().putTrackInfo(song("A", "T", time(nullptr)));
        ASSERT_TRUE(waitFor([&] { return peer.titles().size() == 1; }, 20));
        EXPECT_EQ("403", peer.titles()[0].status);
        // The status changes only once the refusal has been logged, so the second attempt is a
        // retry and not part of the first.
        EXPECT_TRUE(m_log.waitFor(c.error, 10));
        peer.command("title-status 200");
        ASSERT_TRUE(waitFor([&] { return peer.titles().size() == 2; }, 20));
        const std::vector<peerTitle> t = peer.titles();
        EXPECT_EQ("200", t[1].status);
        EXPECT_EQ("A - T", t[1].song);
        // The gap is measured between the peer's own arrival times, with half a second allowed
        // below the five and two and a half above.
        EXPECT_GE(t[1].time - t[0].time, 4.5);
        EXPECT_LE(t[1].time - t[0].time, 7.5);
        sleepSeconds(6.0);
        EXPECT_EQ(2u, peer.titles().size());  // success ends the retries
    }
}

TEST_F(titleSender, aServerThatClosesWithoutAReplyCountsAsSuccess)
{
    v1peer peer({"--password", "pw", "--title-silent"});
    runningSender s(peer.port(), "pw");
    s.sender().putTrackInfo(song("A", "T", time(nullptr)));
    ASSERT_TRUE(waitFor([&] { return peer.titles().size() == 1; }, 20));
    // Longer than the five-second retry wait, so a second attempt would have shown up by now.
    sleepSeconds(7.0);
    EXPECT_EQ(1u, peer.titles().size());
    EXPECT_EQ(0u, m_log.count("waitToSend - "));
}

TEST_F(titleSender, aTitleMoreThanFiveMinutesLateIsDropped)
{
    v1peer peer({"--password", "pw"});
    runningSender s(peer.port(), "pw");
    const time_t now = time(nullptr);
    // One second past the limit of 300; the title 250 seconds late below is still inside it.
    s.sender().putTrackInfo(song("Stale", "One", now - 301));
    // Waits for the drop before handing over the next title, which could otherwise take the stale
    // one's place before its age is judged.
    ASSERT_TRUE(m_log.waitFor("[VANTORMETADATA] Dropped stale metadata", 10));
    s.sender().putTrackInfo(song("Late", "One", now - 250));  // late, but still sent
    ASSERT_TRUE(waitFor([&] { return peer.titles().size() == 1; }, 20));
    EXPECT_EQ("Late - One", peer.titles()[0].song);
    EXPECT_TRUE(m_log.contains('W', "[VANTORMETADATA] Dropped stale metadata"));
    EXPECT_EQ(1u, m_log.count("Dropped stale metadata"));
}

TEST_F(titleSender, aFailingTitleIsReplacedByTheNextOne)
{
    v1peer peer({"--password", "pw", "--title-status", "403"});
    runningSender s(peer.port(), "pw");
    s.sender().putTrackInfo(song("Failing", "1", time(nullptr)));
    ASSERT_TRUE(waitFor([&] { return peer.titles().size() == 1; }, 20));
    peer.command("title-status 200");
    // Within its retry wait: the newer title goes at its own time, not 5 s later.
    const std::int64_t due = epochMs() + 1000;
    trackInfo next = song("Next", "2", 0);
    next.setSendTimeMs(due);
    s.sender().putTrackInfo(next);
    ASSERT_TRUE(waitFor([&] { return peer.titles().size() >= 2; }, 20));
    const peerTitle got = peer.titles()[1];
    EXPECT_EQ("Next - 2", got.song);
    EXPECT_EQ("200", got.status);
    // A twentieth of a second is allowed for an early send. The upper bound separates a send at
    // the title's own time from one at the end of the retry wait.
    EXPECT_GE(got.time, due / 1000.0 - 0.05);
    EXPECT_LE(got.time, due / 1000.0 + 0.5);
    sleepSeconds(6.0);
    EXPECT_EQ(2u, peer.titles().size());  // the failing one is not tried again
}

TEST_F(titleSender, aNewerTitleDueLaterLetsTheWaitingOneGoFirst)
{
    // A short track: its title is still waiting when the next one is handed over.
    v1peer peer({"--password", "pw"});
    runningSender s(peer.port(), "pw");
    // Both titles are handed over before either is due, 1.5 and 3 seconds ahead. A newer title
    // replaces a waiting one when it is already due, but not when its time comes later.
    const std::int64_t first = epochMs() + 1500, second = first + 1500;
    trackInfo a = song("Short", "1", 0), b = song("Next", "2", 0);
    a.setSendTimeMs(first);
    b.setSendTimeMs(second);
    s.sender().putTrackInfo(a);
    s.sender().putTrackInfo(b);
    ASSERT_TRUE(waitFor([&] { return peer.titles().size() == 2; }, 20));
    EXPECT_EQ("Short - 1", peer.titles()[0].song);
    EXPECT_EQ("Next - 2", peer.titles()[1].song);
    EXPECT_GE(peer.titles()[0].time, first / 1000.0 - 0.05);
    EXPECT_GE(peer.titles()[1].time, second / 1000.0 - 0.05);
}

TEST_F(titleSender, aTitleIsSentToTheMillisecond)
{
    v1peer peer({"--password", "pw"});
    runningSender s(peer.port(), "pw");
    trackInfo t = song("A", "T", 0);
    // The odd 300 ms matter: a sender that rounded to whole seconds could be off by most of a
    // second and miss the narrow window below.
    const std::int64_t due = epochMs() + 2300;
    t.setSendTimeMs(due);
    s.sender().putTrackInfo(t);
    ASSERT_TRUE(waitFor([&] { return !peer.titles().empty(); }, 20));
    EXPECT_GE(peer.titles()[0].time, due / 1000.0 - 0.05);
    EXPECT_LE(peer.titles()[0].time, due / 1000.0 + 0.3);
}

TEST_F(titleSender, aTitleThatKeepsFailingIsDroppedOnceItIsStale)
{
    v1peer peer({"--password", "pw", "--title-status", "403"});
    runningSender s(peer.port(), "pw");
    // At 296 seconds late the first attempt is still allowed, but a retry five seconds later falls
    // at about 301, past the limit. Timing may let a second attempt through, hence one or two
    // tries.
    s.sender().putTrackInfo(song("A", "T", time(nullptr) - 296));
    ASSERT_TRUE(m_log.waitFor("[VANTORMETADATA] Dropped stale metadata", 30));
    const std::size_t tries = peer.titles().size();
    EXPECT_GE(tries, 1u);
    EXPECT_LE(tries, 2u);
    sleepSeconds(6.0);
    EXPECT_EQ(tries, peer.titles().size());
}

TEST_F(titleSender, aNewerTitleReplacesAWaitingOneAndTheStopFlagEndsTheWait)
{
    v1peer peer({"--password", "pw"});
    // Held by pointer so that the test can destroy the sender midway and time how long its thread
    // takes to end.
    auto s = std::make_unique<runningSender>(peer.port(), "pw");
    const time_t now = time(nullptr);
    s->sender().putTrackInfo(song("First", "1", now + 3));
    sleepSeconds(1.5);  // taken and waiting
    s->sender().putTrackInfo(song("Second", "2", now));  // due already: goes at once, instead
    ASSERT_TRUE(waitFor([&] { return peer.titles().size() == 1; }, 20));
    EXPECT_EQ("Second - 2", peer.titles()[0].song);
    EXPECT_LT(peer.titles()[0].time, static_cast<double>(now + 3));
    // By now about 4.5 seconds have passed since the first title was handed over, so its own time,
    // three seconds ahead, is over and it would have been sent if it were still kept.
    sleepSeconds(3.0);
    EXPECT_EQ(1u, peer.titles().size());

    s->sender().putTrackInfo(song("Far", "Ahead", time(nullptr) + 120));
    sleepSeconds(2.5);
    // Nearly two minutes of waiting remain here; reset() raises the flag and joins, so a wait that
    // ignored the flag would show up as a long join.
    const double stopAt = steadySeconds();
    s.reset();
    EXPECT_LT(steadySeconds() - stopAt, 2.5);
    EXPECT_EQ(1u, peer.titles().size());
}

TEST_F(titleSender, anUnreachableServerIsTriedAgainEveryFiveSeconds)
{
    v1peer peer({"--password", "pw", "--refuse"});
    runningSender s(peer.sourcePort(), "pw");  // titles to the refused source port: nothing listens there
    s.sender().putTrackInfo(song("A", "T", time(nullptr)));
    const std::string error = "[VANTORMETADATA] waitToSend - sendTitle Could not connect to Vantor server";
    ASSERT_TRUE(m_log.waitFor(error, 20));
    // Taken when the first error line is seen, not when the attempt began, so the lower bound is
    // four seconds rather than five.
    const double first = steadySeconds();
    EXPECT_TRUE(waitFor([&] { return m_log.count(error) >= 2; }, 15));
    EXPECT_GE(steadySeconds() - first, 4.0);
    EXPECT_TRUE(peer.titles().empty());
}

// The sender of an endpoint whose stream has no connection yet (a server in
// its reconnect wait answers such titles with an error): a due title waits,
// without a request or an error line, for the stream's first audio; one that
// goes stale meanwhile is dropped.
TEST_F(titleSender, aDueTitleWaitsForTheStreamsAudio)
{
    // A request sent too early would be answered with 400 and leave an error line, which the loop
    // at the end looks for.
    v1peer peer({"--password", "pw", "--title-status", "400"});
    runningSender s(peer.port(), "pw", true);
    s.sender().putTrackInfo(song("A", "Waits", time(nullptr)));
    sleepSeconds(2.0);
    EXPECT_TRUE(peer.titles().empty());

    // The status must change before the stream goes on air, because the waiting title may be sent
    // right after that call.
    peer.command("title-status 200");
    s.sender().streamOnAir(true);
    ASSERT_TRUE(waitFor([&] { return peer.titles().size() == 1; }, 10));
    EXPECT_EQ("A - Waits", peer.titles()[0].song);

    // The connection ends: the next title waits again, and goes stale waiting.
    s.sender().streamOnAir(false);
    // One second short of the limit: not stale when handed over, but stale soon after, while it
    // waits for audio.
    s.sender().putTrackInfo(song("A", "Stale", time(nullptr) - vantorTitle::kStaleSeconds + 1));
    EXPECT_TRUE(m_log.waitFor("[VANTORMETADATA] Dropped stale metadata", 15));
    EXPECT_EQ(1u, peer.titles().size());
    for (const testLog::logLine& l : m_log.entries()) EXPECT_NE('E', l.first) << l.second;
}
