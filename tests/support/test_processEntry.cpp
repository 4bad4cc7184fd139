// The process entry's word dispatch and the signal thread, with a stand-in
// for the application's service run. Daemon mode forks and is covered by the
// system tests of the program.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemonMode.h"
#include "support/processEntry.h"
#include "support/thread.h"

namespace {

const int kWaitMs = 20000; // generous: TSan runs are slow

struct serviceCall {
    bool called = false;
    std::vector<std::string> words;
};
serviceCall g_call;
// What the stand-in service does while the signal thread runs.
std::function<int()> g_scenario;

std::vector<std::string> texts(const std::vector<uniString::utf8>& words) {
    std::vector<std::string> t;
    for (const auto& w : words) t.push_back(w.toStdString());
    return t;
}

std::vector<uniString::utf8> utf8Words(const std::vector<std::string>& words) {
    std::vector<uniString::utf8> w;
    for (const auto& t : words) w.emplace_back(t);
    return w;
}

// The service run handed to the process entry.
int standInService(std::vector<uniString::utf8>& words) {
    g_call.called = true;
    g_call.words = texts(words);
    return g_scenario ? g_scenario() : 7;
}

class processEntry : public ::testing::Test {
protected:
    void SetUp() override {
        g_call = serviceCall();
        g_scenario = nullptr;
        for (WEX_namespace::event* e : allEvents()) e->reset();
    }
    void TearDown() override { g_scenario = nullptr; }

    static std::vector<WEX_namespace::event*> allEvents() {
        return {&g_quitEvent, &g_sigwinchEvent, &g_sighupEvent, &g_sigusr1Event, &g_sigusr2Event};
    }
    // Runs the scenario inside a foreground run and returns the run's result.
    int runWith(std::function<int()> scenario) {
        g_scenario = std::move(scenario);
        std::vector<uniString::utf8> words;
        return run_run(words, &standInService);
    }
};

TEST_F(processEntry, dispatchesOnTheFirstWordInAnyCase) {
    struct dispatchCase {
        std::vector<std::string> words;
        bool serviceCalled;
        std::vector<std::string> serviceWords;
        int result;
        std::string stderrText;
    };
    static const dispatchCase cases[] = {
        {{}, true, {}, 7, ""},
        {{"a.conf"}, true, {"a.conf"}, 7, ""},
        {{"run", "a.conf"}, true, {"a.conf"}, 7, ""},
        {{"RUN", "a.conf"}, true, {"a.conf"}, 7, ""},
        {{"Run"}, true, {}, 7, ""},
        {{"run", "a.conf", "extra"}, true, {"a.conf", "extra"}, 7, ""},
        // Not a service word: kept, case unchanged, as the configuration file.
        {{"Runner.CONF"}, true, {"Runner.CONF"}, 7, ""},
        {{"R\xC3\x9CN", "x"}, true, {"R\xC3\x9CN", "x"}, 7, ""},
        {{"a.conf", "run"}, true, {"a.conf", "run"}, 7, ""},
        {{"install"}, false, {}, -1, "install not supported on this platform\n"},
        {{"INSTALL", "a.conf"}, false, {}, -1, "install not supported on this platform\n"},
        {{"UnInstall"}, false, {}, -1, "uninstall not supported on this platform\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        g_call = serviceCall();
        std::vector<uniString::utf8> words = utf8Words(c.words);
        ::testing::internal::CaptureStderr();
        const int result = serviceMain(words, &standInService);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(err, c.stderrText);
        EXPECT_EQ(g_call.called, c.serviceCalled);
        if (c.serviceCalled) {
            EXPECT_EQ(g_call.words, c.serviceWords);
        }
    }
}

// A daemon start whose check fails returns the check's status where it was
// asked: nothing forks and the service never runs. The check sees the words
// the service would get, the configuration path taken from where it started.
std::vector<std::string> g_checkedWords;
int refusingCheck(std::vector<uniString::utf8>& words) {
    g_checkedWords = texts(words);
    return -2;
}

TEST_F(processEntry, aDaemonStartWhoseCheckFailsDoesNotDetach) {
    std::vector<uniString::utf8> words = utf8Words({"daemon", "rel.conf"});
    const pid_t self = ::getpid();
    EXPECT_EQ(serviceMain(words, &standInService, &refusingCheck), -2);
    EXPECT_EQ(::getpid(), self);
    EXPECT_FALSE(g_call.called);
    ASSERT_EQ(g_checkedWords.size(), 1u);
    EXPECT_EQ(g_checkedWords[0].back(), 'f');
    EXPECT_EQ(g_checkedWords[0].front(), '/') << g_checkedWords[0];
    EXPECT_FALSE(g_signalThread.running());
    g_daemonMode = false;
    g_startDirectory.clear();
}

TEST_F(processEntry, commandLineWordsSkipTheProgramName) {
    char prog[] = "vt_coder", a[] = "daemon", b[] = "x y.conf";
    char* argv[] = {prog, a, b, nullptr};
    EXPECT_EQ(texts(commandLineWords(3, argv)), (std::vector<std::string>{"daemon", "x y.conf"}));
    EXPECT_TRUE(commandLineWords(1, argv).empty());
}

TEST_F(processEntry, serviceRunsWithTheNineSignalsBlockedAndTheThreadWaiting) {
    bool allBlocked = false;
    bool threadRunning = false;
    const int r = runWith([&] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        allBlocked = true;
        for (int s : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
            allBlocked = allBlocked && sigismember(&mask, s) == 1;
        threadRunning = g_signalThread.running();
        return 3;
    });
    EXPECT_EQ(r, 3);
    EXPECT_TRUE(allBlocked);
    EXPECT_TRUE(threadRunning);
    // The process entry ended the thread on the way out.
    EXPECT_FALSE(g_signalThread.running());
    EXPECT_EQ(sendToSignalThread(SIGHUP), ESRCH);
}

TEST_F(processEntry, eachSignalSetsItsEvent) {
    struct signalCase {
        int sig;
        WEX_namespace::event* target;
    };
    const signalCase cases[] = {
        {SIGHUP, &g_sighupEvent},   {SIGUSR1, &g_sigusr1Event}, {SIGUSR2, &g_sigusr2Event},
        {SIGWINCH, &g_sigwinchEvent}, {SIGINT, &g_quitEvent},   {SIGQUIT, &g_quitEvent},
        {SIGTERM, &g_quitEvent},
    };
    runWith([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.sig);
            EXPECT_EQ(sendToSignalThread(c.sig), 0);
            EXPECT_EQ(waitForSingleObject(*c.target, kWaitMs), 1);
            for (WEX_namespace::event* e : allEvents())
                if (e != c.target) {
                    EXPECT_EQ(waitForSingleObject(*e, 0), 0);
                }
            c.target->reset();
        }
        return 0;
    });
    EXPECT_TRUE(quitSignalled());
}

