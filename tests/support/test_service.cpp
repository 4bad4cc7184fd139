// The service framework: the guarded run, the logger's lifetime around it
// and the last fatal line, with a service whose elements keep their lines.

#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/logger.h"
#include "support/loggerTestUtil.h"
#include "support/processEntry.h"
#include "support/service.h"

namespace {

// Lines of every logger of a test, in the order the elements wrote them.
struct sink {
    // The logger thread appends while the test thread may read, so both take this lock.
    std::mutex lock;
    std::vector<std::string> lines; // type letter, a blank, the "msg" text
    // Returns a copy made under the lock, so the caller can compare it while a logger goes on
    // writing.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(lock);
        return lines;
    }
};

// Writes into a sink owned by the test, so the lines can still be read after the logger has been
// destroyed. The sink must outlive any logger that holds such an element.
class sinkElement : public WEX_logger::logger_element {
public:
    sinkElement(sink& s, const std::string& name) : m_sink(s), m_name(name) {}
    void attach() override {}
    void detach() override {}
    void log(const WEX_logger::message& m) override {
        auto it = m.fields().find(uniString::utf8("msg"));
        std::lock_guard<std::mutex> g(m_sink.lock);
        m_sink.lines.push_back(std::string(1, m.type()) + " " + (it == m.fields().end() ? "" : it->second.toStdString()));
    }
    const std::string& name() const { return m_name; }

private:
    sink& m_sink;
    std::string m_name;
};

// Records the hooks in order; run does what the test sets.
class testService : public stdServiceUnixgeneric {
public:
    explicit testService(sink& s) : m_sink(s) {}
    void addConsoleLogElement() override {
        // Each hook notes its call before it may throw, so a hook that fails still appears in the
        // order the tests check.
        calls.push_back("addConsoleLogElement");
        if (failConsole) throw std::runtime_error("console failed");
        g_logger->addElement(new sinkElement(m_sink, "console"));
    }
    void addLogElements(bool reopen) override {
        calls.push_back(reopen ? "addLogElements(true)" : "addLogElements(false)");
        // Sticky across calls: once a thread was seen running on entry, a later quiet call does
        // not clear it.
        threadRanDuringAdd = threadRanDuringAdd || (g_logger && isDispatching());
        // Thrown before the reopen branch stops the thread, so on a failed reopen startLogger is
        // left with a logger that is still running.
        if (failElements) throw std::runtime_error("logger could not open file /no/such/dir/x.log");
        if (reopen) {
            // The service stops the thread before it changes the elements.
            g_logger->log(loggerStopMessage());
            // The stop message is only queued. Joining waits until the thread has written what
            // came before it and no longer uses the elements.
            g_logger->join();
        }
        // Adds to the elements already there and replaces none, so after a reopen two of them
        // write each line.
        g_logger->addElement(new sinkElement(m_sink, reopen ? "reopened" : "file"));
    }
    void onStart() override {
        calls.push_back("onStart");
        if (failStart) throw std::runtime_error("start failed");
    }
    int run(std::vector<uniString::utf8>& words) override {
        calls.push_back("run");
        runWords = words;
        return body ? body(*this) : 0;
    }
    void onStop() override { calls.push_back("onStop"); }

    // A logger that stopped would leave its thread marked running until joined.
    bool isDispatching() { return g_logger->running(); }

    std::vector<std::string> calls;
    std::vector<uniString::utf8> runWords;
    // Gets the service itself, so a test can start the logger from inside the run.
    std::function<int(testService&)> body;
    bool failStart = false, failElements = false, failConsole = false;
    bool threadRanDuringAdd = false;

private:
    sink& m_sink;
};

class serviceFramework : public ::testing::Test {
protected:
    // The event is global and a guarded run leaves it set, so without the reset a check could pass
    // on the previous test's signal.
    void SetUp() override { g_quitEvent.reset(); }
    void TearDown() override {
        // A failed test must not leave a logger running into the next one.
        testService cleanup(m_sink);
        // The logger is global too, so any service object can stop it. The sink is a member of the
        // fixture and still exists here, which the shutdown line needs.
        cleanup.stopLogger();
    }
    static void log(const std::string& text) {
        if (g_logger) g_logger->log(logMsgInfo(uniString::utf8(text)));
    }
    sink m_sink;
};

