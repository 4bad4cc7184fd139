/*
 * Follows log messages from the callers that queue them, through the one dispatcher that takes
 * them out in order, to the elements that receive them. Elements that keep everything in memory
 * let the tests compare text, type, thread and order afterwards. Because the dispatcher usually
 * runs on its own thread, a test queues a stop message and joins, or stops the global logger,
 * before it reads an element. The last tests send printf output down the same path, or to standard
 * output while no logger exists.
 */
#include "support/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/printfLib/otherUnitPrinter.h"
#include "support/printfLib/sharedPrinter.h"
#include "support/loggerTestUtil.h"

namespace {

using namespace loggerTest;
using WEX_logger::message;
using uniString::utf8;

TEST(loggerMessage, buildersAndControlMessages) {
    struct testCase {
        message (*builder)(const utf8&);
        char type;
    };
    static const testCase cases[] = {
        {&logMsgError, 'E'}, {&logMsgWarning, 'W'}, {&logMsgInfo, 'I'}, {&logMsgDebug, 'D'}};
    for (const testCase& c : cases) {
        const message m = c.builder(utf8("some text"));
        EXPECT_EQ(m.type(), c.type);
        ASSERT_EQ(m.fields().size(), 1u);
        EXPECT_EQ(m.fields().begin()->first, utf8("msg"));
        EXPECT_EQ(m.fields().begin()->second, utf8("some text"));
        EXPECT_FALSE(m.isStop());
        EXPECT_FALSE(m.isRotate());
    }
    // Control messages travel as ordinary message objects: their types 0 and 1 cannot be mistaken
    // for a level letter, and they carry no fields to write.
    const message stop = loggerStopMessage();
    EXPECT_TRUE(stop.isStop());
    EXPECT_FALSE(stop.isRotate());
    EXPECT_EQ(stop.type(), 0);
    EXPECT_TRUE(stop.fields().empty());
    const message rotate = loggerRotateMessage();
    EXPECT_TRUE(rotate.isRotate());
    EXPECT_FALSE(rotate.isStop());
    EXPECT_EQ(rotate.type(), 1);
    EXPECT_TRUE(rotate.fields().empty());
}

TEST(loggerMessage, dateIsLocalTimeToTheSecond) {
    // The two readings enclose the one taken for the message. The text has a fixed width and runs
    // from year to second, so comparing strings compares times.
    const std::string before = WEX_logger::currentDateText().toStdString();
    const message m = logMsgInfo(utf8("x"));
    const std::string after = WEX_logger::currentDateText().toStdString();
    const std::string date = m.date().toStdString();
    EXPECT_TRUE(std::regex_match(date, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"))) << date;
    EXPECT_LE(before, date);
    EXPECT_LE(date, after);

    // The pattern accepts any digits, so the year is checked against the C library's own local
    // time.
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char year[8];
    strftime(year, sizeof year, "%Y", &local);
    EXPECT_EQ(date.substr(0, 4), std::string(year));
}

TEST(loggerMessage, lineFormat) {
    struct testCase {
        int type;
        std::map<std::string, std::string> fields;
        std::string tail;  // the line after the date
    };
    static const testCase cases[] = {
        {'I', {{"msg", "hello"}}, "\tI\tmsg:hello\n"},
        {'E', {{"msg", ""}}, "\tE\tmsg:\n"},
        {'W', {{"b", "2"}, {"a", "1"}, {"", "dropped"}}, "\tW\ta:1\tb:2\n"},  // key order, empty key left out
        {'D', {{"z", "last?"}, {"\xC3\xA9t\xC3\xA9", "after z"}}, "\tD\tz:last?\t\xC3\xA9t\xC3\xA9:after z\n"},  // byte-wise
        {'I', {}, "\tI\n"},
        {'I', {{"msg", "tab\tand\nline"}}, "\tI\tmsg:tab\tand\nline\n"},  // the value goes as it is
    };
    // The accented key starts with byte 0xC3, which is above 'z' (0x7A) when bytes compare as
    // unsigned, so its field comes last; a signed comparison would put it first.
    for (const testCase& c : cases) {
        message::fieldMap fields;
        for (const auto& f : c.fields) fields[utf8(f.first)] = utf8(f.second);
        const message m(c.type, fields);
        // The expected line starts with the message's own date, so the result does not depend on
        // when the test runs.
        EXPECT_EQ(WEX_logger::lineText(m).toStdString(), m.date().toStdString() + c.tail) << c.tail;
    }
}

TEST(logger, oneDispatcherThreadKeepsEachProducersOrder) {
    globalLogger log;
    const pthread_t testThread = pthread_self();
    const int producers = 4, perProducer = 300;
    std::vector<std::thread> threads;
    std::vector<pthread_t> producerIds(producers);
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            // Each thread writes only its own slot of a vector sized beforehand, so no lock is
            // needed; the slots are read after the joins.
            producerIds[p] = pthread_self();
            for (int i = 0; i < perProducer; ++i)
                g_logger->log(logMsgInfo(utf8(std::to_string(p) + ":" + std::to_string(i))));
        });
    for (auto& t : threads) t.join();
    // All 1200 messages are queued by now, and stopping lets the dispatcher write them before the
    // element is read.
    log.stop();

    const auto got = log.element().messages();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(producers * perProducer));
    std::set<pthread_t> writers;
    // Holds the number expected next from each producer. Producers may interleave freely, but
    // "2:17" is right only if next[2] is 17, which then becomes 18.
    std::vector<int> next(producers, 0);
    for (const auto& r : got) {
        writers.insert(r.thread);
        const int p = std::stoi(r.text.substr(0, r.text.find(':')));
        const int i = std::stoi(r.text.substr(r.text.find(':') + 1));
        EXPECT_EQ(i, next[p]) << "producer " << p;
        next[p] = i + 1;
    }
    ASSERT_EQ(writers.size(), 1u);
    const pthread_t dispatcher = *writers.begin();
    EXPECT_FALSE(pthread_equal(dispatcher, testThread));
    for (pthread_t id : producerIds) EXPECT_FALSE(pthread_equal(dispatcher, id));
}