TEST_F(processEntry, quitSignalDoesNotEndTheSignalThread) {
    runWith([&] {
        EXPECT_EQ(sendToSignalThread(SIGTERM), 0);
        EXPECT_EQ(waitForSingleObject(g_quitEvent, kWaitMs), 1);
        // Between two passes of a restart the quit event is cleared again;
        // the signals must still be heard afterwards.
        g_quitEvent.reset();
        EXPECT_EQ(sendToSignalThread(SIGHUP), 0);
        EXPECT_EQ(waitForSingleObject(g_sighupEvent, kWaitMs), 1);
        EXPECT_EQ(sendToSignalThread(SIGINT), 0);
        EXPECT_EQ(waitForSingleObject(g_quitEvent, kWaitMs), 1);
        EXPECT_TRUE(g_signalThread.running());
        return 0;
    });
    EXPECT_TRUE(quitSignalled());
}

TEST_F(processEntry, pipeAndChildSignalsAreDropped) {
    runWith([&] {
        // Pending signals are taken lowest number first, so SIGWINCH (28)
        // comes after SIGPIPE (13) and SIGCHLD (17).
        EXPECT_EQ(sendToSignalThread(SIGPIPE), 0);
        EXPECT_EQ(sendToSignalThread(SIGCHLD), 0);
        EXPECT_EQ(sendToSignalThread(SIGWINCH), 0);
        EXPECT_EQ(waitForSingleObject(g_sigwinchEvent, kWaitMs), 1);
        for (WEX_namespace::event* e : allEvents()) EXPECT_EQ(waitForSingleObject(*e, 0), 0);
        return 0;
    });
}

TEST_F(processEntry, repeatedSignalBeforeTheWaitCountsOnce) {
    runWith([&] {
        EXPECT_EQ(sendToSignalThread(SIGHUP), 0);
        EXPECT_EQ(sendToSignalThread(SIGHUP), 0);
        // Both SIGHUPs are taken before SIGWINCH.
        EXPECT_EQ(sendToSignalThread(SIGWINCH), 0);
        EXPECT_EQ(waitForSingleObject(g_sigwinchEvent, kWaitMs), 1);
        EXPECT_EQ(waitForSingleObject(g_sighupEvent, 0), 1);
        EXPECT_EQ(waitForSingleObject(g_sighupEvent, 0), 0);
        return 0;
    });
}

TEST_F(processEntry, signalsIgnoredByTheStarterStillArrive) {
    // As under nohup: a blocked signal stays pending though ignored, so
    // sigwait still takes it.
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    runWith([&] {
        EXPECT_EQ(sendToSignalThread(SIGHUP), 0);
        EXPECT_EQ(waitForSingleObject(g_sighupEvent, kWaitMs), 1);
        EXPECT_EQ(sendToSignalThread(SIGUSR2), 0);
        EXPECT_EQ(waitForSingleObject(g_sigusr2Event, kWaitMs), 1);
        return 0;
    });
}

TEST_F(processEntry, foregroundRunsOneAfterAnother) {
    for (int i = 0; i < 2; ++i) {
        const int r = runWith([&] {
            EXPECT_EQ(sendToSignalThread(SIGUSR1), 0);
            EXPECT_EQ(waitForSingleObject(g_sigusr1Event, kWaitMs), 1);
            return 40 + i;
        });
        EXPECT_EQ(r, 40 + i);
    }
}

TEST_F(processEntry, setAndResetEvent) {
    WEX_namespace::event e(true);
    EXPECT_TRUE(setEvent(e));
    EXPECT_EQ(waitForSingleObject(e, 0), 1);
    EXPECT_EQ(waitForSingleObject(e, 0), 1); // manual reset stays set
    EXPECT_TRUE(resetEvent(e));
    EXPECT_EQ(waitForSingleObject(e, 0), 0);
}

} // namespace
