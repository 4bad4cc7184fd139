// The title queue of every sink: order, a pop that waits for a push from
// another thread, and the non-waiting peek and drop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
