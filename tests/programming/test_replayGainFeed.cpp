// The replay-gain calculator's queue: every file once, newest list first, and
// the head start that releases the decode thread and the broadcasters.

#include "managerTestSupport.h"

#include "support/thread.h"

#include <thread>

using namespace pltest;
using uniString::utf8;

namespace {

class replayGainFeed : public managerTest {
protected:
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        for (;;) {
            const playlistEntry e = m_manager.nextReplayGainFile();
            if (e.empty()) return out;
            out.push_back(e.path().toStdString());
        }
    }
};

TEST_F(replayGainFeed, eachFileIsHandedOutOnceNewestListFirst) {
    options("shuffle=0\ncalculatereplaygain=1\n");
    initMaster({"a", "b"});
    m_manager.registerPlaylist(utf8("one"), utf8(list("one.lst", {"c", "d"})), true);
    m_manager.registerPlaylist(utf8("two"), utf8(list("two.lst", {"e"})), true);
    m_manager.registerPlaylist(utf8("plain"), utf8(list("plain.lst", {"f"})), false);
    m_log.clear();
    EXPECT_EQ(drain(), musics({"e", "c", "d", "a", "b"}));
    EXPECT_EQ(drain(), std::vector<std::string>{});
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Deactivating playlist for replay gain two"));
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Deactivating playlist for replay gain master"));
    // Playing takes nothing away from the calculator, and the other way round.
    EXPECT_EQ(next(3), musics({"a", "b", "a"}));
}

TEST_F(replayGainFeed, deletingAListWithdrawsItsFiles) {
    initMaster({"a"});
    m_manager.registerPlaylist(utf8("one"), utf8(list("archive/one.lst", {"c", "d"})), true);
    m_manager.registerPlaylist(utf8("two"), utf8(list("two.lst", {"e"})), true);
    m_log.clear();
    m_manager.deletePlaylist(utf8("one"), true);
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Deactivating playlist for replay gain one"));
    EXPECT_FALSE(exists(m_archive + "/one.lst"));
    EXPECT_EQ(drain(), musics({"e"}));
}

TEST_F(replayGainFeed, aListForReplayGainMustBeReadable) {
    initMaster({"a"});
    EXPECT_THROW(m_manager.registerPlaylist(utf8("gone"), utf8(path("gone.lst")), true), std::runtime_error);
    EXPECT_EQ(registry().count("gone"), 0u);
    EXPECT_EQ(drain(), std::vector<std::string>{});
}

struct headStartCase {
    int runahead;
    int files;
    int givenAfter;  // files handed out when the event is first set; 0 = at the first empty answer
};

static const headStartCase kHeadStart[] = {
    {2, 5, 3}, {0, 5, 1}, {-4, 5, 1}, {4, 5, 5}, {5, 5, 0}, {2, 0, 0},
};

TEST_F(replayGainFeed, theHeadStartComesAfterRunaheadFilesOrWhenThereIsNothingToDo) {
    const char* names[] = {"a", "b", "c", "d", "e"};
    for (const auto& k : kHeadStart) {
        SCOPED_TRACE("replaygainrunahead " + std::to_string(k.runahead) + ", files " + std::to_string(k.files));
        options("replaygainrunahead=" + std::to_string(k.runahead) + "\n");
        playlistManager m;
        std::vector<std::string> files(names, names + k.files);
        if (!files.empty()) m.registerPlaylist(utf8("job"), utf8(list("job.lst", files)), true);
        int handed = 0;
        int givenAt = -1;
        for (;;) {
            const bool empty = m.nextReplayGainFile().empty();
            if (!empty) ++handed;
            if (givenAt < 0 && m.waitReplayGainHeadStart(0)) givenAt = empty ? 0 : handed;
            if (empty) break;
        }
        EXPECT_EQ(givenAt, k.givenAfter);
        EXPECT_EQ(handed, k.files);
        EXPECT_TRUE(m.waitReplayGainHeadStart(0));  // it stays set
    }
}

TEST_F(replayGainFeed, theWaitEndsWhenTheCalculatorGivesTheHeadStart) {
    options("replaygainrunahead=2\n");
    m_manager.registerPlaylist(utf8("job"), utf8(list("job.lst", {"a", "b", "c", "d"})), true);
    std::atomic<bool> released{false};
    std::thread decodeThread([&] { released = m_manager.waitReplayGainHeadStart(); });
    std::thread broadcaster([&] { EXPECT_TRUE(m_manager.waitReplayGainHeadStart()); });
    m_manager.nextReplayGainFile();
    m_manager.nextReplayGainFile();
    EXPECT_FALSE(m_manager.waitReplayGainHeadStart(50));
    EXPECT_FALSE(released.load());
    m_manager.nextReplayGainFile();
    decodeThread.join();
    broadcaster.join();
    EXPECT_TRUE(released.load());
}

TEST_F(replayGainFeed, theCalculatorCanGiveTheHeadStartItself) {
    options("calculatereplaygain=0\n");
    EXPECT_FALSE(m_manager.waitReplayGainHeadStart(0));
    m_manager.signalReplayGainHeadStart();
    EXPECT_TRUE(m_manager.waitReplayGainHeadStart());
}

TEST_F(replayGainFeed, aStoppingProgramIsNotHeldByTheWait) {
    std::thread stopper([] {
        selectSleep(0, 100000);
        setStopFlag(true);
    });
    EXPECT_FALSE(m_manager.waitReplayGainHeadStart());
    stopper.join();
    setStopFlag(false);
}

// The calculator, the decode thread and the main thread at once: every file
// still goes to the calculator exactly once.
TEST_F(replayGainFeed, threadsShareTheManager) {
    options("shuffle=1\nnextlookahead=2\ncalculatereplaygain=1\nreplaygainrunahead=1\n");
    initMaster({"a", "b", "c"});
    std::vector<std::string> expected = musics({"a", "b", "c"});
    std::vector<std::vector<std::string>> jobs;
    for (int i = 0; i < 30; ++i) {
        jobs.push_back({"j" + std::to_string(i) + "x", "j" + std::to_string(i) + "y"});
        for (const auto& f : jobs.back()) {
            write("music/" + f + ".mp3", "x");
            expected.push_back(music(f));
        }
    }

    std::vector<std::string> handed;
    std::atomic<bool> registering{true};
    std::thread calculator([&] {
        for (;;) {
            const bool last = !registering;
            const playlistEntry e = m_manager.nextReplayGainFile();
            if (!e.empty()) {
                handed.push_back(e.path().toStdString());
                continue;
            }
            if (last) break;
            selectSleep(0, 1000);
        }
    });
    std::thread decoder([&] {
        EXPECT_TRUE(m_manager.waitReplayGainHeadStart());
        for (int i = 0; i < 300; ++i) EXPECT_FALSE(m_manager.getNextEntry().m_entry.empty());
    });
    for (int i = 0; i < 30; ++i) {
        const std::string name = "job" + std::to_string(i);
        m_manager.registerPlaylist(utf8(name), utf8(list(name + ".lst", jobs[i])), true);
        m_manager.activatePlaylist(i + 1, utf8(name), false, 1, true, 0, time(nullptr));
        if (i % 3 == 0) g_reloadPlaylist = 1;
    }
    registering = false;
    calculator.join();
    decoder.join();
    std::sort(handed.begin(), handed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(handed, expected);
}

} // namespace
