// The service's restart loop, with a main body of the test's own in place of
// the program's (this program defines mainBody, so the library's is not
// linked in).

#include <signal.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/mainBody.h"
#include "app/service.h"
#include "appTestSupport.h"
#include "support/processEntry.h"

namespace {

struct passSeen {
    bool quitWasReset;
    bool loggerRunning;
    std::string logFile; // as loaded for this pass
};
std::vector<passSeen> g_passes;
// What each pass does, by pass index; past the end a pass returns 0.
std::vector<std::function<int()>> g_script;

} // namespace

int mainBody(vtCoderService&) {
    const std::size_t pass = g_passes.size();
    g_passes.push_back({waitForSingleObject(g_quitEvent, 0) == 0, g_logger != nullptr && g_logger->running(),
                        g_config.logfile()});
    if (g_logger) g_logger->log(logMsgInfo(uniString::utf8("pass " + std::to_string(pass))));
    // Like the real body: the pass ends with the quit event set and the
    // configuration reset for the next load.
    setEvent(g_quitEvent);
    g_config.reset();
    return pass < g_script.size() ? g_script[pass]() : 0;
}

namespace {

using appTest::fileTexts;
using loggerTest::exists;

class serviceRun : public appTest::configTest {
protected:
    void SetUp() override {
        g_passes.clear();
        g_script.clear();
        m_log = file("vt.log");
        m_words = {uniString::utf8(writeConfig("vt.conf", "logfile=" + m_log + "\nscreenlog=0\n"))};
    }
    std::string m_log;
    std::vector<uniString::utf8> m_words;
    vtCoderService m_service;
};

TEST_F(serviceRun, restartsWhileTheBodyAsksAndRotatesOncePerPass) {
    g_script = {[] { return kRestartResult; }, [] { return kRestartResult; }, [] { return 3; }};
    EXPECT_EQ(m_service.run(m_words), 3);
    ASSERT_EQ(g_passes.size(), 3u);
    for (const passSeen& p : g_passes) {
        EXPECT_TRUE(p.quitWasReset);
        EXPECT_TRUE(p.loggerRunning);
        EXPECT_EQ(p.logFile, m_log); // loaded again after the reset
    }
    EXPECT_EQ(g_logger, nullptr);
    // Newest generation in the file, one backup per later pass start; the
    // first start moved the freshly created empty file.
    const std::vector<std::string> startAndEnd{"<***>\tLogger startup", "<***>\tversion 2.0.0.48", "<***>\t"};
    for (int i = 0; i < 3; ++i) {
        const std::string path = i == 0 ? m_log : file("vt_" + std::to_string(i) + ".log");
        std::vector<std::string> expected = startAndEnd;
        expected.push_back("pass " + std::to_string(2 - i));
        expected.push_back("<***>\tLogger shutdown");
        EXPECT_EQ(fileTexts(path), expected) << path;
    }
    EXPECT_EQ(loggerTest::readFile(file("vt_3.log")), "");
    EXPECT_FALSE(exists(file("vt_4.log")));
}

TEST_F(serviceRun, exceptionFromTheBodyIsLoggedAndEndsThePasses) {
    struct failureCase {
        const char* what;
        std::vector<std::function<int()>> script;
        int result;
        std::string line;
    };
    const failureCase cases[] = {
        {"std::exception in the first pass",
         {[]() -> int { throw std::runtime_error("body failed"); }},
         -1,
         "<***>\tException in main: body failed"},
        {"other exception in the first pass", {[]() -> int { throw 1; }}, -1, "<***>\tUnknown exception in main()"},
        {"failure after a restart keeps the last result",
         {[] { return kRestartResult; }, []() -> int { throw std::runtime_error("second"); }, [] { return 0; }},
         kRestartResult,
         "<***>\tException in main: second"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_passes.clear();
        g_script = c.script;
        EXPECT_EQ(m_service.run(m_words), c.result);
        EXPECT_EQ(g_passes.size(), c.script.size() == 3 ? 2u : 1u);
        const std::vector<std::string> texts = fileTexts(m_log);
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], c.line);
        EXPECT_EQ(texts.back(), "<***>\tLogger shutdown");
        EXPECT_EQ(g_logger, nullptr);
    }
}

TEST_F(serviceRun, furtherWordsEndThePassBeforeTheLoggerStarts) {
    struct wordsCase {
        std::vector<std::string> extra;
        std::string line; // on standard error
    };
    const wordsCase cases[] = {
        {{"x"}, "\tE\tmsg:<***>\tException in main: Bad cmd line parameters x \n"},
        {{"daemon", "b c"}, "\tE\tmsg:<***>\tException in main: Bad cmd line parameters daemon b c \n"},
    };
    for (const auto& c : cases) {
        std::vector<uniString::utf8> words = m_words;
        for (const auto& w : c.extra) words.emplace_back(w);
        ::testing::internal::CaptureStderr();
        const int r = m_service.run(words);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, -1);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_TRUE(g_passes.empty());
        EXPECT_EQ(g_logger, nullptr);
        EXPECT_FALSE(exists(m_log));
        g_config.reset();
    }
}

TEST_F(serviceRun, guardedRunTurnsBadWordsIntoExitStatus255) {
    std::vector<uniString::utf8> words = m_words;
    words.emplace_back("extra");
    ::testing::internal::CaptureStderr();
    const int r = m_service.runGuarded(words);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r & 0xff, 255);
    EXPECT_NE(err.find("\tE\tmsg:<***>\tException in main: Bad cmd line parameters extra \n"), std::string::npos)
        << err;
    EXPECT_EQ(waitForSingleObject(g_quitEvent, 0), 1);
}

} // namespace

namespace {

// Last in this file: a quit signal stays noted for the rest of the process.
TEST_F(serviceRun, quitSignalBeforeAPassIsKeptAndEndsTheRestarts) {
    ASSERT_EQ(blockSignals(), 0);
    startSignalThread();
    ASSERT_EQ(sendToSignalThread(SIGTERM), 0);
    ASSERT_TRUE(appTest::waitFor([] { return quitSignalled(); }));
    g_script = {[] { return kRestartResult; }, [] { return 0; }};
    EXPECT_EQ(m_service.run(m_words), kRestartResult);
    stopSignalThread();
    ASSERT_EQ(g_passes.size(), 1u);
    EXPECT_FALSE(g_passes[0].quitWasReset);
}

} // namespace
