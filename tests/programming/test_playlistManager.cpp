// The playlist manager's start-up, registry, activation by priority, and the
// file operations of written and deleted playlists.

#include "managerTestSupport.h"

#include <cstdlib>

using namespace pltest;
using uniString::utf8;

namespace {

// Drives a playlist manager through its public calls and checks the result in three places: the
// entries it hands out, the lines it logs and the files left on disk. The tests first load a
// master list, because later expectations count on its tracks and its registry entry. Settings
// that a test depends on are applied before the load or the manager that they are meant to affect.
// Tests that need a manager in a fresh state, or one that is destroyed early, build a local one
// instead of using the fixture's.
class playlistManagerTest : public managerTest {};

// The log's lines, one a line, for a failure message.
std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

TEST_F(playlistManagerTest, initRegistersAndPlaysTheMasterLooping) {
    initMaster({"a", "b"});
    EXPECT_EQ(registry(), (std::map<std::string, std::string>{{"master", m_master}}));
    // Five draws from a two-entry list run past its end twice, so a looping master gives a, b, a,
    // b, a.
    EXPECT_EQ(next(5), musics({"a", "b", "a", "b", "a"}));

    std::vector<std::pair<utf8, utf8>> all;
    utf8 current, master;
    m_manager.listPlaylists(all, current, master);
    EXPECT_EQ(current.toStdString(), "master");
    EXPECT_EQ(master.toStdString(), "master");
    ASSERT_EQ(all.size(), 1u);
    // The second half of each listed pair is the playlist's path.
    EXPECT_EQ(all[0].second.toStdString(), m_master);
}

TEST_F(playlistManagerTest, aMasterWithAMediaExtensionIsRefused) {
    for (const char* ext : {"mp3", "mpeg", "wav", "flac", "ogg", "aac", "aacp"}) {
        SCOPED_TRACE(ext);
        // A new manager for each extension keeps the registry and entry checks tied to this one
        // attempt.
        playlistManager m;
        // The content is a valid one-track list, so only the extension can cause the refusal.
        const std::string file = write(std::string("master.") + ext, music("a") + "\n");
        // Drops the previous extension's message, which would otherwise satisfy the check below.
        m_log.clear();
        m.init(utf8(file), utf8(m_playlists), utf8(m_archive));
        EXPECT_TRUE(m_log.contains("E [PLAYLISTMGR] Playlist file's extension matches supported source media "
                                   "files - aborting playlist loading"));
        EXPECT_TRUE(m.getRegisteredPlaylists().empty());
        EXPECT_TRUE(m.getNextEntry().m_entry.empty());
    }
    // Compared as written.
    playlistManager m;
    // Upper-case MP3 is not among the refused spellings, so the file loads as a list and its track
    // a is handed out.
    m.init(utf8(list("master.MP3", {"a"})), utf8(m_playlists), utf8(m_archive));
    EXPECT_EQ(m.getNextEntry().m_entry.path().toStdString(), music("a"));
}

// An empty master name would be written back as an empty playlistfilename,
// which ends the list of named playlists when the file is read again.
TEST_F(playlistManagerTest, anEmptyMasterFileGivesNoMasterAndNoEmptyName) {
    m_manager.init(utf8(""), utf8(m_playlists), utf8(m_archive));
    EXPECT_TRUE(registry().empty());
    // With an empty path, both the name between the quotes and the path after "found" come out
    // empty.
    EXPECT_TRUE(m_log.contains("E [PLAYLISTMGR] Could not activate playlist `' because no playlist file found "));
    EXPECT_TRUE(next().empty());

    // With replay gain calculation switched on, the same failure is thrown instead of logged, and
    // the registry must still be empty afterwards.
    options("calculatereplaygain=1\n");
    playlistManager m;
    EXPECT_THROW(m.init(utf8(""), utf8(m_playlists), utf8(m_archive)), std::runtime_error);
    EXPECT_TRUE(m.getRegisteredPlaylists().empty());
}

TEST_F(playlistManagerTest, aMissingMasterIsLoggedOrThrownWithReplayGain) {
    // This file is never created. The playlist name in the message, none, is the file name without
    // its extension.
    const std::string missing = path("none.lst");
    m_manager.init(utf8(missing), utf8(m_playlists), utf8(m_archive));
    EXPECT_TRUE(m_log.contains("E [PLAYLISTMGR] Could not activate playlist `none' because no playlist file found " +
                               missing));
    EXPECT_TRUE(next().empty());

    options("calculatereplaygain=1\n");
    playlistManager m;
    try {
        m.init(utf8(missing), utf8(m_playlists), utf8(m_archive));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "no playlist file found " + missing);
    }
    // The throw must not leave a half-registered master behind.
    EXPECT_TRUE(m.getRegisteredPlaylists().empty());
}

