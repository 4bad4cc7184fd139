// The service's log set-up: which elements a pass gets from the
// configuration, what a reopen replaces, and that a pass rotates its log
// file once.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/apiLogger.h"
#include "app/service.h"
#include "appTestSupport.h"
#include "support/loggerElements.h"

namespace {

using loggerTest::exists;
using loggerTest::readFile;

// The kinds of the logger's elements, in order.
std::vector<std::string> elementKinds() {
    std::vector<std::string> kinds;
    for (WEX_logger::logger_element* e : g_logger->elements()) {
        // The logger must exist here, since g_logger is dereferenced unchecked. An element of none
        // of the three kinds is listed as "other", so it makes a comparison fail instead of going
        // unnoticed.
        if (dynamic_cast<apiLogger_element*>(e))
            kinds.push_back("api");
        else if (auto* f = dynamic_cast<WEX_logger::fileLogger_element*>(e))
            kinds.push_back("file " + f->path().toStdString());
        else if (auto* c = dynamic_cast<WEX_logger::consoleLogger_element*>(e))
            kinds.push_back("console " + c->name().toStdString());
        else
            kinds.push_back("other");
    }
    return kinds;
}

// Each test writes and loads a configuration, starts the logger through m_service and compares the
// global logger and its files with what that configuration asks for.
class serviceLog : public appTest::configTest {
protected:
    void TearDown() override {
        // Tests that stopped the logger themselves, or whose start failed, come through here as
        // well, so stopLogger has to accept having no logger to stop.
        m_service.stopLogger();
        appTest::configTest::TearDown();
    }
    // A failed ASSERT_TRUE leaves only this helper; the calling test carries on with its next
    // statement.
    void load(const std::string& text) { ASSERT_TRUE(g_config.load(writeConfig("vt.conf", text))); }
    void logText(const std::string& text) { g_logger->log(logMsgInfo(uniString::utf8(text))); }