TEST_F(serviceFramework, guardedRunCallsStartRunAndFinishInOrder) {
    testService s(m_sink);
    std::vector<uniString::utf8> words{uniString::utf8("a.conf")};
    // A value other than 0 and -1, to show that the result of run is passed through and is neither
    // a default nor the failure status.
    s.body = [](testService&) { return 45; };
    EXPECT_EQ(s.runGuarded(words), 45);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"onStart", "run", "onStop"}));
    ASSERT_EQ(s.runWords.size(), 1u);
    EXPECT_EQ(s.runWords[0], uniString::utf8("a.conf"));
    // A timeout of 0 only looks at the event; the result is 1 when it is set and 0 when it is not.
    EXPECT_EQ(waitForSingleObject(g_quitEvent, 0), 1); // finish sets it
    EXPECT_EQ(g_logger, nullptr);
}

TEST_F(serviceFramework, escapingFailureBecomesTheLastFatalLine) {
    struct failureCase {
        const char* what;
        std::function<void(testService&)> arrange;
        std::vector<std::string> calls;
        std::string fatalLine;
    };
    // The order is the same in each case: the failing hook, then a console logger for the fatal
    // line, then onStop. If onStart fails, run is skipped but onStop is still called.
    const failureCase cases[] = {
        {"std::exception from run",
         [](testService& s) { s.body = [](testService&) -> int { throw std::runtime_error("Bad cmd line parameters x "); }; },
         {"onStart", "run", "addConsoleLogElement", "onStop"},
         "E <***>\tBad cmd line parameters x "},
        {"other exception from run", [](testService& s) { s.body = [](testService&) -> int { throw 42; }; },
         {"onStart", "run", "addConsoleLogElement", "onStop"}, "E <***>\tUnknown exception"},
        {"std::exception from onStart", [](testService& s) { s.failStart = true; },
         {"onStart", "addConsoleLogElement", "onStop"}, "E <***>\tstart failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared without the lock, as no logger thread is running between two cases.
        m_sink.lines.clear();
        g_quitEvent.reset();
        testService s(m_sink);
        c.arrange(s);
        std::vector<uniString::utf8> words;
        EXPECT_EQ(s.runGuarded(words), -1);
        EXPECT_EQ(s.calls, c.calls);
        // The logger made for the fatal line announces its shutdown but no startup or version, as
        // those lines belong to startLogger.
        EXPECT_EQ(m_sink.snapshot(), (std::vector<std::string>{c.fatalLine, "I <***>\tLogger shutdown"}));
        EXPECT_EQ(waitForSingleObject(g_quitEvent, 0), 1);
        EXPECT_EQ(g_logger, nullptr);
    }
}

TEST_F(serviceFramework, fatalErrorWritesTheRunningLoggersLinesFirst) {
    testService s(m_sink);
    s.body = [](testService& self) -> int {
        // The failure now meets a logger that is already running, unlike the cases above.
        self.startLogger(uniString::utf8("9.9"), false);
        log("queued before the failure");
        throw std::runtime_error("boom");
    };
    std::vector<uniString::utf8> words;
    EXPECT_EQ(s.runGuarded(words), -1);
    // Two shutdown lines are right: the running logger first writes its queue and closes, then a
    // second one is made for the fatal line and closes as well.
    EXPECT_EQ(m_sink.snapshot(), (std::vector<std::string>{
                                     "I <***>\tLogger startup", "I <***>\tversion 9.9",
                                     "I queued before the failure", "I <***>\tLogger shutdown",
                                     "E <***>\tboom", "I <***>\tLogger shutdown"}));
}

TEST_F(serviceFramework, startLoggerFreshAndReopen) {
    testService s(m_sink);
    s.startLogger(uniString::utf8("2.0.0.48"), false);
    ASSERT_NE(g_logger, nullptr);
    EXPECT_FALSE(s.threadRanDuringAdd);
    Tthread<WEX_logger::logger>* first = g_logger;
    log("before reopen");
    // The version is used on a fresh start only, so "ignored" must not turn up among the lines.
    s.startLogger(uniString::utf8("ignored"), true);
    EXPECT_EQ(g_logger, first); // the same logger, its thread started again
    log("after reopen");
    s.stopLogger();
    EXPECT_EQ(g_logger, nullptr);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"addLogElements(false)", "addLogElements(true)"}));
    // Lines come once per element: the file element alone before the
    // reopen, both elements afterwards.
    EXPECT_EQ(m_sink.snapshot(), (std::vector<std::string>{
                                     "I <***>\tLogger startup", "I <***>\tversion 2.0.0.48", "I before reopen",
                                     "I [MAIN] Logger updating log file to use",
                                     "I [MAIN] Logger updating log file to use", "I after reopen",
                                     "I after reopen", "I <***>\tLogger shutdown", "I <***>\tLogger shutdown"}));
}

