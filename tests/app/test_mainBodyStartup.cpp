// The main body's start-up lines and checks of a pass, and the main loop's
// answers to the process events. The worker threads of a pass log lines of
// their own at times of their own, so only the main thread's lines are
// compared in order.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "app/mainBody.h"
#include "appTestSupport.h"
#include "audio/sharedFlags.h"
#include "programming/playlistManager.h"
#include "support/processEntry.h"
#include "support/thread.h"

namespace {

using appTest::contains;
using appTest::waitFor;

// Compared as a whole line in startupLines, so the count of 63 must match the banner's border
// exactly.
const std::string kStars(63, '*');

// Leaves an empty file: its callers need only a name that the chooser's "*.conf" search can find,
// not any content.
void writeConfigIn(const std::string& folder, const std::string& name) {
    std::FILE* f = std::fopen((folder + "/" + name).c_str(), "w");
    if (f) std::fclose(f);
}

// Runs mainBody inside the test process against the process-wide events and g_config. A test
// either calls quickPass on its own thread, or runs the pass on a second thread, signals events to
// it, and ends it with the quit event before joining.
class mainBodyStartup : public appTest::configTest {
protected:
    // The events outlive a test, and a pass leaves the quit event set. Without this reset the next
    // threaded pass would end before its test could signal anything.
    void SetUp() override {
        for (WEX_namespace::event* e : {&g_quitEvent, &g_sigwinchEvent, &g_sighupEvent, &g_sigusr1Event, &g_sigusr2Event})
            e->reset();
    }
    void loadConfig(const std::string& text) {
        m_config = writeConfig("vt.conf", text);
        (void)g_config.load(m_config);
    }
    // A pass whose loop ends at once: the quit event is already set.
    int quickPass() {
        // Set before the call, so the pass can run on the calling thread with nobody else needed
        // to stop it.
        setEvent(g_quitEvent);
        return mainBody(m_service);
    }
    // Stops the logger first, so it is meant for after the pass. Tests that look while a pass is
    // still running read m_log.element() directly.
    std::vector<std::string> texts() {
        m_log.stop();
        return m_log.element().texts();
    }
    // The lines come in the order they are logged. The process id is this test's own, because the
    // pass runs in the same process.
    std::vector<std::string> startupLines() const {
        return {kStars,
                "** Strevix Quenlo Content Provider",
                "** Use \"vt_coder filename.conf\" to specify a config file.",
                kStars,
                "[Strevix] TELV/posix(linux x86) v2.0.0.48 (Jul  7 2011) starting up...",
                "[MAIN] PID: " + std::to_string(::getpid())};
    }

    // Declared before the service and therefore destroyed after it.
    loggerTest::globalLogger m_log;
    vtCoderService m_service;
    std::string m_config;
};

TEST_F(mainBodyStartup, passLogsWarningsBannerAndConfigThenEnds) {
    loadConfig("no equals sign here\nlogfile=" + file("vt.log") + "\n");
    EXPECT_EQ(quickPass(), 0);
    std::vector<std::string> expected{"[CONFIG] Invalid statement on line 1"};
    for (const auto& l : startupLines()) expected.push_back(l);
    expected.push_back("[MAIN] Loaded config from " + m_config);
    const std::vector<std::string> all = texts();
    ASSERT_GE(all.size(), expected.size());
    // Only the first eight lines are compared: one warning, six start-up lines and the config
    // line. What follows may be mixed with lines of the worker threads.
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + expected.size()), expected);
    EXPECT_TRUE(contains(all, "[MAIN] Exiting loop"));
    // A station without an endpoint streams nothing: it says so once.
    EXPECT_EQ(1, std::count(all.begin(), all.end(), "[MAIN] No endpoint is configured: nothing will be streamed"));
    const auto messages = m_log.element().messages();
    EXPECT_EQ(messages.front().type, 'W');
    for (std::size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(messages[i].type, 'I') << messages[i].text;
    // The pass leaves the stop flag and the quit event set and the
    // configuration reset for the next load.
    EXPECT_TRUE(stopFlag());
    EXPECT_EQ(waitForSingleObject(g_quitEvent, 0), 1);
    // The loaded text had set another log file, so the default can only be back through a reset.
    EXPECT_EQ(g_config.logfile(), config::default_logfile());
}