TEST(logger, stopEndsAfterEarlierMessagesAndLaterOnesWaitForTheNextStart) {
    Tthread<WEX_logger::logger> lg;
    auto* element = new memoryElement();
    lg.addElement(element);
    lg.log(logMsgInfo(utf8("queued before start")));
    lg.start();
    lg.log(logMsgInfo(utf8("one")));
    lg.log(loggerStopMessage());
    // Queued behind the stop message, so the first run ends without reaching it, and it stays in
    // the queue.
    lg.log(logMsgInfo(utf8("after stop")));
    // Joining hands back the result of the run, and only after it may the element be read without
    // a race.
    EXPECT_EQ(lg.join(), 0);
    EXPECT_EQ(element->texts(), (std::vector<std::string>{"queued before start", "one"}));

    lg.start(); // the same logger again, as a service pass restarts it
    // The second run finds "after stop" at the head of the queue and writes it before it meets
    // this stop.
    lg.log(loggerStopMessage());
    lg.join();
    EXPECT_EQ(element->texts(), (std::vector<std::string>{"queued before start", "one", "after stop"}));
}

TEST(logger, runReturnsZeroOnStop) {
    WEX_logger::logger lg; // run on the test's own thread
    auto* element = new memoryElement();
    lg.addElement(element);
    // Both messages must be queued before run is called, because run holds this thread until it
    // meets the stop message.
    lg.log(logMsgDebug(utf8("d")));
    lg.log(loggerStopMessage());
    EXPECT_EQ(lg.run(), 0);
    EXPECT_EQ(element->texts(), std::vector<std::string>{"d"});
}

TEST(logger, rotateMessageRotatesEveryElementInOrder) {
    Tthread<WEX_logger::logger> lg;
    auto* a = new memoryElement();
    auto* b = new memoryElement();
    lg.addElement(a);
    lg.addElement(b);
    lg.start();
    lg.log(logMsgInfo(utf8("before")));
    // Rotation is queued like any message, so it takes effect between "before" and "after" and
    // cannot overtake a line already waiting.
    lg.log(loggerRotateMessage());
    lg.log(logMsgInfo(utf8("after")));
    lg.log(loggerStopMessage());
    lg.join();
    const std::vector<std::string> expected = {"log", "rotate", "log"};
    EXPECT_EQ(a->order(), expected);
    EXPECT_EQ(b->order(), expected);
}

