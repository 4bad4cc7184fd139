// The next entry for the decode thread: look-ahead, loop and shuffle, expiry,
// reload, command entries, and priority playlists dropped into the playlists
// folder and moved into the archive.

#include "managerTestSupport.h"

#include "programming/playlistFiles.h"
#include "support/thread.h"

#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

using namespace pltest;
using uniString::utf8;

namespace {

// Turns the manager's answers into short strings to compare. An answer has three parts: the entry
// to play, the entries after it as far as the look-ahead goes, and the one that comes soon.
class nextEntry : public managerTest {
protected:
    struct shape {
        std::string entry;
        std::vector<std::string> upcoming;
        std::string soon;
    };
    // Takes the next entry from the manager, so each call moves the playlists on.
    shape take() {
        const playlistEntryResult r = m_manager.getNextEntry();
        shape s;
        s.entry = r.m_entry.path().toStdString();
        s.upcoming = paths(r.m_upcoming);
        s.soon = r.m_soon.path().toStdString();
        return s;
    }
    // Gives the name between the last slash and the last dot: ".../music/a.mp3" becomes "a". An
    // empty path becomes "-", which tells an empty result from a missing part.
    std::string nameOf(const std::string& path) {
        if (path.empty()) return "-";
        const auto slash = path.rfind('/');
        const auto dot = path.rfind('.');
        return path.substr(slash + 1, dot - slash - 1);
    }
    // "a|b c d|b": entry, upcoming, soon by base name.
    std::string describe(const shape& s) {
        std::string out = nameOf(s.entry) + "|";
        for (std::size_t i = 0; i < s.upcoming.size(); ++i) out += (i ? " " : "") + nameOf(s.upcoming[i]);
        return out + "|" + (s.soon.empty() ? "-" : nameOf(s.soon));
    }
};

// One row plays a list "show" above a master that holds only h. The number of results is the
// number of calls made.
struct lookaheadCase {
    const char* what;
    int lookahead;
    bool loop;
    std::vector<std::string> files;
    std::vector<std::string> results;  // describe() of each call
};

// The soon part is filled only when the look-ahead is complete. With 3 asked for, "b|c d e|c" has
// three entries and names c, while "c|d e|-" has two and names nothing. A list that does not loop
// ends with an empty look-ahead, and the master's h appears only once it is the entry itself.
static const lookaheadCase kLookahead[] = {
    {"no look-ahead", 0, true, {"a", "b", "c"}, {"a||-", "b||-", "c||-", "a||-"}},
    {"a negative look-ahead counts as none", -2, true, {"a", "b"}, {"a||-", "b||-", "a||-"}},
    {"a looping list shorter than the look-ahead is refilled in time", 3, true, {"a", "b"},
     {"a|b a b|b", "b|a b a|a", "a|b a b|b", "b|a b a|a"}},
    {"a list of five, not looping, then the master", 3, false, {"a", "b", "c", "d", "e"},
     {"a|b c d|b", "b|c d e|c", "c|d e|-", "d|e|-", "e||-", "h|h h|-"}},
    {"the look-ahead never reaches into the next list", 2, false, {"a"}, {"a||-", "h|h h|h"}},
};

TEST_F(nextEntry, lookAheadByLoopAndLength) {
    for (const auto& k : kLookahead) {
        SCOPED_TRACE(k.what);
        options("shuffle=0\nnextlookahead=" + std::to_string(k.lookahead) + "\n");
        // A manager for each row, made after the options are set, so nothing queued under the
        // previous look-ahead is left over.
        playlistManager m;
        m_master = list("master.lst", {"h"});
        m.init(utf8(m_master), utf8(m_playlists), utf8(m_archive));
        const std::string p = list("show.lst", k.files);
        m.registerPlaylist(utf8("show"), utf8(p), false);
        // The arguments after the name are loop, priority, shuffle, duration and start time. A
        // duration of 0 means no expiry.
        ASSERT_TRUE(m.activatePlaylist(5, utf8("show"), k.loop, 1, false, 0, time(nullptr)));
        for (std::size_t i = 0; i < k.results.size(); ++i) {
            const playlistEntryResult r = m.getNextEntry();
            shape s{r.m_entry.path().toStdString(), paths(r.m_upcoming), r.m_soon.path().toStdString()};
            EXPECT_EQ(describe(s), k.results[i]) << "call " << i + 1;
        }
    }
}

TEST_F(nextEntry, shuffleMakesEveryRefillANewPermutation) {
    std::vector<std::string> files;
    for (char c = 'a'; c <= 'h'; ++c) files.push_back(std::string(1, c));
    // a to h are already in the music folder; the further files bring the list to 20, so that a
    // shuffle giving the same order twice is very unlikely.
    for (char c = 'i'; c <= 't'; ++c) {
        write(std::string("music/") + c + ".mp3", "x");
        files.push_back(std::string(1, c));
    }
    // The names ascend from a to t, so the file order is also the sorted order, and a sorted pass
    // can be compared with it.
    const std::vector<std::string> inOrder = musics(files);

    options("shuffle=1\nnextlookahead=0\n");
    // A fixed seed makes the three orders the same in every run, so the checks for difference
    // below cannot fail by chance.
    std::srand(3);
    initMaster(files);
    std::vector<std::vector<std::string>> passes;
    // Each call takes 20 entries, exactly one pass through the list, so the limits of the passes
    // fall on the refills.
    for (int p = 0; p < 3; ++p) passes.push_back(next(static_cast<int>(files.size())));
    for (const auto& pass : passes) {
        std::vector<std::string> sorted = pass;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, inOrder);  // each file once per pass
    }
    EXPECT_NE(passes[0], inOrder);
    EXPECT_NE(passes[0], passes[1]);
    EXPECT_NE(passes[1], passes[2]);