TEST_F(playlistManagerTest, configuredPlaylistsAreRegisteredNotPlayed) {
    initMaster({"a"});
    // The "master" pair is ignored: the registry keeps the path given at start-up, so a configured
    // list cannot redirect the playing master. The jazz list is added but not queued.
    m_manager.registerPlaylists({{"master", "/elsewhere.lst"}, {"jazz", list("jazz.lst", {"b"})}});
    EXPECT_EQ(registry(), (std::map<std::string, std::string>{{"jazz", path("jazz.lst")}, {"master", m_master}}));
    EXPECT_EQ(next(2), musics({"a", "a"}));
    // Registering a name that is already present replaces its path.
    m_manager.registerPlaylist(utf8("jazz"), utf8(path("other.lst")), false);
    EXPECT_EQ(registry()["jazz"], path("other.lst"));
}

TEST_F(playlistManagerTest, aHigherPriorityInterruptsAndTheMasterResumesWhereItWas) {
    initMaster({"a", "b", "c"});
    EXPECT_EQ(next(), music("a"));
    // The arguments are calendar id, name, tracks and priority. Priority 1 is above the master's
    // 0, so this list takes over from the next draw.
    activate(7, "show", {"d", "e", "f"}, 1);
    EXPECT_EQ(next(2), musics({"d", "e"}));
    m_manager.deactivatePlaylist(7);
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Deactivating playlist=show id=7"));
    // The master had played only a before the interruption, so it goes on with b and c and then
    // wraps to a. The interrupting list's unplayed f is dropped.
    EXPECT_EQ(next(3), musics({"b", "c", "a"}));
    EXPECT_TRUE(m_calendar.ids().empty());  // the calendar removed it itself

    // A second deactivation with the same id finds nothing in the queue. That is logged for
    // information and raises no exception.
    m_manager.deactivatePlaylist(7);
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Could not deactivate playlist with calendar id 7. It was not found."));
}

TEST_F(playlistManagerTest, amongEqualPrioritiesTheLaterPlaysFirst) {
    initMaster({"a"});
    activate(1, "first", {"b"}, 5);
    activate(2, "second", {"c"}, 5);
    activate(3, "lower", {"d"}, 4);
    activate(4, "higher", {"e"}, 6);
    // Priority 6 gives e, then the two lists of priority 5 give c before b because id 2 was
    // activated after id 1, then priority 4 gives d. Only then does the master, at priority 0,
    // play a and repeat it.
    EXPECT_EQ(next(6), musics({"e", "c", "b", "d", "a", "a"}));
    // Each non-looping playlist leaves on the call after its last entry.
    EXPECT_EQ(m_calendar.ids(), (std::vector<int>{4, 2, 1, 3}));
}