TEST_F(serviceFramework, freshStartReplacesARunningLogger) {
    testService s(m_sink);
    s.startLogger(uniString::utf8("1"), false);
    // No stopLogger in between: the fresh start has to close the first logger itself, and its
    // shutdown line must come before the second startup line.
    s.startLogger(uniString::utf8("2"), false);
    s.stopLogger();
    EXPECT_EQ(m_sink.snapshot(),
              (std::vector<std::string>{"I <***>\tLogger startup", "I <***>\tversion 1", "I <***>\tLogger shutdown",
                                        "I <***>\tLogger startup", "I <***>\tversion 2",
                                        "I <***>\tLogger shutdown"}));
}

TEST_F(serviceFramework, failedStartDestroysTheLoggerAndPassesTheFailureOn) {
    for (bool reopen : {false, true}) {
        SCOPED_TRACE(reopen);
        testService s(m_sink);
        // A reopen needs an existing logger, so one is started while adding elements still works.
        if (reopen) s.startLogger(uniString::utf8("1"), false);
        s.failElements = true;
        try {
            s.startLogger(uniString::utf8("1"), reopen);
            // ADD_FAILURE does not return from the test, so the second case still runs when the
            // first one fails.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "logger could not open file /no/such/dir/x.log");
        }
        EXPECT_EQ(g_logger, nullptr);
        s.stopLogger(); // nothing left to stop
    }
}

TEST_F(serviceFramework, reopenWithoutALoggerIsMisuse) {
    testService s(m_sink);
    // A logic_error marks a mistake of the caller and stands apart from the runtime_error of a
    // file that cannot be opened.
    EXPECT_THROW(s.startLogger(uniString::utf8("1"), true), std::logic_error);
    EXPECT_EQ(g_logger, nullptr);
}

TEST_F(serviceFramework, fatalErrorNeverThrowsWhenNoConsoleCanBeAdded) {
    testService s(m_sink);
    s.failConsole = true;
    // An exception here would fail the test, so the call itself is the check; the lines after it
    // make sure that no half-built logger is left.
    s.fatalError(uniString::utf8("nobody hears this"));
    EXPECT_EQ(g_logger, nullptr);
    EXPECT_TRUE(m_sink.snapshot().empty());
    s.startDefaultLogger(); // swallows the same failure
    s.stopLogger();
    EXPECT_EQ(g_logger, nullptr);
}

TEST_F(serviceFramework, captureWorkingDirectoryEndsInSlash) {
    loggerTest::tempDir dir;
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    testService s(m_sink);
    s.captureWorkingDirectory();
    // Goes back before the remaining checks, so that later tests keep their directory and the
    // temporary folder is not removed while it is the current one.
    EXPECT_EQ(chdir(saved), 0);
    char real[4096];
    // getcwd reports the path with symbolic links resolved, so the expected value is resolved as
    // well before the slash is added.
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    EXPECT_EQ(g_workingDirectory.toStdString(), std::string(real) + "/");
}

} // namespace