    // Off: file order, pass after pass.
    options("shuffle=0\nnextlookahead=0\n");
    // The master has to be read again for the changed option to take effect from the first entry
    // of a pass.
    g_reloadPlaylist = 1;
    EXPECT_EQ(next(static_cast<int>(files.size())), inOrder);
    EXPECT_EQ(next(static_cast<int>(files.size())), inOrder);
}

TEST_F(nextEntry, anExpiredPlaylistIsDroppedAndTheCalendarToldAfterTheLock) {
    initMaster({"a", "b"});
    activate(12, "show", {"c", "d", "e"}, 1, true, 60);
    EXPECT_EQ(next(), music("c"));
    // Priority 2 puts this run of the list before number 12, but its 5 seconds ended 95 seconds
    // ago. It is dropped before it gives an entry, and d continues number 12. The calendar hears
    // of 13 alone.
    ASSERT_TRUE(m_manager.activatePlaylist(13, utf8("show"), true, 2, false, 5, time(nullptr) - 100));
    m_log.clear();
    EXPECT_EQ(next(), music("d"));
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Deactivating playlist=show id=13"));
    EXPECT_EQ(m_calendar.ids(), std::vector<int>{13});
}

TEST_F(nextEntry, anEmptyMasterIsDroppedAndNothingPlaysUntilAReload) {
    // Lines that start with "#" give no entry, so the file exists but the list is empty.
    initMaster({"# only comments", "#"});
    EXPECT_EQ(next(), "");
    EXPECT_EQ(m_calendar.ids(), std::vector<int>{-1});
    EXPECT_EQ(next(), "");
    // -1 is the id under which the master is reported. The second call adds no further report,
    // since the list has already left the queue.
    EXPECT_EQ(m_calendar.ids(), std::vector<int>{-1});
    list("master.lst", {"a"});
    g_reloadPlaylist = 1;
    EXPECT_EQ(next(2), musics({"a", "a"}));
}

