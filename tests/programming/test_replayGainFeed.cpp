// The replay-gain calculator's queue: every file once, newest list first.

#include "managerTestSupport.h"

#include "support/thread.h"

#include <thread>

using namespace pltest;
using uniString::utf8;

namespace {

// Tests register lists with m_manager, where the last argument says whether the files also go to
// the calculator, and then empty the queue through nextReplayGainFile. Master files are expected
// only where calculatereplaygain=1 is set; elsewhere the master's "a" must not turn up. The last
// test drives the same manager from three threads and compares totals instead of order.
class replayGainFeed : public managerTest {
protected:
    // Takes files until the manager answers with an empty entry, which marks an empty queue and
    // not an error.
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
    // "two" was registered last, so its e comes first, then c and d of "one", then the master's a
    // and b. f is missing because "plain" was registered with false.
    EXPECT_EQ(drain(), musics({"e", "c", "d", "a", "b"}));
    EXPECT_EQ(drain(), std::vector<std::string>{});
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Deactivating playlist for replay gain two"));
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Deactivating playlist for replay gain master"));
    // Playing takes nothing away from the calculator, and the other way round.
    EXPECT_EQ(next(3), musics({"a", "b", "a"}));
}

TEST_F(replayGainFeed, deletingAListWithdrawsItsFiles) {
    initMaster({"a"});
    // Written into the archive folder, so that the delete below has a file there to remove.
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
    // The failed registration must leave no entry behind.
    EXPECT_EQ(registry().count("gone"), 0u);
    EXPECT_EQ(drain(), std::vector<std::string>{});
}

// The path form the calculator takes its files in.
TEST_F(replayGainFeed, theCalculatorsFormGivesThePaths) {
    m_manager.registerPlaylist(utf8("job"), utf8(list("job.lst", {"a", "b"})), true);
    replayGainFiles& files = m_manager;
    EXPECT_EQ(files.nextReplayGainPath().toStdString(), music("a"));
    EXPECT_EQ(files.nextReplayGainPath().toStdString(), music("b"));
    EXPECT_TRUE(files.nextReplayGainPath().empty());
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
            // Read before asking for a file. If registering was already over and the answer is
            // empty, nothing can follow. Read afterwards, the flag could hide a list registered
            // between the empty answer and the reading, and its files would be missed.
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
        for (int i = 0; i < 300; ++i) EXPECT_FALSE(m_manager.getNextEntry().m_entry.empty());
    });
    for (int i = 0; i < 30; ++i) {
        const std::string name = "job" + std::to_string(i);
        m_manager.registerPlaylist(utf8(name), utf8(list(name + ".lst", jobs[i])), true);
        m_manager.activatePlaylist(i + 1, utf8(name), false, 1, true, 0, time(nullptr));
        // Asks for a reload at every third list, so that reloads fall among the registrations and
        // the other threads' calls.
        if (i % 3 == 0) g_reloadPlaylist = 1;
    }
    registering = false;
    // Only the calculator thread writes handed, without a lock, so it may be read here only after
    // the join.
    calculator.join();
    decoder.join();
    // Shuffle and thread timing leave the order open. Sorted, the 3 master files and 60 job files
    // must match one for one, so a lost file and one handed out twice both fail.
    std::sort(handed.begin(), handed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(handed, expected);
}

} // namespace