TEST_F(playlistManagerTest, aNewMasterReplacesTheOld) {
    // The queue dump checked at the end is written only as a debug line, hence playlistdebug.
    options("shuffle=0\nplaylistdebug=1\n");
    initMaster({"a", "b"});
    // Overwrites the master's file in place; the manager still holds the old entries until it is
    // told to reload.
    list("master.lst", {"c"});
    // The first load also dumped the queue, so the log is emptied to make the match below come
    // from the reload.
    m_log.clear();
    // The flag is acted on by the next draw before it picks an entry, so the very first result is
    // already c and neither a nor b appears.
    g_reloadPlaylist = 1;
    EXPECT_EQ(next(3), musics({"c", "c", "c"}));
    EXPECT_TRUE(m_log.contains("D [PLAYLISTMGR] Playlist queue:\n name:master priority:0 loop:1 shuffle:0 id:-1 "
                               "stop:0\n"))
        << joined(m_log.lines());
}

TEST_F(playlistManagerTest, activationFailuresQueueNothing) {
    initMaster({"a"});
    m_log.clear();
    EXPECT_FALSE(m_manager.activatePlaylist(3, utf8("nobody"), false, 9, false, 0, time(nullptr)));
    EXPECT_TRUE(m_log.contains("E [PLAYLISTMGR] Could not activate playlist `nobody' because not registered (make "
                               "sure to use the symbolic name for the playlist (playlistfilename_XX for the "
                               "playlist)"));
    // Registration accepts a path with no file behind it; the absence only shows when the list is
    // activated.
    m_manager.registerPlaylist(utf8("gone"), utf8(path("gone.lst")), false);
    EXPECT_FALSE(m_manager.activatePlaylist(3, utf8("gone"), false, 9, false, 0, time(nullptr)));
    EXPECT_TRUE(m_log.contains("E [PLAYLISTMGR] Could not activate playlist `gone' because no playlist file found " +
                               path("gone.lst")));
    // Both attempts used priority 9, which would outrank the master, so getting a shows that
    // neither was queued.
    EXPECT_EQ(next(), music("a"));
}

TEST_F(playlistManagerTest, unregisteringAPlayingPlaylistLeavesItPlaying) {
    initMaster({"a"});
    activate(2, "show", {"b", "c"}, 1);
    EXPECT_EQ(next(), music("b"));
    // Removes only the registry entry. The queued list keeps its loaded entries, so c still
    // follows b before the master returns.
    m_manager.deletePlaylist(utf8("show"), false);
    EXPECT_EQ(registry().count("show"), 0u);
    EXPECT_EQ(next(2), musics({"c", "a"}));

    utf8 name, path, file, nextFile;
    m_manager.getStatus(name, path, file, nextFile);
    EXPECT_EQ(name.toStdString(), "master");
    EXPECT_EQ(path.toStdString(), m_master);
    EXPECT_EQ(file.toStdString(), music("a"));
}

TEST_F(playlistManagerTest, statusShowsThePlayingListAndTheNextFile) {
    // The look-ahead is what lets the status name a following file.
    options("shuffle=0\nnextlookahead=2\n");
    initMaster({"a", "b", "c"});
    utf8 name, listPath, file, nextFile;
    // Before the first draw the status already names the master, but there is no current or next
    // file.
    m_manager.getStatus(name, listPath, file, nextFile);
    EXPECT_EQ(name.toStdString(), "master");
    EXPECT_TRUE(file.empty());
    EXPECT_TRUE(nextFile.empty());
    next();
    m_manager.getStatus(name, listPath, file, nextFile);
    EXPECT_EQ(file.toStdString(), music("a"));
    EXPECT_EQ(nextFile.toStdString(), music("b"));
}

TEST_F(playlistManagerTest, deletingRefusesTheMasterAndUnknownNames) {
    initMaster({"a"});
    struct deleteCase {
        const char* name;
        const char* error;
    };
    static const deleteCase cases[] = {{"master", "You cannot delete the main playlist"},
                                       {"nobody", "nobody not found"}};
    for (const auto& k : cases) {
        try {
            // Passing true asks for the file to be removed as well, so the checks after the loop
            // show that a refusal touches neither the file nor the registry.
            m_manager.deletePlaylist(utf8(k.name), true);
            // A non-fatal failure, so the remaining case still runs.
            ADD_FAILURE() << k.name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), k.error);
        }
    }
    EXPECT_TRUE(exists(m_master));
    EXPECT_EQ(registry().size(), 1u);
}