TEST_F(nextEntry, aReloadReadsTheMasterAgainAndKeepsTheOldOneWhenItIsGone) {
    initMaster({"a", "b", "c"});
    EXPECT_EQ(next(), music("a"));
    list("master.lst", {"d", "e"});
    EXPECT_EQ(next(), music("b"));  // no reload asked: still the old text
    g_reloadPlaylist = 1;
    // The new text starts from its top, and the single entry d after e shows that the master
    // loops.
    EXPECT_EQ(next(3), musics({"d", "e", "d"}));
    EXPECT_EQ(g_reloadPlaylist.load(), 0);

    std::filesystem::remove(m_master);
    m_log.clear();
    g_reloadPlaylist = 1;
    // The queued list goes on where it stood: the last entry was d, so e follows. The request
    // counts as used although it failed; otherwise the error would be written again at every
    // entry.
    EXPECT_EQ(next(2), musics({"e", "d"}));
    EXPECT_TRUE(m_log.contains("E [PLAYLISTMGR] Could not activate playlist `master' because no playlist file found " +
                               m_master));
    EXPECT_EQ(g_reloadPlaylist.load(), 0);
}

// The decode thread asks through its track source after a run of failed
// files: the master is read again, and the request is used up.
TEST_F(nextEntry, theTrackSourceReloadReadsTheMasterAgain) {
    initMaster({"a", "b", "c"});
    EXPECT_EQ(next(), music("a"));
    list("master.lst", {"d", "e"});
    // Goes through the interface the decode thread sees. It has the same effect as the flag, and
    // the flag is 0 once the reading is done.
    static_cast<trackSource&>(m_manager).reload();
    EXPECT_EQ(next(2), musics({"d", "e"}));
    EXPECT_EQ(g_reloadPlaylist.load(), 0);
}

// A wildcard over a folder that is empty when the playlist loads gives nothing: each time the
// decode thread finds nothing to play the master file is read again, quietly while it still
// gives nothing, and the files copied in meanwhile play. A master file that is missing at the
// start is read again the same way.
TEST_F(nextEntry, anEmptyMasterIsReadAgainUntilItGivesEntries) {
    // Both cases start without any entry: one has no master file, the other a master whose
    // wildcard matches nothing. The steps after that are shared.
    for (const bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "missing master file" : "wildcard over an empty folder");
        playlistManager manager;
        const std::string folder = mkdir(missing ? "late" : "empty");
        m_master = path(missing ? "late.lst" : "wild.lst");
        if (!missing) write("wild.lst", "empty/*.mp3\n");
        manager.init(uniString::utf8(m_master), uniString::utf8(m_playlists), uniString::utf8(m_archive));
        trackSource& tracks = manager;
        EXPECT_EQ("", tracks.nextTrack().toStdString());
        // The first load may write its complaint; only the repeated readings have to be silent.
        m_log.clear();
        for (int i = 0; i < 3; ++i) {
            tracks.rereadEmpty();
            EXPECT_EQ("", tracks.nextTrack().toStdString());
        }
        EXPECT_TRUE(m_log.lines().empty()) << ::testing::PrintToString(m_log.lines());

        write(std::string(missing ? "late" : "empty") + "/x.mp3", "x");
        // In the first case the folder has its file already, but nothing refers to it until the
        // master exists.
        if (missing) write("late.lst", "late/*.mp3\n");
        tracks.rereadEmpty();
        EXPECT_EQ(folder + "/x.mp3", tracks.nextTrack().toStdString());
        // One entry given twice shows that the list stays queued, so no further reading is needed
        // between the calls.
        EXPECT_EQ(folder + "/x.mp3", tracks.nextTrack().toStdString());  // looping, as the master does
        // While the master is queued a reading again changes nothing.
        write(std::string(missing ? "late" : "empty") + "/y.mp3", "x");
        tracks.rereadEmpty();
        EXPECT_EQ(folder + "/x.mp3", tracks.nextTrack().toStdString());
    }
}

// The main loop sets the flag from its own thread while the decode thread asks.
TEST_F(nextEntry, theReloadFlagIsSharedBetweenThreads) {
    initMaster({"a", "b"});
    std::atomic<bool> done{false};
    std::thread mainLoop([&] {
        for (int i = 0; i < 200; ++i) {
            g_reloadPlaylist = 1;
            selectSleep(0, 500);
        }
        done = true;
    });
    std::set<std::string> seen;
    while (!done) seen.insert(next());
    mainLoop.join();
    // The last request may have been set after the loop's final call. One more call uses it up, so
    // the flag must be 0 afterwards.
    next();
    EXPECT_EQ(g_reloadPlaylist.load(), 0);
    // A reload replaces the list within one call, so the decode thread must never find the queue
    // empty in between.
    EXPECT_EQ(seen.count(""), 0u);
}