TEST_F(mainBodyStartup, passStartsWithTheSharedFlagsCleared) {
    loadConfig("");
    // Each value from here to the time shift differs from what is expected below, so a flag the
    // pass failed to clear would show.
    setStopFlag(true);
    g_restartNeeded = true;
    g_captureActive = true;
    g_nextTrack = 1;
    g_reloadPlaylist = 1;
    g_timeMultiplier = 7;
    g_timeShift = 2.5;
    std::thread pass([&] { (void)mainBody(m_service); });
    // This line marks the point from which the flags can be checked. The reload event is signalled
    // only after the checks, since answering it sets g_reloadPlaylist again.
    ASSERT_TRUE(waitFor([&] { return contains(m_log.element().texts(), "[MAIN] Loaded config from " + m_config); }));
    EXPECT_FALSE(g_restartNeeded.load());
    EXPECT_FALSE(g_captureActive.load());
    EXPECT_EQ(g_nextTrack.load(), 0);
    EXPECT_EQ(g_reloadPlaylist.load(), 0);
    EXPECT_EQ(g_timeMultiplier.load(), 1);
    EXPECT_EQ(g_timeShift.load(), 0.0);
    // The loop runs although the stop flag was set before the pass.
    setEvent(g_sigusr1Event);
    EXPECT_TRUE(waitFor([&] { return contains(m_log.element().texts(), "[MAIN] SIGUSR1; Reload Playlist"); }));
    setEvent(g_quitEvent);
    pass.join();
}

// A second port equal to the first or one above it overlaps. For 8000 that rules out 8000 and
// 8001, and the error proposes 7999 or 8002. The pair 0 and 1 is refused as well, while 0 and 0
// passes although the two are equal.
TEST_F(mainBodyStartup, djPortsThatOverlapStopThePass) {
    struct portCase {
        int djport, djport2;
        bool stops;
    };
    // Passes that go on would open listeners on the ports; only the port
    // pair without listeners is among them.
    static const portCase cases[] = {
        {8000, 8000, true}, {8000, 8001, true}, {0, 1, true}, {65534, 65535, true}, {0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.djport) + " " + std::to_string(c.djport2));
        // Each case gets its own logger, so an error logged for one port pair cannot count for the
        // next.
        loggerTest::globalLogger log;
        loadConfig("djport=" + std::to_string(c.djport) + "\ndjport2=" + std::to_string(c.djport2) + "\n");
        resetEvent(g_quitEvent);
        EXPECT_EQ(quickPass(), c.stops ? -2 : 0);
        log.stop();
        const std::string error =
            "[MAIN] You need to change `djport2' to be at least `djport-1' or `djport+2' e.g. djport2=" +
            std::to_string(c.djport - 1) + " or djport2=" + std::to_string(c.djport + 2) +
            " as its currently set to overlap `djport' which is not allowed.";
        bool errorLogged = false;
        for (const auto& m : log.element().messages()) errorLogged = errorLogged || (m.type == 'E' && m.text == error);
        EXPECT_EQ(errorLogged, c.stops);
        // The loop's closing line tells whether the loop was reached at all: a refused port pair
        // returns -2 before it.
        EXPECT_EQ(contains(log.element().texts(), "[MAIN] Exiting loop"), !c.stops);
    }
}