// Only files inside the archive or the playlists folder are removed; a path
// that leads out of them, also through a link, is only unregistered.
TEST_F(playlistManagerTest, deletingRemovesAFileOnlyInsideTheArchiveOrPlaylistsFolder) {
    initMaster({"a"});
    const std::string outside = list("outside.lst", {"b"});
    // One link lies in the archive and leads out of it; the other lies outside and leads into it.
    // The first must not open a way to the outside file, while the second must not prevent a
    // legitimate removal.
    ASSERT_EQ(symlink(outside.c_str(), (m_archive + "/link.lst").c_str()), 0);
    ASSERT_EQ(symlink(m_archive.c_str(), path("archiveLink").c_str()), 0);
    // The file is the path whose existence is checked after the deletion, and the flag tells
    // whether it should be gone.
    struct deleteCase {
        const char* name;
        std::string file;
        bool removed;
    };
    const deleteCase cases[] = {
        {"inArchive", list("archive/in.lst", {"b"}), true},
        {"inPlaylists", list("playlists/p.lst", {"b"}), true},
        {"throughALinkedFolder", list("archive/viaLink.lst", {"b"}), true},
        {"outside", outside, false},
        {"dotDot", m_archive + "/../outside.lst", false},
        {"linkOut", m_archive + "/link.lst", false},
        {"theFolderItself", m_archive, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // This case is registered through the linked folder but checked at the real path, so the
        // two have to be kept apart.
        const std::string registered =
            std::string(k.name) == "throughALinkedFolder" ? path("archiveLink/viaLink.lst") : k.file;
        m_manager.registerPlaylist(utf8(k.name), utf8(registered), false);
        m_log.clear();
        m_manager.deletePlaylist(utf8(k.name), true);
        EXPECT_EQ(registry().count(k.name), 0u);
        EXPECT_EQ(exists(k.file), !k.removed);
        // A kept file is reported by exactly one warning, and a removed one by none.
        EXPECT_EQ(m_log.countStartingWith("W [PLAYLISTMGR] Not deleting the file of playlist `" + std::string(k.name) +
                                          "'"),
                  k.removed ? 0u : 1u);
        // Deleting also tries to end a replay gain playlist of that name. None is active here, so
        // every case logs that it was not found.
        EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Could not deactivate playlist for replay gain " +
                                   std::string(k.name) + ". It was not found."));
    }
    // Three cases lead to this one file: directly, through ".." and through the link. It must
    // outlast them all.
    EXPECT_TRUE(exists(outside));
    EXPECT_TRUE(exists(m_archive));
}

TEST_F(playlistManagerTest, deletingWithoutTheFlagKeepsTheFile) {
    initMaster({"a"});
    // The file lies in the archive, where the flag would have allowed its removal, so only the
    // flag's absence keeps it.
    const std::string file = list("archive/keep.lst", {"b"});
    m_manager.registerPlaylist(utf8("keep"), utf8(file), false);
    m_manager.deletePlaylist(utf8("keep"), false);
    EXPECT_TRUE(exists(file));
}

TEST_F(playlistManagerTest, writtenListsGoIntoTheArchiveAndAreRegistered) {
    initMaster({"a"});
    // The written file's name ends in a number from rand. Seeding, drawing once and seeding again
    // makes the manager draw the same number, so the full path can be predicted. A further rand
    // call in between would break this.
    std::srand(11);
    const int first = std::rand();
    std::srand(11);
    m_manager.writePlaylist(utf8("request"), {utf8(music("b")), utf8(music("c"))}, false);
    const std::string file = m_archive + "/request_" + std::to_string(first) + ".lst";
    // Lines end in CR LF, the last one included.
    EXPECT_EQ(read(file), music("b") + "\r\n" + music("c") + "\r\n");
    EXPECT_EQ(registry()["request"], file);

    playlistEntryList entries;
    m_manager.getPlaylistEntries(utf8("request"), entries);
    EXPECT_EQ(paths(entries), musics({"b", "c"}));
    ASSERT_TRUE(m_manager.activatePlaylist(4, utf8("request"), false, 3, false, 0, time(nullptr)));
    EXPECT_EQ(next(3), musics({"b", "c", "a"}));
}