// ---------------------------------------------------------------- command entries

class commandEntries : public nextEntry {
protected:
    void SetUp() override {
        // This override replaces the set-up of the base class, so it has to call it.
        nextEntry::SetUp();
        // Prints the file "out" and notes its arguments in "args".
        m_script = script("pick.sh", "echo \"$@\" >> " + path("args") + "\ncat " + path("out") + "\n");
    }
    void output(const std::string& text) { write("out", text); }
    // Returns one string for each run of the script, holding its arguments, in the order of the
    // runs.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(read(path("args")));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::string m_script;
};

TEST_F(commandEntries, aCommandNamesTheTrackAndGetsTheLookAheadLength) {
    options("shuffle=0\nnextlookahead=2\n");
    initMaster({"#!" + m_script + " first", "f"});
    // Blanks around a path, empty lines and the carriage return are dropped, which leaves three
    // lines: one to play and two for the look-ahead of 2.
    output("  " + music("a") + "  \n\n" + music("b") + "\n\t" + music("c") + "\r\n");
    EXPECT_EQ(describe(take()), "a|b c|b");
    // The manager adds the look-ahead length after the command's own arguments, so a script knows
    // how many entries to print beyond the first.
    EXPECT_EQ(calls(), std::vector<std::string>{"first 2"});

    // One further line fewer or more: the look-ahead comes from the playlist.
    const std::string command = "#!" + m_script + " first";
    // Two lines are one too few and four are one too many for 1 + 2. Only an exact count replaces
    // the look-ahead; otherwise just the first line is used.
    for (const std::string& out : {music("a") + "\n" + music("b") + "\n",
                                   music("a") + "\n" + music("b") + "\n" + music("c") + "\n" + music("d")}) {
        shape s = take();
        EXPECT_EQ(s.entry, music("f"));
        // A command in the look-ahead is shown as its text and not run. It runs when its turn
        // comes, so the output can still be written after this call. The count at the end confirms
        // it: three turns, three runs.
        EXPECT_EQ(s.upcoming, (std::vector<std::string>{command, music("f")}));
        output(out);
        s = take();
        EXPECT_EQ(s.entry, music("a"));
        EXPECT_EQ(s.upcoming, (std::vector<std::string>{music("f"), command}));
        EXPECT_EQ(s.soon, music("f"));
    }
    EXPECT_EQ(calls(), (std::vector<std::string>{"first 2", "first 2", "first 2"}));
}

TEST_F(commandEntries, aCommandThatPrintsOnlyBlanksIsSkippedInTheSameCall) {
    initMaster({"#!" + m_script, "b"});
    // Lines of blanks count as no output. The call moves on to the next entry, so the decode
    // thread gets b and not an empty track.
    output(" \n\t\n\n");
    EXPECT_EQ(next(), music("b"));
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(commandEntries, aFailingCommandIsThrownAndUsedUp) {
    // The script prints a usable path before it fails. The exit status decides, and the path is
    // not played.
    const std::string failing = script("fail.sh", "echo " + music("a") + "\nexit 3\n");
    initMaster({"#!" + failing, "b"});
    try {
        next();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "runRemoteApp WEXITSTATUS() == 3 [" + failing + " 0]");
    }
    // The entry was taken from the list before the command ran, so the failure does not come back
    // at the next call.
    EXPECT_EQ(next(), music("b"));
}

