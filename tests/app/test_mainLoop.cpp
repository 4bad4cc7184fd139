// The main loop's dispatch by wait-list position, the main-thread message
// handler, and the run's restartable components (admin server position in
// the wait list, DJ listeners by port), on the real components in their
// current form.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/apiServer.h"
#include "app/mainComponents.h"
#include "app/mainLoop.h"
#include "app/vuMeter.h"
#include "audio/capture.h"
#include "audio/decodedDataBuffer.h"
#include "audio/dspChains.h"
#include "audio/sharedFlags.h"
#include "common/freePort.h"
#include "common/logCapture.h"
#include "common/tempDir.h"
#include "config/config.h"
#include "config/msgQueue.h"
#include "inputs/microServer.h"
#include "programming/calendarManager.h"
#include "programming/playlistManager.h"
#include "support/processEntry.h"
#include "support/thread.h"
#include "support/tinyhubTestUtil.h"

namespace {

class MainLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = m_temp.path();
        setStopFlag(false);
        g_nextTrack = 0;
        g_reloadPlaylist = 0;
        for (WEX_namespace::event* e : {&g_quitEvent, &g_sigwinchEvent, &g_sighupEvent, &g_sigusr1Event,
                                        &g_sigusr2Event})
            e->reset();
    }

    void TearDown() override {
        if (HasFailure())
            for (const std::string& l : m_log.lines()) std::fprintf(stderr, "  log: %s\n", l.c_str());
        stopAdminServer();
        stopDJServers();
        stopFlashPolicyServer();
        stopSpecialFileConverter();
        deleteVUPush();
        delete g_capture;
        g_capture = nullptr;
        delete g_dspChains;
        g_dspChains = nullptr;
        delete g_calendarManager;
        g_calendarManager = nullptr;
        delete g_msgQueue;
        g_msgQueue = nullptr;
        g_controlEvents.clear();
        g_config.reset();
        setStopFlag(false);
        g_quitEvent.reset();
    }

    void loadOptions(const std::string& text) {
        const std::string path = m_dir + "/test.conf";
        std::ofstream(path) << "log=0\n" << text;
        ASSERT_TRUE(g_config.load(path));
    }

    // The wait list as the main body builds it.
    void buildWaitList() {
        g_msgQueue = new msgQueue();
        g_calendarManager = new calendarManager();
        g_controlEvents = {&g_quitEvent, &g_sigwinchEvent, &g_sighupEvent, &g_sigusr1Event, &g_sigusr2Event};
        startAdminServer();
        g_controlEvents.push_back(&g_msgQueue->getEvent());
    }

    // Runs the loop on a thread until the condition holds, then quits it.
    void runLoopUntil(const std::function<bool()>& condition, int seconds = 30) {
        std::thread loop([] { runMainLoop(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        g_quitEvent.set();
        loop.join();
    }

public:
    testFiles::tempDir m_temp;
    std::string m_dir;
    testLog::capture m_log;
};

TEST_F(MainLoopTest, EachProcessEventHasItsAction) {
    struct eventCase {
        WEX_namespace::event* event;
        std::function<bool(MainLoopTest&)> done;
    };
    loadOptions("shuffle=1\n");
    const eventCase cases[] = {
        {&g_sigwinchEvent, [](MainLoopTest&) { return g_nextTrack.load() == 1; }},
        {&g_sighupEvent,
         [](MainLoopTest& t) { return t.m_log.countStartingWith("I [MAIN] SIGHUP; Rotating Log File") == 1; }},
        {&g_sigusr1Event, [](MainLoopTest&) { return g_reloadPlaylist.load() == 1; }},
        {&g_sigusr2Event, [](MainLoopTest&) { return g_config.shuffle() == 0; }},
    };
    buildWaitList();
    for (const eventCase& c : cases) {
        c.event->set();
        runLoopUntil([&] { return c.done(*this); });
        EXPECT_TRUE(c.done(*this));
        setStopFlag(false);
        g_quitEvent.reset();
    }
    EXPECT_EQ(1u, m_log.countStartingWith("I [MAIN] SIGWINCH; Next Song"));
    EXPECT_EQ(1u, m_log.countStartingWith("I [MAIN] SIGUSR1; Reload Playlist"));
    EXPECT_EQ(1u, m_log.countStartingWith("I [MAIN] SIGUSR2; Toggle Shuffle off"));
}

// The first signalled object in list order wins: quit ends the loop and the
// SIGWINCH set with it stays set.
TEST_F(MainLoopTest, QuitWinsOverSigwinch) {
    loadOptions("");
    buildWaitList();
    g_sigwinchEvent.set();
    g_quitEvent.set();
    runMainLoop();
    EXPECT_TRUE(stopFlag());
    EXPECT_EQ(0, g_nextTrack.load());
    EXPECT_TRUE(g_sigwinchEvent.timedWait(0));
}

// Two messages posted before the loop wakes: two passes, in posting order.
TEST_F(MainLoopTest, QueuedMessagesRunOnePerPassInOrder) {
    loadOptions("");
    g_dspChains = new dspChains();
    g_dspChains->addGainStages();
    buildWaitList();
    g_msgQueue->post(mainThreadMessage::captureReplayGainAdjust());
    g_msgQueue->post(mainThreadMessage::djReplayGainAdjust());
    runLoopUntil([&] { return m_log.countStartingWith("I [MAIN] DJ replay gain adjust") == 1; });
    const std::vector<std::string>& lines = m_log.lines();
    const auto capture = std::find(lines.begin(), lines.end(), "I [MAIN] Capture replay gain adjust");
    const auto dj = std::find(lines.begin(), lines.end(), "I [MAIN] DJ replay gain adjust");
    ASSERT_NE(capture, lines.end());
    ASSERT_NE(dj, lines.end());
    EXPECT_LT(capture, dj);
    EXPECT_EQ(0, g_msgQueue->pop().code());
    EXPECT_FALSE(g_msgQueue->getEvent().timedWait(0));
}

// A pass with nothing signalled waits about a second and still gives the
// calendar its time slice.
TEST_F(MainLoopTest, TimeOutsStillRunTheCalendar) {
    loadOptions("calendardebug=1\n");
    buildWaitList();
    const auto start = std::chrono::steady_clock::now();
    runLoopUntil([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(2500); });
    const std::size_t slices = m_log.countStartingWith("D [CALENDARMGR] timeSlice");
    EXPECT_GE(slices, 1u);
    EXPECT_LE(slices, 4u) << "a pass waits up to a second";
}

TEST_F(MainLoopTest, MessageHandlerActsOnEveryCode) {
    const int djport = testPorts::freeTcpPortRun(2);  // the DJ listener takes djport + 1
    ASSERT_NE(0, djport);
    const int flashport = testPorts::freeTcpPort();  // the Flash policy listener binds it
    ASSERT_NE(0, flashport);
    loadOptions("djport=" + std::to_string(djport) + "\nflashpolicyserverport=" + std::to_string(flashport) +
                "\ncapturedevice=/dev/dsp\nserverbackupfile=" + m_dir +
                "/backup.mp3\nserverintrofile=" + m_dir + "/intro.mp3\nfileconverterdebug=1\n");
    buildWaitList();
    g_dspChains = new dspChains();
    g_dspChains->addGainStages();
    g_capture = new capture();
    createVUPush();
    // The converter posts the configured files when it starts; its thread
    // logs them in its own time.
    startSpecialFileConverter({});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_log.countStartingWith("W [SPECIALFILECONVERTER]") < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(2u, m_log.countStartingWith("W [SPECIALFILECONVERTER]"));

    struct codeCase {
        int code;
        const char* line;  // the line the action logs, null for none
    };
    static const codeCase cases[] = {
        {1, "E [captureUnix] Error opening audio device /dev/dsp No such file or directory"},
        {2, nullptr},
        {3, "I [MAIN] Admin server restart"},
        {4, "I [MAIN] DJ server restart"},
        {5, "I [MAIN] VU image reload"},
        {6, "I [MAIN] DJ replay gain adjust"},
        {7, "I [MAIN] Capture replay gain adjust"},
        {8, "I [MAIN] Flash policy server restart"},
        {0, nullptr},
        {11, nullptr},
        {-1, nullptr},
    };
    for (const codeCase& c : cases) {
        SCOPED_TRACE(c.code);
        m_log.clear();
        handleMsg(mainThreadMessage(c.code));
        const std::vector<std::string>& lines = m_log.lines();
        if (c.line) {
            EXPECT_EQ(1u, m_log.countStartingWith(c.line));
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }

    // The restarts made their components again.
    EXPECT_NE(nullptr, g_djReceiverV1);
    EXPECT_NE(nullptr, g_titleUpdateServer);
    EXPECT_NE(nullptr, g_flashPolicyReceiver);

    // 9 and 10 post the current files to the converter's thread, which has
    // no version-2.1 endpoint to convert them for.
    handleMsg(mainThreadMessage::loadBackupFile());
    handleMsg(mainThreadMessage::loadIntroFile());
    const auto converted = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (m_log.countStartingWith("W [SPECIALFILECONVERTER]") < 2 && std::chrono::steady_clock::now() < converted)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stopSpecialFileConverter();
    EXPECT_EQ(1u, m_log.countStartingWith("D [SPECIALFILECONVERTER] Converting file " + m_dir +
                                          "/backup.mp3 type backup"));
    EXPECT_EQ(1u, m_log.countStartingWith("D [SPECIALFILECONVERTER] Converting file " + m_dir +
                                          "/intro.mp3 type intro"));
    EXPECT_EQ(2u, m_log.countStartingWith("W [SPECIALFILECONVERTER] No Helixon (Vantor 2) endpoints"));

    // Without the objects they work on, the messages are ignored.
    delete g_capture;
    g_capture = nullptr;
    m_log.clear();
    handleMsg(mainThreadMessage::captureOn());
    handleMsg(mainThreadMessage::captureOff());
    handleMsg(mainThreadMessage::loadIntroFile());
    EXPECT_TRUE(m_log.lines().empty());
}

// The admin server's request event keeps its position in the wait list
// across restarts, and no position ever holds a destroyed server's event.
TEST_F(MainLoopTest, AdminServerKeepsItsPlaceInTheWaitList) {
    const int port = testPorts::freeTcpPort(20000);
    ASSERT_NE(0, port);
    loadOptions("adminport=" + std::to_string(port) + "\nadminpassword=own\n");
    buildWaitList();
    EXPECT_TRUE(m_log.contains('I', "[MAIN] admin API listening on port " + std::to_string(port) + " of every address"));
    ASSERT_EQ(7u, g_controlEvents.size());
    EXPECT_EQ(5u, g_adminEventIndex);
    EXPECT_EQ(&g_adminServer->requestEvent(), g_controlEvents[5]);

    const apiServer* first = g_adminServer;
    restartAdminServer();
    EXPECT_EQ(5u, g_adminEventIndex);
    ASSERT_NE(nullptr, g_adminServer);
    EXPECT_EQ(&g_adminServer->requestEvent(), g_controlEvents[5]);
    EXPECT_EQ(7u, g_controlEvents.size());
    EXPECT_EQ(&g_msgQueue->getEvent(), g_controlEvents[6]);
    (void)first;

    WEX_namespace::Win32SyncObject* held = &g_adminServer->requestEvent();
    stopAdminServer();
    EXPECT_EQ(kNoAdminEventIndex, g_adminEventIndex);
    EXPECT_EQ(nullptr, g_adminServer);
    EXPECT_NE(held, g_controlEvents[5]);
    EXPECT_FALSE(g_controlEvents[5]->timedWait(0));
}

// adminport 0 is no admin server: nothing listens, the start says so, and the
// admin position of the wait list holds an event that is never set. A server
// with the built-in password is started with a warning naming its port.
TEST_F(MainLoopTest, AdminPortZeroStartsNoServer) {
    loadOptions("");
    buildWaitList();
    EXPECT_EQ(nullptr, g_adminServer);
    EXPECT_TRUE(m_log.contains('I', "[MAIN] admin API off (adminport is 0)"));
    ASSERT_EQ(7u, g_controlEvents.size());
    EXPECT_EQ(5u, g_adminEventIndex);
    EXPECT_FALSE(g_controlEvents[5]->timedWait(0));
    EXPECT_EQ(&g_msgQueue->getEvent(), g_controlEvents[6]);
    EXPECT_FALSE(handleWebEvent(g_adminServer));

    // An adminport set at run time starts a server in the same place.
    const int port = testPorts::freeTcpPort(20000);
    ASSERT_NE(0, port);
    g_config.reset();
    loadOptions("adminport=" + std::to_string(port) + "\n");
    handleMsg(mainThreadMessage::adminServerRestart());
    ASSERT_NE(nullptr, g_adminServer);
    EXPECT_EQ(port, g_adminServer->port());
    EXPECT_EQ(&g_adminServer->requestEvent(), g_controlEvents[5]);
    EXPECT_TRUE(m_log.contains('W', "[MAIN] admin API listening on port " + std::to_string(port) +
                                        " of every address, with the built-in adminpassword"));

    // And back to 0: the server goes and its position holds the idle event again.
    g_config.reset();
    loadOptions("adminport=0\n");
    handleMsg(mainThreadMessage::adminServerRestart());
    EXPECT_EQ(nullptr, g_adminServer);
    EXPECT_FALSE(g_controlEvents[5]->timedWait(0));
    EXPECT_EQ(7u, g_controlEvents.size());
}

// A new admin server that cannot bind its port (message 3 after an adminport
// change) leaves the position to an event that is never set, and the next
// restart on a free port takes the position again.
TEST_F(MainLoopTest, AFailedAdminServerRestartKeepsAValidEventInItsPlace) {
    const int port = testPorts::freeTcpPort(20000);
    ASSERT_NE(0, port);
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, ::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, ::listen(holder, 1));

    loadOptions("");
    buildWaitList();
    ASSERT_EQ(nullptr, g_adminServer);
    g_config.reset();
    loadOptions("adminport=" + std::to_string(port) + "\n");
    try {
        restartAdminServer();
        ADD_FAILURE() << "the restart on a taken port succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(0u, std::string(e.what()).find("API server startup error. ")) << e.what();
    }
    EXPECT_EQ(nullptr, g_adminServer);
    EXPECT_EQ(5u, g_adminEventIndex);
    ASSERT_EQ(7u, g_controlEvents.size());
    EXPECT_FALSE(g_controlEvents[5]->timedWait(0));
    EXPECT_EQ(&g_msgQueue->getEvent(), g_controlEvents[6]);
    // The message handler logs the failure; nothing answers the web event.
    handleMsg(mainThreadMessage::adminServerRestart());
    EXPECT_TRUE(m_log.contains('E', "API server startup error. "));
    EXPECT_FALSE(handleWebEvent(g_adminServer));

    ::close(holder);
    handleMsg(mainThreadMessage::adminServerRestart());
    ASSERT_NE(nullptr, g_adminServer);
    EXPECT_EQ(port, g_adminServer->port());
    EXPECT_EQ(&g_adminServer->requestEvent(), g_controlEvents[5]);
}

TEST_F(MainLoopTest, DJListenersFollowTheirPorts) {
    struct portCase {
        int djport, djport2;
        bool v2, v1;  // the title-update server goes with the version-1 listener
    };
    // The title-update server binds djport; the other listeners bind nothing yet.
    // djport2, djport and djport + 1 must all be free.
    const int base = testPorts::freeTcpPortRun(3);
    ASSERT_NE(0, base);
    const int free = base + 1;
    const portCase cases[] = {
        {0, 0, false, false},
        {free, 0, false, true},
        {0, base, true, false},
        {free, free - 1, true, true},
    };
    for (const portCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.djport) + "/" + std::to_string(c.djport2));
        g_config.reset();
        loadOptions("djport=" + std::to_string(c.djport) + "\ndjport2=" + std::to_string(c.djport2) + "\n");
        startDJServers();
        EXPECT_EQ(c.v2, g_djReceiverV2 != nullptr);
        EXPECT_EQ(c.v1, g_djReceiverV1 != nullptr);
        EXPECT_EQ(c.v1, g_titleUpdateServer != nullptr);
        if (c.v1 && g_djReceiverV1) {
            EXPECT_EQ(c.djport + 1, g_djReceiverV1->port());
        }
        if (c.v2 && g_djReceiverV2) {
            EXPECT_EQ(c.djport2, g_djReceiverV2->port());
        }
        stopDJServers();
        EXPECT_EQ(nullptr, g_djReceiverV2);
        EXPECT_EQ(nullptr, g_djReceiverV1);
        EXPECT_EQ(nullptr, g_titleUpdateServer);
    }
}