// The file is created, never opened: an existing name or a link planted
// under the chosen name makes it choose another.
TEST_F(playlistManagerTest, writingNeverFollowsALinkOrReusesAFile) {
    initMaster({"a"});
    const std::string victim = write("victim.txt", "precious");
    // Predicts the manager's first three draws. The first name is taken by a link and the second
    // by a file, so the third is the one it must settle on.
    std::srand(5);
    const int first = std::rand();
    const int second = std::rand();
    const int third = std::rand();
    ASSERT_EQ(symlink(victim.c_str(), (m_archive + "/req_" + std::to_string(first) + ".lst").c_str()), 0);
    write("archive/req_" + std::to_string(second) + ".lst", "old");
    std::srand(5);
    m_manager.writePlaylist(utf8("req"), {utf8(music("b"))}, false);
    // Writing through the link would have overwritten this text.
    EXPECT_EQ(read(victim), "precious");
    EXPECT_EQ(read(m_archive + "/req_" + std::to_string(second) + ".lst"), "old");
    const std::string chosen = m_archive + "/req_" + std::to_string(third) + ".lst";
    EXPECT_EQ(registry()["req"], chosen);
    EXPECT_EQ(read(chosen), music("b") + "\r\n");
}

// A list sent again under its name replaces the file written for it, in
// place; a name that stood for a file of the operator's gets a file of its
// own and leaves that one alone.
TEST_F(playlistManagerTest, aListSentAgainReplacesItsOwnFileOnly) {
    initMaster({"a"});
    m_manager.writePlaylist(utf8("req"), {utf8(music("b"))}, false);
    const std::string written = registry()["req"];
    // Sets a mode of its own to show that replacing the list keeps the file's permissions.
    ASSERT_EQ(chmod(written.c_str(), 0640), 0);
    m_manager.writePlaylist(utf8("req"), {utf8(music("c")), utf8(music("d"))}, false);
    EXPECT_EQ(registry()["req"], written);
    EXPECT_EQ(read(written), music("c") + "\r\n" + music("d") + "\r\n");
    struct stat st;
    ASSERT_EQ(stat(written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A single directory entry means that the replacement left neither a second list nor a
    // temporary file.
    EXPECT_EQ(dirEntries(m_archive).size(), 1u);

    const std::string own = write("mine.lst", "operator's\n");
    // This file was registered, not written by the manager, so the next write must not treat it as
    // its own.
    m_manager.registerPlaylist(utf8("mine"), utf8(own), false);
    m_manager.writePlaylist(utf8("mine"), {utf8(music("b"))}, false);
    EXPECT_NE(registry()["mine"], own);
    EXPECT_EQ(read(own), "operator's\n");
    EXPECT_EQ(read(registry()["mine"]), music("b") + "\r\n");
}

// Entries are files to play: each is written as a line that the loader reads
// back as that file, never as a command, a comment, the end marker or a
// switch to the PLS format.
TEST_F(playlistManagerTest, writtenListsHoldNoCommandInAnyFormTheLoaderReads) {
    initMaster({"a"});
    struct formCase {
        std::vector<std::string> lines;
        std::size_t badEntry; // from 0; lines.size() when the list is written
    };
    // An entry is refused when it starts with a byte order mark or when "#!" comes first after
    // blanks. With "[playlist]" and "File1=#!touch x" the "#!" is inside a name, so both lines are
    // written and the expected index is 2, the line count.
    const formCase cases[] = {
        {{"\xEF\xBB\xBF#!touch x"}, 0},
        {{"[playlist]", "File1=#!touch x"}, 2},
        {{"[playlist]", "NumberOfEntries=1", "File1=#!touch x"}, 3},
        {{"[playlist]", "  File1=#!touch x"}, 2},
        {{"\xEF\xBB\xBF[playlist]", "Title1=x", "\tFile9=#!touch x"}, 0},
        {{music("b"), "[playlist]", "xFile2=#!touch x"}, 3},
        {{"[playlist]", "#!touch x"}, 1},
        {{"  #!touch x"}, 0},
        {{"\t#!touch x"}, 0},
        {{music("b"), "\xEF\xBB\xBF#!touch x"}, 1},
        {{"[playlist]", "File1= #!touch x"}, 2},
        {{"###!EOF", "#!touch x"}, 1},
        {{"###!EOF", "# note", music("c")}, 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.lines.back());
        std::vector<utf8> lines;
        for (const auto& l : k.lines) lines.push_back(utf8(l));
        try {
            m_manager.writePlaylist(utf8("form"), lines, false);
            // Reaching this point means the list was accepted, which is right only if no entry was
            // marked as bad.
            EXPECT_EQ(k.badEntry, k.lines.size()) << "written";
        } catch (const std::runtime_error& e) {
            // Tests that the message starts with this entry's index; the space after the number
            // keeps 1 from matching 10.
            EXPECT_EQ(std::string(e.what()).rfind("writePlaylist Entry " + std::to_string(k.badEntry) + " ", 0), 0u)
                << e.what();
        }
        // A refused list registers nothing, so there is nothing to load back.
        if (registry().count("form") == 0) continue;
        // Whatever was written: one entry per line, none of them a command.
        playlistEntryList loaded;
        m_manager.loadPlaylistFile(utf8(registry()["form"]), loaded);
        for (const auto& e : loaded) EXPECT_FALSE(e.isCommand()) << e.path().toStdString();
        // Removes the name and its file, so that the next case starts unregistered and the archive
        // can be checked for emptiness at the end.
        m_manager.deletePlaylist(utf8("form"), true);
    }
    EXPECT_TRUE(dirEntries(m_archive).empty());
}

// Names the reader would take as something else are written in the glob
// form of themselves, and come back as the files they name.
TEST_F(playlistManagerTest, writtenEntriesReadBackAsTheFilesTheyName) {
    initMaster({"a"});
    const std::string dir = m_archive + "/";
    const char* const names[] = {"t [x].mp3", "[playlist]", "###!EOF", "#1 hit.mp3", "what?.mp3", "star*.mp3",
                                 " blank .mp3"};
    std::vector<utf8> entries;
    std::vector<std::string> expected;
    for (const char* n : names) {
        write(std::string("archive/") + n, "x");
        entries.push_back(utf8(n));            // relative: under the playlist's own folder
        expected.push_back(dir + n);
        entries.push_back(utf8(dir + n));      // and absolute
        expected.push_back(dir + n);
    }
    // A pattern that names no file as written stays a pattern.
    write("archive/tx.mp3", "x");
    // The set [x] matches the single letter x, so this loads tx.mp3. The earlier file "t [x].mp3"
    // has a blank and is a different name.
    entries.push_back(utf8(dir + "t[x].mp3"));
    expected.push_back(dir + "tx.mp3");
    m_manager.writePlaylist(utf8("odd"), entries, false);
    playlistEntryList loaded;
    m_manager.getPlaylistEntries(utf8("odd"), loaded);
    EXPECT_EQ(paths(loaded), expected);
    const std::string text = read(registry()["odd"]);
    // The set "[[]" holds only an opening bracket, so the line matches the literal name "t
    // [x].mp3". In the same way "[#]" stands for "#" and keeps the line from starting with that
    // character.
    EXPECT_NE(text.find("t [[]x].mp3\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[[]playlist]\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[#]##!EOF\r\n"), std::string::npos) << text;
}

// Past 1024 named playlists a new name is refused; an old one is replaced.
TEST_F(playlistManagerTest, theRegistryTakesNoNewNamePastTheFileLimit) {
    initMaster({"a"});
    std::map<std::string, std::string> many;
    // Counting starts at 1 because the master already holds one place: 1023 new names and the
    // master make 1024.
    for (std::size_t n = 1; n < kMaxInstances; ++n) many["p" + std::to_string(n)] = music("b");
    m_manager.registerPlaylists(many);
    ASSERT_EQ(registry().size(), kMaxInstances);
    try {
        m_manager.writePlaylist(utf8("one more"), {utf8(music("b"))}, false);
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "writePlaylist There are already 1024 named playlists, the most the configuration file holds");
    }
    // The refusal comes before a file is created, so no orphan is left in the archive.
    EXPECT_TRUE(dirEntries(m_archive).empty());
    // This name is already registered, so the write replaces its path and the count stays at the
    // limit.
    m_manager.writePlaylist(utf8("p7"), {utf8(music("c"))}, false);
    EXPECT_EQ(registry().size(), kMaxInstances);
}

TEST_F(playlistManagerTest, writingRefusesBadNamesAndCommandLines) {
    initMaster({"a"});
    struct writeCase {
        std::string name;
        std::vector<std::string> lines;
        std::string error;
    };
    const std::string nameError = "' cannot be used as a file name";
    const std::string lineError = " is a command line or holds a line break or NUL; it cannot be written";
    // Names are refused when empty or when they hold a slash, a backslash, ".." or a NUL. The
    // explicit length 3 keeps the NUL and the b after it in the string; the message shows such a
    // name only up to the NUL, as `a'. Entry numbers count from 0.
    const writeCase cases[] = {
        {"", {"x"}, "writePlaylist The playlist name `" + nameError},
        {"a/b", {"x"}, "writePlaylist The playlist name `a/b" + nameError},
        {"../../etc/x", {"x"}, "writePlaylist The playlist name `../../etc/x" + nameError},
        {"a\\b", {"x"}, "writePlaylist The playlist name `a\\b" + nameError},
        {"..", {"x"}, "writePlaylist The playlist name `.." + nameError},
        {"a..b", {"x"}, "writePlaylist The playlist name `a..b" + nameError},
        {std::string("a\0b", 3), {"x"}, "writePlaylist The playlist name `a" + nameError},
        {"ok", {music("b"), "#!rm -rf /"}, "writePlaylist Entry 1" + lineError},
        {"ok", {"#!"}, "writePlaylist Entry 0" + lineError},
        {"ok", {"a\rb"}, "writePlaylist Entry 0" + lineError},
        {"ok", {"a\nb"}, "writePlaylist Entry 0" + lineError},
        {"ok", {music("b"), std::string("a\0b", 3)}, "writePlaylist Entry 1" + lineError},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.error);
        std::vector<utf8> lines;
        for (const auto& l : k.lines) lines.push_back(utf8(l));
        try {
            m_manager.writePlaylist(utf8(k.name), lines, false);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), k.error);
        }
    }
    // No refused call may leave a file or a name behind, even where a good entry came before the
    // bad one.
    EXPECT_TRUE(dirEntries(m_archive).empty());
    EXPECT_EQ(registry().size(), 1u);
    // A "#!" inside a line, or a "#" at its start, is part of a file's name.
    m_manager.writePlaylist(utf8("fine"), {utf8("# note"), utf8(music("c") + "#!x")}, false);
    EXPECT_EQ(registry().count("fine"), 1u);
}