TEST(logger, failingElementIsReportedToEveryElementAndTheOthersGoOn) {
    Tthread<WEX_logger::logger> lg;
    elementCounts countsA, countsB;
    auto* a = new memoryElement(&countsA);
    auto* b = new memoryElement(&countsB);
    // Set before the dispatcher starts, so no other thread is reading it yet.
    a->m_throwOn = "bad";
    lg.addElement(a);
    lg.addElement(b);
    lg.start();
    lg.log(logMsgWarning(utf8("bad")));
    lg.log(logMsgInfo(utf8("good")));
    lg.log(loggerStopMessage());
    EXPECT_EQ(lg.join(), 0);

    EXPECT_EQ(countsA.logError, 1);
    EXPECT_EQ(countsB.logError, 1);
    // b receives the message after a failed on it, then the error, then the next one.
    const auto got = b->messages();
    // The error is sent to every element while the round for "bad" is still under way: a fails
    // first, b gets the error at index 0, and only then does b get "bad" itself.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, 'E');
    EXPECT_EQ(got[0].text, "memoryElement failed on bad");
    EXPECT_EQ(got[1].text, "bad");
    EXPECT_EQ(got[2].text, "good");
    const auto gotA = a->messages();
    // The failing element stays attached: it receives the report of its own failure at index 1 and
    // the next message after that.
    ASSERT_EQ(gotA.size(), 3u);
    EXPECT_EQ(gotA[1].type, 'E');
    EXPECT_EQ(gotA[2].text, "good");
}

TEST(logger, otherExceptionEndsTheDispatcherWithMinusOne) {
    class intThrower : public WEX_logger::logger_element {
    public:
        void attach() override {}
        void detach() override {}
        // An int is not a std::exception, so it is not reported to the elements as an error but
        // ends the run.
        void log(const message&) override { throw 42; }
    };
    WEX_logger::logger lg;
    auto* before = new memoryElement();
    lg.addElement(before);
    lg.addElement(new intThrower());
    lg.log(logMsgInfo(utf8("first")));
    lg.log(logMsgInfo(utf8("never written")));
    lg.log(loggerStopMessage());
    // The element added first has already written "first" when the second one throws; the run ends
    // there, so the next message and the stop are never taken.
    EXPECT_EQ(lg.run(), -1);
    EXPECT_EQ(before->texts(), std::vector<std::string>{"first"});
}

TEST(logger, elementOwnership) {
    // Declared outside the block because the elements still count into them while the logger is
    // being destroyed.
    elementCounts kept, removed;
    {
        WEX_logger::logger lg;
        auto* a = new memoryElement(&kept);
        auto* b = new memoryElement(&removed);
        lg.addElement(a);
        lg.addElement(b);
        EXPECT_EQ(kept.attach, 1);
        EXPECT_EQ(lg.elements(), (std::vector<WEX_logger::logger_element*>{a, b}));
        lg.removeElement(b);
        EXPECT_EQ(removed.detach, 1);
        EXPECT_EQ(lg.elements(), std::vector<WEX_logger::logger_element*>{a});
        delete b; // given back to the caller
        // Nothing ever runs this logger, so its destructor has to cope with a message still
        // waiting.
        lg.log(logMsgInfo(utf8("left in the queue")));
    }
    // An element still attached is detached once and deleted by the logger; the removed one was
    // deleted only by the caller.
    EXPECT_EQ(kept.detach, 1);
    EXPECT_EQ(kept.destroyed, 1);
    EXPECT_EQ(removed.destroyed, 1);
}

TEST(logger, attachFailureLeavesTheElementWithTheCaller) {
    class refuses : public WEX_logger::logger_element {
    public:
        void attach() override { throw std::runtime_error("no"); }
        void detach() override {}
        void log(const message&) override {}
    };
    WEX_logger::logger lg;
    // Lives on the stack, so a logger that kept it after the failed attach would later delete an
    // object it does not own.
    refuses element;
    EXPECT_THROW(lg.addElement(&element), std::runtime_error);
    EXPECT_TRUE(lg.elements().empty());
}