// The title-update server answers "/admin.cgi" on djport; the stand-in
// handler refuses while no DJ is on the air, and the query, which carries
// the DJ's password, never reaches the log.
TEST_F(MainLoopTest, TitleUpdateServerAnswersOnDjport) {
    const int djport = testPorts::freeTcpPortRun(2);  // the DJ listener takes djport + 1
    ASSERT_NE(0, djport);
    loadOptions("djport=" + std::to_string(djport) + "\n");
    startDJServers();
    ASSERT_NE(nullptr, g_titleUpdateServer);
    m_log.clear();

    const std::string notFound =
        "HTTP/1.0 404 Not Found: Tinyhub\r\nWWW-authenticate: basic realm=\"Tinyhub\"\r\nContent-type: "
        "text/html\r\n\r\n<HTML><HEAD><title>Request Not Found</title></HEAD><BODY>Request Not Found</BODY></HTML>";
    EXPECT_EQ(notFound, tinyhubTest::exchange(djport, "GET /admin.cgi?pass=anna%3Awh1sper&mode=updinfo&song=Hello+There "
                                                      "HTTP/1.0\r\nUser-Agent:Test(Mozilla)\r\n\r\n"));
    EXPECT_EQ(notFound, tinyhubTest::exchange(djport, "GET /admin.cgi HTTP/1.0\r\n\r\n"));
    stopDJServers();

    // Nothing is received before the password passes; the refusals share
    // one line a second, and the one held back is written when the server
    // stops.
    EXPECT_EQ((std::vector<std::string>{"W [TITLEUPDATE] No DJ connected", "W [TITLEUPDATE] No DJ connected"}),
              m_log.lines());
    EXPECT_EQ(0u, m_log.count("wh1sper"));
    EXPECT_EQ(0u, m_log.count("pass="));
}

}  // namespace