TEST_F(playlistManagerTest, writingIntoAMissingArchiveFails) {
    // Calls init directly in order to pass an archive folder that does not exist.
    m_manager.init(utf8(list("master.lst", {"a"})), utf8(m_playlists), utf8(path("noArchive")));
    try {
        m_manager.writePlaylist(utf8("x"), {utf8(music("b"))}, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        // The number in the file name is random here, so only the text before and after it is
        // compared.
        EXPECT_EQ(text.rfind("could not open file " + path("noArchive") + "/x_", 0), 0u) << text;
        EXPECT_NE(text.find(".lst for writing"), std::string::npos) << text;
    }
    // The name is registered only after the file could be created.
    EXPECT_EQ(registry().count("x"), 0u);
}

TEST_F(playlistManagerTest, listingEntriesOfUnknownOrMissingLists) {
    initMaster({"a"});
    playlistEntryList entries;
    try {
        m_manager.getPlaylistEntries(utf8("nobody"), entries);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "nobody not found");
    }
    // A known name whose file is absent gives a different error from an unknown name.
    m_manager.registerPlaylist(utf8("gone"), utf8(path("gone.lst")), false);
    try {
        m_manager.getPlaylistEntries(utf8("gone"), entries);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "no playlist file found " + path("gone.lst"));
    }
}

