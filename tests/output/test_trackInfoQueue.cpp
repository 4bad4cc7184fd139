// The title queue of every sink: order, a pop that waits for a push from
// another thread, and the non-waiting peek and drop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "output/trackInfoQueue.h"

namespace {
trackInfo titled(const char* title, time_t sendTime)
{
    trackInfo t;
    t.m_title = uniString::utf8(title);
    t.m_sendTime = sendTime;
    return t;
}
} // namespace

TEST(trackInfoQueue, elementsComeOutInTheOrderTheyWentIn)
{
    trackInfoQueue q;
    EXPECT_TRUE(q.empty());
    trackInfo original = titled("one", 1);
    q.push(original);
    original.m_title = uniString::utf8("changed");  // the queue holds its own copy
    q.push(titled("two", 2));
    q.push(titled("three", 3));
    EXPECT_FALSE(q.empty());
    EXPECT_EQ("one", q.pop().m_title.toStdString());
    EXPECT_EQ("two", q.pop().m_title.toStdString());
    EXPECT_EQ(3, q.pop().m_sendTime);
    EXPECT_TRUE(q.empty());
}

TEST(trackInfoQueue, popWaitsForAPushFromAnotherThread)
{
    trackInfoQueue q;
    std::atomic<bool> popped{false};
    trackInfo got;
    std::thread reader([&] {
        got = q.pop();
        popped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(popped);
    q.push(titled("late", 7));
    reader.join();
    EXPECT_TRUE(popped);
    EXPECT_EQ("late", got.m_title.toStdString());
    EXPECT_TRUE(q.empty());
}

TEST(trackInfoQueue, peekAndDropNeverWait)
{
    trackInfoQueue q;
    trackInfo out = titled("untouched", 9);
    bool found = true;
    q.peekFront(out, found);
    EXPECT_FALSE(found);
    EXPECT_EQ("untouched", out.m_title.toStdString());
    q.dropFront();  // nothing to drop

    q.push(titled("a", 1));
    q.push(titled("b", 2));
    q.peekFront(out, found);
    EXPECT_TRUE(found);
    EXPECT_EQ("a", out.m_title.toStdString());
    q.peekFront(out, found);
    EXPECT_EQ("a", out.m_title.toStdString());  // still there
    q.dropFront();
    q.peekFront(out, found);
    EXPECT_EQ("b", out.m_title.toStdString());
    q.dropFront();
    EXPECT_TRUE(q.empty());
}

// A login emptied the ring: each title no longer waits for the audio that was
// queued before it, and of those then due only the newest is left.
TEST(trackInfoQueue, titlesGoToTheLiveAudioAndTheDueOnesCollapse)
{
    const std::int64_t now = 1700000000000;
    struct title {
        std::int64_t dueInMs;
        std::int64_t queuedAudioMs;
    };
    static const struct {
        const char* name;
        std::vector<title> titles;  // named "0", "1", ...
        std::vector<std::string> left;
        std::vector<std::int64_t> leftDueInMs;
    } cases[] = {
        {"no audio waited before them", {{5000, 0}, {9000, 0}}, {"0", "1"}, {5000, 9000}},
        {"both still ahead", {{5000, 3000}, {9000, 3000}}, {"0", "1"}, {2000, 6000}},
        {"one due: nothing to collapse", {{5000, 6000}, {9000, 1000}}, {"0", "1"}, {-1000, 8000}},
        // Two ended tracks and the playing one, timed against a ring that filled up while the
        // server was away: only the playing title is left, due at once.
        {"only the playing title is left", {{-20000, 2000}, {-9000, 11000}, {15500, 16000}}, {"2"}, {-500}},
        {"due exactly now counts as due", {{3000, 3000}, {9000, 0}}, {"0", "1"}, {0, 9000}},
        {"late titles collapse too", {{-4000, 0}, {-2000, 0}, {9000, 1000}}, {"1", "2"}, {-2000, 8000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<trackInfo> q;
        for (std::size_t i = 0; i < c.titles.size(); ++i) {
            trackInfo t;
            t.m_title = uniString::utf8(std::to_string(i));
            t.setSendTimeMs(now + c.titles[i].dueInMs);
            t.m_queuedAudioMs = c.titles[i].queuedAudioMs;
            q.push_back(t);
        }
        titlesToLiveAudio(q, now);
        std::vector<std::string> left;
        std::vector<std::int64_t> leftDue;
        for (const trackInfo& t : q) {
            left.push_back(t.m_title.toStdString());
            leftDue.push_back(t.sendTimeMs() - now);
            EXPECT_EQ(0, t.m_queuedAudioMs);  // a second login moves nothing again
        }
        EXPECT_EQ(c.left, left);
        EXPECT_EQ(c.leftDueInMs, leftDue);
    }

    // The queue does the same under its lock.
    trackInfoQueue queue;
    queue.push(titled("ended", 1));
    trackInfo playing = titled("playing", 0);
    playing.setSendTimeMs(9000);
    playing.m_queuedAudioMs = 5000;
    queue.push(playing);
    queue.toLiveAudio(5000);
    trackInfo front;
    bool found = false;
    queue.peekFront(front, found);
    ASSERT_TRUE(found);
    EXPECT_EQ("playing", front.m_title.toStdString());
    EXPECT_EQ(4000, front.sendTimeMs());
    queue.dropFront();
    EXPECT_TRUE(queue.empty());
}