// Each call gives every command one chance, then the list counts as empty for
// that call and the next queued list plays; it is tried again next time.
TEST_F(commandEntries, aLoopingListWhoseCommandsYieldNothingDoesNotSpin) {
    initMaster({"h"});
    const std::string p = list("cmds.lst", {"#!" + m_script + " one", "#!" + m_script + " two"});
    m_manager.registerPlaylist(utf8("cmds"), utf8(p), false);
    ASSERT_TRUE(m_manager.activatePlaylist(8, utf8("cmds"), true, 1, false, 0, time(nullptr)));
    output("");
    // The looping list has priority over the master but gives nothing after one run of each
    // command, so h plays. The list is not deactivated, and the calendar is told nothing.
    EXPECT_EQ(next(), music("h"));
    EXPECT_EQ(calls(), (std::vector<std::string>{"one 0", "two 0"}));
    EXPECT_TRUE(m_calendar.ids().empty());

    output(music("a") + "\n");
    EXPECT_EQ(next(), music("a"));
    // One run more, since the first command already names a track and the second is left for its
    // own turn.
    EXPECT_EQ(calls().size(), 3u);

    // Alone in the queue: an empty result, and the list stays.
    m_manager.deactivatePlaylist(-1);
    output("");
    EXPECT_EQ(next(), "");
    // Each of the two commands ran once more, 3 + 2 = 5, and the call came back with nothing
    // instead of trying them again.
    EXPECT_EQ(calls().size(), 5u);
    output(music("b") + "\n");
    EXPECT_EQ(next(), music("b"));
}