TEST(logger, messageLoggedWithoutALoggerIsDropped) {
    ASSERT_EQ(g_logger, nullptr);
    logInfoFormat("dropped %d", 1);
    logErrorFormat("dropped %d", 2);
    logWarningFormat("dropped %d", 3);
    // Messages sent before this point were not saved up for a later logger: only "kept 4" arrives.
    globalLogger log;
    logInfoFormat("kept %d", 4);
    log.stop();
    EXPECT_EQ(log.element().texts(), std::vector<std::string>{"kept 4"});
}

TEST(logger, formatFunctionsCutAt1023Characters) {
    globalLogger log;
    const std::string longText(2000, 'x');
    logErrorFormat("%s", longText.c_str());
    // Short lines after the cut one show that nothing of the long text carries over.
    logWarningFormat("w%d", 7);
    logInfoFormat("%s|", "i");
    log.stop();
    const auto got = log.element().messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, 'E');
    EXPECT_EQ(got[0].text, std::string(1023, 'x'));
    EXPECT_EQ(got[1].type, 'W');
    EXPECT_EQ(got[1].text, "w7");
    EXPECT_EQ(got[2].type, 'I');
    EXPECT_EQ(got[2].text, "i|");
}

// Every way code prints with printf lands in the log as an info line: here,
// in another translation unit and in a shared library, including the forms
// the compiler rewrites printf into.
TEST(printfOverride, printedTextLandsInTheLogAsInfoLines) {
    globalLogger log;
    const char* volatile word = "word"; // not a constant the compiler could fold
    // The result counts the newline too: "here word 3" is 11 characters, and the newline makes 12.
    EXPECT_EQ(std::printf("here %s %d\n", word, 3), 12);
    std::printf("here line\n");  // becomes puts (only when the result is unused)
    std::printf("H");             // becomes putchar
    std::printf("%s\n", word);                  // becomes puts
    std::printf("%c", 'c');                     // becomes putchar
    otherUnitFormat(5);
    otherUnitLine();
    otherUnitChar();
    otherUnitString("other string");
    sharedPrinterFormat("lib", 9);
    sharedPrinterLine();
    sharedPrinterChar();
    sharedPrinterChecked(11);
    log.stop();

    // Each of the 13 calls gives a message of its own with its newline kept; "H" has none, yet it
    // is not joined to the text that follows.
    static const char* const expected[] = {
        "here word 3\n", "here line\n", "H", "word\n", "c",
        "other unit 5\n", "other unit line\n", "O", "other string\n",
        "shared lib 9\n", "shared line\n", "S", "shared checked 11\n",
    };
    const auto got = log.element().messages();
    ASSERT_EQ(got.size(), sizeof expected / sizeof expected[0]);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, 'I') << i;
        EXPECT_EQ(got[i].text, expected[i]) << i;
    }
}

TEST(printfOverride, longOutputIsCutTo1023Characters) {
    globalLogger log;
    const std::string longText(1500, 'y');
    // The result is the length after the cut, 1023, where the standard printf would return 1500.
    EXPECT_EQ(std::printf("%s", longText.c_str()), 1023);
    log.stop();
    const auto got = log.element().texts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::string(1023, 'y'));
}

// Before a logger exists the text goes to standard output, so that nothing
// printed is lost (test programs print their own reports this way too).
TEST(printfOverride, withoutALoggerTextGoesToStandardOutput) {
    ASSERT_EQ(g_logger, nullptr);
    tempDir dir;
    const std::string out = dir.file("stdout");
    {
        // Descriptor 1 points at the file only inside this block; the file is read once the
        // redirection is over.
        redirect r(1, out);
        std::printf("plain %d\n", 1);
        std::printf("line\n");
        std::printf("C");
        sharedPrinterLine();
        sharedPrinterChecked(2);
    }
    // "C" ends without a newline, so the library's line follows it directly; text from both sides
    // must come out in the order of the calls.
    EXPECT_EQ(readFile(out), "plain 1\nline\nCshared line\nshared checked 2\n");
}

} // namespace
