// The admin API's log element: the latest 100 records, the skipped count,
// and the global pointer that must never outlive the element.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/apiLogger.h"
#include "support/loggerTestUtil.h"

namespace {

// A record without the msg field gives an empty text, which then fails the comparison instead of
// dereferencing the end of the map.
std::string textOf(const WEX_logger::message& m) {
    auto it = m.fields().find(uniString::utf8("msg"));
    return it == m.fields().end() ? std::string() : it->second.toStdString();
}

WEX_logger::message numbered(int i) {
    return logMsgInfo(uniString::utf8("line " + std::to_string(i)));
}

TEST(apiLogger, keepsTheNewestHundredAndReportsTheSkippedOnce) {
    struct takeCase {
        int logged;
        int firstKept;
        int skipped;
    };
    static const takeCase cases[] = {{0, 0, 0}, {1, 0, 0}, {100, 0, 0}, {101, 1, 1}, {150, 50, 50}, {1000, 900, 900}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        apiLogger_element element;
        for (int i = 0; i < c.logged; ++i) element.log(numbered(i));
        std::vector<WEX_logger::message> taken{numbered(-1)}; // replaced, not appended to
        element.takeMessages(taken);
        const int kept = c.logged - c.firstKept;
        // For 150 records this is 100 kept plus the one warning that reports the loss, 101 in all.
        ASSERT_EQ(taken.size(), static_cast<std::size_t>(kept + (c.skipped ? 1 : 0)));
        for (int i = 0; i < kept; ++i) {
            EXPECT_EQ(taken[i].type(), 'I');
            EXPECT_EQ(textOf(taken[i]), "line " + std::to_string(c.firstKept + i));
        }
        // The warning comes last, although the records it counts are older than those before it.
        if (c.skipped) {
            EXPECT_EQ(taken.back().type(), 'W');
            EXPECT_EQ(textOf(taken.back()), std::to_string(c.skipped) + " messages skipped.");
        }
        // The first take emptied the element and its count, so the second leaves nothing, not even
        // a repeated warning.
        element.takeMessages(taken);
        EXPECT_TRUE(taken.empty());
    }
}

TEST(apiLogger, aTakeStartsACountOfItsOwn) {
    apiLogger_element element;
    for (int i = 0; i < 120; ++i) element.log(numbered(i));
    std::vector<WEX_logger::message> taken;
    element.takeMessages(taken);
    // The first round skipped 20 records and this one skips 2. A count carried over would report
    // 22.
    for (int i = 0; i < 102; ++i) element.log(numbered(i));
    element.takeMessages(taken);
    ASSERT_EQ(taken.size(), 101u);
    EXPECT_EQ(textOf(taken.front()), "line 2");
    EXPECT_EQ(textOf(taken.back()), "2 messages skipped.");
}

TEST(apiLogger, globalPointerFollowsTheElementOfTheRunningLogger) {
    {
        // The inner block ends the logger's life while the test goes on, so the pointer can be
        // checked afterwards.
        Tthread<WEX_logger::logger> logger;
        g_logger = &logger;
        addApiLogElement();
        ASSERT_NE(g_apiLogger, nullptr);
        ASSERT_EQ(logger.elements().size(), 1u);
        EXPECT_EQ(logger.elements()[0], g_apiLogger);
        logger.start();
        logger.log(numbered(1));
        logger.log(loggerStopMessage());
        logger.join();
        std::vector<WEX_logger::message> taken;
        g_apiLogger->takeMessages(taken);
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(textOf(taken[0]), "line 1");
        g_logger = nullptr;
    }
    // The logger destroyed its elements: the API must not reach a dead one.
    EXPECT_EQ(g_apiLogger, nullptr);
}

TEST(apiLogger, addingWithoutALoggerFails) {
    g_logger = nullptr;
    EXPECT_THROW(addApiLogElement(), std::logic_error);
    EXPECT_EQ(g_apiLogger, nullptr);
}

TEST(apiLogger, takesWhileTheDispatcherLogs) {
    // Nothing is lost or reordered between the two threads: every record is
    // either taken or counted as skipped.
    Tthread<WEX_logger::logger> logger;
    g_logger = &logger;
    addApiLogElement();
    apiLogger_element* element = g_apiLogger;
    logger.start();
    const int total = 5000;
    std::thread producer([&] {
        for (int i = 0; i < total; ++i) logger.log(numbered(i));
        logger.log(loggerStopMessage());
    });
    int seen = 0, skipped = 0, last = -1;
    bool ordered = true;
    auto drain = [&] {
        std::vector<WEX_logger::message> taken;
        element->takeMessages(taken);
        for (const auto& m : taken) {
            const std::string t = textOf(m);
            if (m.type() == 'W') {
                // stoi reads the number at the start of "37 messages skipped." and ignores the
                // rest.
                skipped += std::stoi(t);
                continue;
            }
            // Skips the five characters of "line " to reach the number.
            const int n = std::stoi(t.substr(5));
            // Only growth is asked for, not steps of one, because skipped records leave gaps.
            ordered = ordered && n > last;
            last = n;
            ++seen;
        }
    };
    // Everything arrives within the wait unless records are lost.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen + skipped < total && std::chrono::steady_clock::now() < end) {
        drain();
        std::this_thread::yield();
    }
    // The producer sends the stop message last, so it is joined before the logger. Only then can
    // the final drain be sure that no more records follow.
    producer.join();
    logger.join();
    drain();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(seen + skipped, total);
    g_logger = nullptr;
}

} // namespace