TEST_F(commandEntries, aListThatDoesNotLoopRunsOutOfSilentCommandsAndLeaves) {
    initMaster({"h"});
    const std::string p = list("cmds.lst", {"#!" + m_script + " one", "#!" + m_script + " two"});
    m_manager.registerPlaylist(utf8("cmds"), utf8(p), false);
    ASSERT_TRUE(m_manager.activatePlaylist(8, utf8("cmds"), false, 1, false, 0, time(nullptr)));
    output("");
    EXPECT_EQ(next(), music("h"));
    // Without a loop both commands are used up in this one call, so the list is finished and its
    // event 8 is reported to the calendar.
    EXPECT_EQ(m_calendar.ids(), std::vector<int>{8});
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(commandEntries, aCommandIsStoppedAfterTenSecondsAndWhatItPrintedIsPlayed) {
    // With exec the shell becomes the sleep itself, so stopping the command stops the sleep too.
    // The look-ahead length 0 is added here as well and gives "sleep 60 0", still 60 seconds. This
    // test takes about ten seconds.
    initMaster({"#!echo " + music("a") + "; exec sleep 60", "b"});
    // The path was printed before the stop. Unlike a command that exits with an error, one that is
    // stopped keeps its output.
    EXPECT_EQ(next(), music("a"));
    EXPECT_EQ(m_log.countStartingWith("W [PLAYLISTMGR] Command ran longer than 10 seconds and was stopped [echo " +
                                      music("a") + "; exec sleep 60 0]"),
              1u);
}

// ---------------------------------------------------------------- priority playlists

class priorityPlaylists : public nextEntry {
protected:
    // Writes a playlist of music files into the watched folder under the given name, as someone
    // adding a priority playlist would.
    std::string drop(const std::string& name, const std::vector<std::string>& files) {
        std::string text;
        for (const auto& f : files) text += music(f) + "\n";
        return write("playlists/" + name, text);
    }
    // Lists the registered playlists apart from the master, which shows whether a dropped list is
    // still known to the manager.
    std::vector<std::string> priorityNames() {
        std::vector<std::string> out;
        for (const auto& r : registry())
            if (r.first != "master") out.push_back(r.first);
        return out;
    }
};

TEST_F(priorityPlaylists, aDroppedListIsTakenUpPlayedOnceAndArchived) {
    options("shuffle=0\nnextlookahead=1\n");
    initMaster({"a", "b"});
    EXPECT_EQ(next(), music("a"));
    drop("news.lst", {"c", "d"});
    std::srand(9);
    // The registered name ends in a number from rand(). Reading the first number and setting the
    // same seed again tells the test which one the manager will get; this holds as long as nothing
    // else calls rand() first, and shuffle is off here.
    const int suffix = std::rand();
    std::srand(9);
    EXPECT_EQ(describe(take()), "c|d|d");
    EXPECT_EQ(dirEntries(m_playlists), std::vector<std::string>{});
    EXPECT_EQ(dirEntries(m_archive), std::vector<std::string>{"news.lst"});
    EXPECT_EQ(priorityNames(), std::vector<std::string>{"news_" + std::to_string(suffix)});
    // The list is registered with its path in the archive, so the file has been moved before it is
    // read.
    EXPECT_EQ(registry()["news_" + std::to_string(suffix)], m_archive + "/news.lst");

    EXPECT_EQ(describe(take()), "d||-");
    // The master goes on with b, the entry after the a it played before the drop. The finished
    // list is no longer registered, but its file stays in the archive.
    EXPECT_EQ(describe(take()), "b|a|a");
    EXPECT_TRUE(priorityNames().empty());
    EXPECT_EQ(dirEntries(m_archive), std::vector<std::string>{"news.lst"});
    // -2 is the id under which a priority playlist is reported when it ends.
    EXPECT_EQ(m_calendar.ids(), std::vector<int>{-2});
}

TEST_F(priorityPlaylists, aSecondDropWaitsUntilTheFirstIsDone) {
    initMaster({"a"});
    drop("one.lst", {"b", "c"});
    EXPECT_EQ(next(), music("b"));
    drop("two.lst.new", {"d"});  // ".lst" anywhere in the name counts
    // c is still left from the first list, so the folder is not searched yet and the second file
    // stays where it is.
    EXPECT_EQ(next(), music("c"));
    EXPECT_EQ(dirEntries(m_playlists), std::vector<std::string>{"two.lst.new"});
    // One call finds the first list finished and takes up the second one, with no entry of the
    // master in between.
    EXPECT_EQ(next(2), musics({"d", "a"}));
    EXPECT_EQ(dirEntries(m_archive), (std::vector<std::string>{"one.lst", "two.lst.new"}));
    EXPECT_TRUE(priorityNames().empty());
}

TEST_F(priorityPlaylists, itPlaysBeforeCalendarListsUpTo101) {
    initMaster({"a"});
    activate(3, "show", {"e", "f"}, 101);
    activate(4, "top", {"g"}, 102);
    drop("p.lst", {"b"});
    // The dropped list ranks between 101 and 102: g at 102 plays first, then b, then e and f at
    // 101. The master is not reached.
    EXPECT_EQ(next(4), musics({"g", "b", "e", "f"}));
}

// An older file of the same name in the archive must never be played in place
// of the dropped one when the move fails.
TEST_F(priorityPlaylists, aFailedMoveSkipsTheFile) {
    initMaster({"a"});
    drop("news.lst", {"c"});
    // A folder with something in it cannot be replaced by renaming a file onto it, so the move
    // fails with any user rights.
    mkdir("archive/news.lst/old");  // the target cannot be replaced
    EXPECT_EQ(next(), music("a"));
    EXPECT_EQ(m_log.countStartingWith("E [PLAYLISTMGR] Could not move priority playlist " + m_playlists +
                                      "/news.lst into the archive because cannot rename"),
              1u);
    EXPECT_TRUE(exists(m_playlists + "/news.lst"));
    EXPECT_TRUE(priorityNames().empty());

    std::filesystem::remove_all(m_archive + "/news.lst");
    // The file stayed in the playlists folder, so once the obstacle is gone the next call takes it
    // up without a new drop.
    EXPECT_EQ(next(), music("c"));
}

TEST_F(priorityPlaylists, aMissingArchiveSkipsTheFile) {
    // Calling init again gives the same manager an archive folder that does not exist.
    m_manager.init(utf8(list("master.lst", {"a"})), utf8(m_playlists), utf8(path("noArchive")));
    drop("news.lst", {"c"});
    EXPECT_EQ(next(), music("a"));
    EXPECT_EQ(m_log.countStartingWith("E [PLAYLISTMGR] Could not move priority playlist"), 1u);
    EXPECT_TRUE(exists(m_playlists + "/news.lst"));
}

TEST_F(priorityPlaylists, aMissingPlaylistsFolderIsOnlyADebugLine) {
    options("shuffle=0\nplaylistdebug=1\n");
    m_manager.init(utf8(list("master.lst", {"a"})), utf8(path("nothere")), utf8(m_archive));
    m_log.clear();
    EXPECT_EQ(next(), music("a"));
    // The debug option is on because this line is the only sign of the missing folder; the master
    // plays as usual and no error is written.
    EXPECT_TRUE(m_log.contains("D [PLAYLISTMGR] Playlist Directory (" + path("nothere") + "/) does not exist"));
    EXPECT_EQ(m_log.countStartingWith("E "), 0u);
}

// Compares the device numbers of the two paths. If either cannot be read, the answer is false.
bool sameFileSystem(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

TEST_F(priorityPlaylists, aDropOnAnotherFileSystemIsCopiedThenRemoved) {
    // mkdtemp writes the chosen name into its argument, so this has to be an array that can be
    // changed.
    char pattern[] = "/dev/shm/vt_playlist_drop.XXXXXX";
    if (!mkdtemp(pattern)) GTEST_SKIP() << "no /dev/shm";
    const std::string other = pattern;
    // On one file system a plain rename would succeed and the copy would not be tested, so the
    // test is skipped after removing its folder.
    if (sameFileSystem(other, m_archive)) {
        std::filesystem::remove_all(other);
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    m_manager.init(utf8(list("master.lst", {"a"})), utf8(other), utf8(m_archive));
    // An older file of the same name is in the way. Playing it would give h, so c and d below show
    // that it was replaced before the list was read.
    write("archive/news.lst", music("h") + "\n");  // stale
    const std::string text = music("c") + "\n" + music("d") + "\n";
    {
        // The stream is closed at the end of this block, which writes its buffer to the file
        // before the manager looks for it.
        std::ofstream out(other + "/news.lst", std::ios::binary);
        out << text;
    }
    EXPECT_EQ(next(2), musics({"c", "d"}));
    EXPECT_FALSE(exists(other + "/news.lst"));
    EXPECT_EQ(read(m_archive + "/news.lst"), text);
    EXPECT_EQ(dirEntries(m_archive), std::vector<std::string>{"news.lst"});  // no temporary left
    std::filesystem::remove_all(other);
}

TEST_F(priorityPlaylists, copyThenRemoveReplacesTheTargetOrLeavesItAlone) {
    const std::string from = write("from.lst", "new");
    const std::string to = write("archive/to.lst", "stale");
    // Not the usual mode of a new file, so finding it on the target shows that the copy takes over
    // the permissions of the source.
    chmod(from.c_str(), 0640);
    std::string why;
    ASSERT_TRUE(copyThenRemove(from, to, why)) << why;
    EXPECT_EQ(read(to), "new");
    EXPECT_FALSE(exists(from));
    struct stat st {};
    ASSERT_EQ(stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    EXPECT_FALSE(copyThenRemove(path("none.lst"), to, why));
    // The reason has to start with this text; what follows it is left open, since it depends on
    // the system.
    EXPECT_EQ(why.rfind("cannot open " + path("none.lst"), 0), 0u) << why;
    EXPECT_EQ(read(to), "new");

    // Makes dir.lst a folder. It exists but has no text to copy, and the target must keep its
    // content in this case too.
    write("dir.lst/x", "");
    EXPECT_FALSE(copyThenRemove(path("dir.lst"), to, why));
    EXPECT_EQ(read(to), "new");

    const std::string src = write("src.lst", "x");
    // The target's folder is missing. The source is removed only after a complete copy, so it must
    // still be there.
    EXPECT_FALSE(copyThenRemove(src, path("noFolder/to.lst"), why));
    EXPECT_EQ(why.rfind("cannot create a file in " + path("noFolder/"), 0), 0u) << why;
    EXPECT_TRUE(exists(src));
    // After one success and three failures the archive holds only the target, so no temporary file
    // was left behind.
    EXPECT_EQ(dirEntries(m_archive), std::vector<std::string>{"to.lst"});
}

} // namespace