TEST_F(playlistManagerTest, theConfigurationRewriteWritesTheLiveRegistry) {
    const std::string conf = write("station.conf", "log=0\nplaylistfilename_1=old\nplaylistfilepath_1=/old.lst\n");
    g_config.reset();
    ASSERT_TRUE(g_config.load(conf));
    {
        // The inner scope ends the manager's life before the second rewrite, which is what the
        // later half depends on.
        playlistManager m;
        m.init(utf8(list("master.lst", {"a"})), utf8(m_playlists), utf8(m_archive));
        m.registerPlaylists(g_config.getPlaylists());
        m.registerPlaylist(utf8("added"), utf8("/added.lst"), false);
        m.registerRewriteSource(nullptr);
        ASSERT_TRUE(g_config.rewriteConfigFile());
        const std::string text = read(conf);
        // Numbers are given afresh in name order: added is 1, master 2 and old 3, so old moves
        // from the number 1 it had in the file.
        for (const char* line : {"playlistfilename_1=added", "playlistfilepath_1=/added.lst",
                                        "playlistfilename_2=master", "playlistfilename_3=old",
                                        "playlistfilepath_3=/old.lst"})
            EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
        EXPECT_NE(text.find("playlistfilepath_2=" + path("master.lst") + "\n"), std::string::npos) << text;
    }
    // With the manager gone the rewrite falls back to the configured list.
    ASSERT_TRUE(g_config.load(conf));
    ASSERT_TRUE(g_config.rewriteConfigFile());
    EXPECT_NE(read(conf).find("playlistfilename_1=added\n"), std::string::npos);
}