    vtCoderService m_service;
};

TEST_F(serviceLog, elementsOfAFreshLoggerFollowTheConfiguration) {
    struct setupCase {
        std::string options;
        bool file;
        bool console;
    };
    // The options follow the logfile line. The empty case pins the defaults, file and console both
    // on, and the last one shows that log=0 wins over screenlog=1.
    const setupCase cases[] = {
        {"", true, true},
        {"screenlog=0\n", true, false},
        {"log=0\n", false, false}, // no log at all: neither file nor screen
        {"log=0\nscreenlog=1\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string logFile = file("out.log");
        load("logfile=" + logFile + "\n" + c.options);
        m_service.startLogger(uniString::utf8("2.0.0.48"), false);
        // The API element comes first in every case, even with log=0; file and console follow in
        // that order, so the first case gives api, file, console.
        std::vector<std::string> expected{"api"};
        if (c.file) expected.push_back("file " + logFile);
        if (c.console) expected.push_back("console vt_coder");
        EXPECT_EQ(elementKinds(), expected);
        EXPECT_EQ(g_apiLogger, g_logger->elements()[0]);
        m_service.stopLogger();
        EXPECT_EQ(g_apiLogger, nullptr);
        // Without the reset, the outcome of a case could depend on the options loaded for the one
        // before.
        g_config.reset();
    }
}

TEST_F(serviceLog, freshLoggerRotatesAnExistingLogFileOnce) {
    const std::string logFile = file("vt.log");
    loggerTest::writeFile(logFile, "earlier generation\n");
    load("logfile=" + logFile + "\nscreenlog=0\n");
    m_service.startLogger(uniString::utf8("2.0.0.48"), false);
    // Stopping comes before the files are read, because the shutdown line is part of the expected
    // text.
    m_service.stopLogger();
    EXPECT_EQ(readFile(file("vt_1.log")), "earlier generation\n");
    // A second rotation would have pushed the earlier generation on from vt_1.log to vt_2.log.
    EXPECT_FALSE(exists(file("vt_2.log")));
    const std::vector<std::string> texts = appTest::fileTexts(logFile);
    EXPECT_EQ(texts, (std::vector<std::string>{"<***>\tLogger startup", "<***>\tversion 2.0.0.48",
                                               "<***>\tLogger shutdown"}));
}

TEST_F(serviceLog, reopenOfTheSameFileAppendsWithoutRotating) {
    const std::string logFile = file("vt.log");
    load("logfile=" + logFile + "\nscreenlog=1\n");
    m_service.startLogger(uniString::utf8("2.0.0.48"), false);
    logText("before reopen");
    // The second argument true asks for a reopen; the configuration is unchanged, so the path is
    // the same.
    m_service.startLogger(uniString::utf8("2.0.0.48"), true);
    logText("after reopen");
    // The console stays, the API and file elements are new ones.
    EXPECT_EQ(elementKinds(), (std::vector<std::string>{"console vt_coder", "api", "file " + logFile}));
    EXPECT_NE(g_apiLogger, nullptr);
    // The surviving console holds index 0 and the new elements are appended behind it, which puts
    // the API element at 1 rather than at 0 as after a fresh start.
    EXPECT_EQ(g_apiLogger, g_logger->elements()[1]);
    m_service.stopLogger();
    // The check is on vt_2.log because the first start already rotates the empty file it has just
    // created into vt_1.log; a rotation by the reopen would need the next number.
    EXPECT_FALSE(exists(file("vt_2.log")));
    const std::vector<std::string> texts = appTest::fileTexts(logFile);
    // A reopen writes its own single line and does not repeat the startup and version lines.
    EXPECT_EQ(texts, (std::vector<std::string>{"<***>\tLogger startup", "<***>\tversion 2.0.0.48", "before reopen",
                                               "[MAIN] Logger updating log file to use", "after reopen",
                                               "<***>\tLogger shutdown"}));
}

TEST_F(serviceLog, reopenOnAnotherFileStartsItsGeneration) {
    const std::string first = file("first.log");
    const std::string second = file("second.log");
    loggerTest::writeFile(second, "older lines of second\n");
    load("logfile=" + first + "\nscreenlog=0\n");
    m_service.startLogger(uniString::utf8("2.0.0.48"), false);
    logText("in first");
    g_config.reset();
    load("logfile=" + second + "\nscreenlog=0\n");
    m_service.startLogger(uniString::utf8("2.0.0.48"), true);
    logText("in second");
    EXPECT_EQ(elementKinds(), (std::vector<std::string>{"api", "file " + second}));
    m_service.stopLogger();
    // Unlike a reopen on the same path, the switch to another file rotates what that file held
    // before.
    EXPECT_EQ(readFile(file("second_1.log")), "older lines of second\n");
    // The old file gets neither the update line nor a shutdown line; both land in the second file.
    EXPECT_EQ(appTest::fileTexts(first).back(), "in first");
    EXPECT_EQ(appTest::fileTexts(second), (std::vector<std::string>{"[MAIN] Logger updating log file to use",
                                                                    "in second", "<***>\tLogger shutdown"}));
}

TEST_F(serviceLog, logFileThatCannotBeOpenedFailsTheStart) {
    const std::string logFile = file("no/such/folder/vt.log");
    load("logfile=" + logFile + "\n");
    try {
        m_service.startLogger(uniString::utf8("2.0.0.48"), false);
        // Reached only when startLogger returns normally, so a start that silently succeeds also
        // fails the test.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "logger could not open file " + logFile + ": No such file or directory");
    }
    EXPECT_EQ(g_logger, nullptr);
    EXPECT_EQ(g_apiLogger, nullptr);
}

TEST_F(serviceLog, reopenThatCannotOpenTheNewFileDropsTheLogger) {
    load("logfile=" + file("good.log") + "\nscreenlog=0\n");
    m_service.startLogger(uniString::utf8("2.0.0.48"), false);
    g_config.reset();
    load("logfile=" + file("missing/vt.log") + "\n");
    // The logger on good.log was working until now, yet the failed reopen gives it up too instead
    // of falling back to it.
    EXPECT_THROW(m_service.startLogger(uniString::utf8("2.0.0.48"), true), std::runtime_error);
    EXPECT_EQ(g_logger, nullptr);
    EXPECT_EQ(g_apiLogger, nullptr);
}

TEST_F(serviceLog, consoleElementOfTheDefaultLogger) {
    m_service.startDefaultLogger();
    // An assertion rather than an expectation, since elementKinds would dereference the null
    // pointer. No configuration is loaded in this test, and the default logger has no API element.
    ASSERT_NE(g_logger, nullptr);
    EXPECT_EQ(elementKinds(), (std::vector<std::string>{"console vt_coder"}));
}

} // namespace