TEST_F(mainBodyStartup, withoutAReadableFileAndNothingToChooseThePassStops) {
    // The chooser finds no "*.conf" in an empty working directory and asks
    // nobody.
    struct chooserCase {
        bool nameAFile;
        std::string error;
    };
    const chooserCase cases[] = {
        {false, "[MAIN] No config file passed"},
        {true, "[MAIN] Passed config file does not exist (check the file path exists)"},
    };
    char saved[4096];
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end, before the temporary folder goes out of scope.
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    loggerTest::tempDir empty;
    ASSERT_EQ(chdir(empty.path().c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        loggerTest::globalLogger log;
        // The configuration remembers the file of its last load across a
        // reset; a load of "" names none.
        (void)g_config.load(c.nameAFile ? file("missing.conf") : std::string());
        EXPECT_EQ(quickPass(), -2);
        log.stop();
        std::vector<std::string> errors;
        for (const auto& m : log.element().messages())
            if (m.type == 'E') errors.push_back(m.text);
        // The whole list is compared, so the order counts: the chooser's failure comes first, then
        // the reason the pass gives for stopping.
        EXPECT_EQ(errors, (std::vector<std::string>{"[CONFIG] Aborting as no config files (*.conf) could be found.",
                                                    c.error}));
        g_config.reset();
    }
    ASSERT_EQ(chdir(saved), 0);
}

TEST_F(mainBodyStartup, aConfigFileThatIsThereButCannotBeReadStopsThePass) {
    // Neither run without it nor offer other files: a file to choose from lies
    // in the working directory.
    const std::string folder = file("folder.conf");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string big = writeConfig("big.conf", "logfile=" + file("vt.log") + "\n");
    // Grows the file to 16777217 bytes, one more than the limit, without writing them. Its first
    // line stays a valid statement, so size is the only reason to refuse it.
    ASSERT_EQ(truncate(big.c_str(), (16 << 20) + 1), 0);
    const std::string socketPath = file("socket.conf");
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating null, which the copy below includes.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Binding creates the socket's entry in the file system. Opening such a path as a file fails
    // with ENXIO on Linux, which is the reason the third case expects.
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    struct unreadableCase {
        std::string path;
        std::string why;
    };
    const unreadableCase cases[] = {
        {folder, "Is a directory"},
        {big, "larger than 16777216 bytes"},
        {socketPath, std::strerror(ENXIO)},
    };
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    loggerTest::tempDir other;
    writeConfigIn(other.path(), "a.conf");
    ASSERT_EQ(chdir(other.path().c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Created before the load, because the load itself logs the "[CONFIG]" line checked below.
        loggerTest::globalLogger log;
        (void)g_config.load(c.path);
        EXPECT_EQ(quickPass(), -2);
        log.stop();
        std::vector<std::string> errors;
        for (const auto& m : log.element().messages())
            if (m.type == 'E') errors.push_back(m.text);
        // Exactly one error is allowed, so the "[CONFIG]" line expected next must be of another
        // type, and a chooser error would fail the comparison.
        EXPECT_EQ(errors, std::vector<std::string>{"[MAIN] Could not read config file `" + c.path + "': " + c.why});
        EXPECT_TRUE(contains(log.element().texts(), "[CONFIG] Could not read `" + c.path + "': " + c.why));
        EXPECT_FALSE(contains(log.element().texts(), "[MAIN] Loaded config from " + c.path));
        g_config.reset();
    }
    ASSERT_EQ(chdir(saved), 0);
    close(listener);
}

TEST_F(mainBodyStartup, loopAnswersEachProcessEvent) {
    loadConfig("shuffle=1\n");
    // Differs from the expected 0, so the final check shows that mainBody really returned it. It
    // is read only after the join.
    int result = 99;
    std::thread pass([&] { result = mainBody(m_service); });
    // Logged lines stay in the list, so a wait can also be met by an older line. The two shuffle
    // answers differ in "off" and "on", which keeps the second wait from matching the first
    // answer.
    auto logged = [&](const std::string& text) {
        return waitFor([&] { return contains(m_log.element().texts(), text); });
    };
    ASSERT_TRUE(logged("[MAIN] Loaded config from " + m_config));

    setEvent(g_sigusr2Event);
    EXPECT_TRUE(logged("[MAIN] SIGUSR2; Toggle Shuffle off"));
    // Read without waiting, so the pass must change the setting before it logs the line. The track
    // and reload flags below are polled instead and may follow their lines.
    EXPECT_EQ(g_config.shuffle(), 0);
    setEvent(g_sigusr2Event);
    EXPECT_TRUE(logged("[MAIN] SIGUSR2; Toggle Shuffle on"));
    EXPECT_EQ(g_config.shuffle(), 1);

    setEvent(g_sigwinchEvent);
    EXPECT_TRUE(logged("[MAIN] SIGWINCH; Next Song"));
    EXPECT_TRUE(waitFor([] { return g_nextTrack.load() == 1; }));

    setEvent(g_sigusr1Event);
    EXPECT_TRUE(logged("[MAIN] SIGUSR1; Reload Playlist"));
    EXPECT_TRUE(waitFor([] { return g_reloadPlaylist.load() == 1; }));

    setEvent(g_sighupEvent);
    EXPECT_TRUE(logged("[MAIN] SIGHUP; Rotating Log File"));
    // The rotation reaches every element after the line.
    EXPECT_TRUE(waitFor([&] {
        // Holds only while the rotation is the last thing the element received, so a line logged
        // after it would make this wait fail.
        const auto order = m_log.element().order();
        return !order.empty() && order.back() == "rotate";
    }));

    setEvent(g_quitEvent);
    pass.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(contains(texts(), "[MAIN] Exiting loop"));
}

// Both events are set before the pass begins, so its first wait finds them together. The quit
// event must be taken first and the other left unconsumed; SetUp clears it before the next test.
TEST_F(mainBodyStartup, quitWinsOverAnEventSignalledWithIt) {
    loadConfig("");
    setEvent(g_sigwinchEvent);
    EXPECT_EQ(quickPass(), 0);
    EXPECT_FALSE(contains(texts(), "[MAIN] SIGWINCH; Next Song"));
    EXPECT_EQ(waitForSingleObject(g_sigwinchEvent, 0), 1); // still set for the next pass
}

} // namespace