TEST_F(playlistManagerTest, debugLinesShowTheRegistryAndTheQueue) {
    options("shuffle=0\nplaylistdebug=1\n");
    initMaster({"a"});
    m_log.clear();
    const std::string p = list("show.lst", {"b"});
    m_manager.registerPlaylist(utf8("show"), utf8(p), false);
    // A fixed start time of 1000 instead of the clock makes the text predictable: with a duration
    // of 60 the queue shows stop:1060.
    m_manager.activatePlaylist(9, utf8("show"), true, 3, true, 60, 1000);
    const auto& lines = m_log.lines();
    const std::vector<std::string> want = {
        "D [PLAYLISTMGR] Registering playlist show:" + p + " : 0",
        "D [PLAYLISTMGR] Playlist registry\nname:master path:" + m_master + "\nname:show path:" + p + "\n",
        "D [PLAYLISTMGR] Activating playlist=show id=9 loop=1 prior=3 shuffle=1 dur=60 curt=1000",
        "I [PLAYLISTMGR] Playlist load from file " + p,
        "D [PLAYLISTMGR] Root path is " + m_dir + "/",
        "D [PLAYLISTMGR] New entry " + music("b"),
        "I [PLAYLISTMGR] Load complete",
        "D [PLAYLISTMGR] Playlist queue:\n name:show priority:3 loop:1 shuffle:1 id:9 stop:1060\n"
        " name:master priority:0 loop:1 shuffle:0 id:-1 stop:0\n",
    };
    // Compares the whole log, so the order counts too: registration, activation, loading, and last
    // the queue with the higher priority on top.
    EXPECT_EQ(lines, want);
}

} // namespace
