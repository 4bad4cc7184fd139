// Reading playlist files: line rules, comments, the end marker, command lines,
// PLS, relative and absolute paths, wildcards, and the cache of the master file.

#include "playlistTestSupport.h"

#include "programming/playlistManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace pltest;
using uniString::utf8;

namespace {

// "$D" stands for the test's folder.
std::string expand(std::string s, const std::string& dir) {
    // Each search starts again at the front of the string, so dir must not contain "$D" itself or
    // the loop would never end.
    for (std::string::size_type p; (p = s.find("$D")) != std::string::npos;) s.replace(p, 2, dir);
    return s;
}

class playlistFile : public tempDir {
protected:
    void SetUp() override {
        tempDir::SetUp();
        options("");
        // The last name begins with the three bytes of a byte-order mark, to prove they survive
        // inside a path. Its literal is split because "e" is a hex digit and would otherwise be
        // read as part of the \xBF escape.
        for (const char* f : {"music/a.mp3", "music/b.mp3", "music/c.mp3", "music/sub dir/d.mp3",
                              "music/\xEF\xBB\xBF" "e.mp3"})
            write(f, "x");
    }
    // Starts from an empty list each time but uses the fixture's one manager, so a cached master
    // file carries over from one call to the next within a test. Exceptions pass through to the
    // caller.
    std::vector<std::string> load(const std::string& listPath) {
        playlistEntryList entries;
        m_manager.loadPlaylistFile(utf8(listPath), entries);
        return paths(entries);
    }

    // Declared before the manager, so it is constructed first and destroyed last, and is there for
    // the manager's whole life.
    testLog::capture m_log;
    playlistManager m_manager;
};

// Entries and warnings are both compared as whole lists, so an empty warnings list means that no
// warning may appear.
struct fileCase {
    const char* what;
    const char* text;                     // the playlist file, "$D" the folder
    std::vector<std::string> entries;     // expected, "$D" the folder
    std::vector<std::string> warnings;    // expected warning lines, in order
};

// In PLS cases the expected index follows the last one seen: 1, 3, 4 warns once, at 3, because 4
// is then expected. An empty File1= yields no entry but still counts, so File2 passes without a
// warning; a File without digits counts as index 0 yet keeps its path. After [playlist], a bare
// path without a File key is dropped. A line with a leading blank, or with a byte-order mark after
// line one, no longer starts with "/" and so gets the list's folder put in front, which is the
// path its warning shows.
static const fileCase kFileCases[] = {
    {"plain absolute paths", "$D/music/a.mp3\n$D/music/b.mp3\n", {"$D/music/a.mp3", "$D/music/b.mp3"}, {}},
    {"CR LF line ends and a last line without one", "$D/music/a.mp3\r\n$D/music/b.mp3\r\r\n$D/music/c.mp3",
     {"$D/music/a.mp3", "$D/music/b.mp3", "$D/music/c.mp3"}, {}},
    {"blanks are part of the path", "$D/music/sub dir/d.mp3\n $D/music/a.mp3\n",
     {"$D/music/sub dir/d.mp3"}, {"W [PLAYLISTMGR] The playlist entry $D/lists/ $D/music/a.mp3 generated no entries"}},
    {"byte-order mark on the first line is skipped, on a later line kept",
     "\xEF\xBB\xBF$D/music/a.mp3\n\xEF\xBB\xBF$D/music/b.mp3\n$D/music/\xEF\xBB\xBF" "e.mp3\n",
     {"$D/music/a.mp3", "$D/music/\xEF\xBB\xBF" "e.mp3"},
     {"W [PLAYLISTMGR] The playlist entry $D/lists/\xEF\xBB\xBF$D/music/b.mp3 generated no entries"}},
    {"empty lines, comments and a lone #", "\n#\n# a comment\n#comment\n\n$D/music/a.mp3\n\n",
     {"$D/music/a.mp3"}, {}},
    {"a command line is one entry, kept whole and not run", "#!/bin/echo $D/music/*.mp3 ..\\x\n$D/music/b.mp3\n",
     {"#!/bin/echo $D/music/*.mp3 ..\\x", "$D/music/b.mp3"}, {}},
    {"the end marker on the third line", "$D/music/a.mp3\n$D/music/b.mp3\n###!EOF\n$D/music/c.mp3\n",
     {"$D/music/a.mp3", "$D/music/b.mp3"}, {}},
    {"only an exact end marker ends the list", "$D/music/a.mp3\n###!EOF \n$D/music/c.mp3\n",
     {"$D/music/a.mp3", "$D/music/c.mp3"}, {}},
    {"relative paths with back-slashes are taken from the list's folder", "..\\music\\a.mp3\n../music/b.mp3\n",
     {"$D/lists/../music/a.mp3", "$D/lists/../music/b.mp3"}, {}},
    {"a path that matches nothing", "$D/music/none.mp3\n$D/music/a.mp3\n", {"$D/music/a.mp3"},
     {"W [PLAYLISTMGR] The playlist entry $D/music/none.mp3 generated no entries"}},
    {"PLS with indexes 1, 3 and 4",
     "[playlist]\nNumberOfEntries=3\nFile1=$D/music/a.mp3\nTitle1=First\nLength1=-1\nFile3=$D/music/b.mp3\n"
     "File4=$D/music/c.mp3\nVersion=2\n",
     {"$D/music/a.mp3", "$D/music/b.mp3", "$D/music/c.mp3"},
     {"W [PLAYLISTMGR] Inconsistency parsing playlist file. Expected file index 2 but found 3"}},
    {"PLS: empty entry skipped, File without digits, and a File after the =",
     "[playlist]\nFile1=\nFile2=$D/music/a.mp3\nFile=$D/music/b.mp3\nTitle=File=x\n",
     {"$D/music/a.mp3", "$D/music/b.mp3"},
     {"W [PLAYLISTMGR] Inconsistency parsing playlist file. Expected file index 3 but found 0"}},
    {"PLS: relative entries, comments, command lines and the end marker keep their meaning",
     "#c\n[playlist]\n#!run me\nFile1=..\\music\\a.mp3\nFile2=#!cmd two\n# File3=$D/music/b.mp3\n###!EOF\n"
     "File3=$D/music/c.mp3\n",
     {"#!run me", "$D/lists/../music/a.mp3", "#!cmd two"}, {}},
    {"[playlist] need not come first", "$D/music/a.mp3\n[playlist]\n$D/music/b.mp3\nFile1=$D/music/c.mp3\n",
     {"$D/music/a.mp3", "$D/music/c.mp3"}, {}},
};

TEST_F(playlistFile, linesBecomeEntriesByTheFormatRules) {
    // The list lies in a folder of its own, so "../music" resolves only if the list's folder is
    // used and not the working directory.
    mkdir("lists");
    for (const auto& k : kFileCases) {
        SCOPED_TRACE(k.what);
        const std::string list = write("lists/p.lst", expand(k.text, m_dir));
        // One capture serves all cases, so warnings of the previous case must go first.
        m_log.clear();
        std::vector<std::string> want;
        for (const auto& e : k.entries) want.push_back(expand(e, m_dir));
        EXPECT_EQ(load(list), want);

        std::vector<std::string> warnings;
        // The first character of a log line is its level. Each load also writes "I" lines, which
        // are left out here.
        for (const auto& l : m_log.lines())
            if (l[0] == 'W') warnings.push_back(l);
        std::vector<std::string> wantWarnings;
        for (const auto& w : k.warnings) wantWarnings.push_back(expand(w, m_dir));
        EXPECT_EQ(warnings, wantWarnings);
    }
}

// However many entries name no file, a load says so in one line: the first
// few of them and how many there were.
TEST_F(playlistFile, missingEntriesAreToldInOneLinePerLoad) {
    // Up to five paths are named and the rest are counted: 20000 missing entries give five names
    // and "19995 more".
    struct missingCase {
        int missing;
        std::string line;  // "$D" the folder, "$L" the list
    };
    const missingCase cases[] = {
        {0, ""},
        {1, "W [PLAYLISTMGR] The playlist entry $D/gone/0.mp3 generated no entries"},
        {2, "W [PLAYLISTMGR] The playlist entries $D/gone/0.mp3 and $D/gone/1.mp3 of $L generated no entries"},
        {5, "W [PLAYLISTMGR] The playlist entries $D/gone/0.mp3, $D/gone/1.mp3, $D/gone/2.mp3, $D/gone/3.mp3 and "
            "$D/gone/4.mp3 of $L generated no entries"},
        {20000, "W [PLAYLISTMGR] The playlist entries $D/gone/0.mp3, $D/gone/1.mp3, $D/gone/2.mp3, $D/gone/3.mp3, "
                "$D/gone/4.mp3 and 19995 more of $L generated no entries"},
    };
    for (const missingCase& c : cases) {
        SCOPED_TRACE(c.missing);
        // Real files stand before and after the missing ones, so the load must carry on past all
        // of them and keep the order.
        std::string text = m_dir + "/music/a.mp3\n";
        for (int i = 0; i < c.missing; ++i) text += m_dir + "/gone/" + std::to_string(i) + ".mp3\n";
        text += m_dir + "/music/b.mp3\n";
        const std::string list = write("big.lst", text);
        m_log.clear();
        // Loading twice shows that the warning is repeated per load and that the count starts
        // afresh. The loop variable hides the method of the same name, hence this->load.
        for (int load = 0; load < 2; ++load)
            EXPECT_EQ(this->load(list), (std::vector<std::string>{m_dir + "/music/a.mp3", m_dir + "/music/b.mp3"}));
        std::vector<std::string> warnings;
        for (const auto& l : m_log.lines())
            if (l[0] == 'W') warnings.push_back(l);
        std::string want = expand(c.line, m_dir);
        for (std::string::size_type p; (p = want.find("$L")) != std::string::npos;) want.replace(p, 2, list);
        // Two loads give two identical lines, or none when nothing is missing.
        EXPECT_EQ(warnings, std::vector<std::string>(c.line.empty() ? 0 : 2, want));
    }
}

TEST_F(playlistFile, wildcardsYieldEveryMatchAndNothingElse) {
    // The first pattern must not descend into "sub dir": d.mp3 is expected once, from the second
    // pattern, and would otherwise appear twice. The third matches nothing and only warns.
    const std::string list = write("p.lst", m_dir + "/music/*.mp3\n" + m_dir + "/music/*/?.mp3\n" + m_dir +
                                                "/music/*.flac\n");
    std::vector<std::string> got = load(list);
    // The order of matches is not part of this check. Strings compare by unsigned bytes, so the
    // name starting with 0xEF sorts last in the expected list.
    std::sort(got.begin(), got.end());
    const std::vector<std::string> want = {m_dir + "/music/a.mp3", m_dir + "/music/b.mp3", m_dir + "/music/c.mp3",
                                           m_dir + "/music/sub dir/d.mp3",
                                           m_dir + "/music/\xEF\xBB\xBF" "e.mp3"};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(m_log.contains("W [PLAYLISTMGR] The playlist entry " + m_dir + "/music/*.flac generated no entries"));
}

TEST_F(playlistFile, relativeEntriesOfAListWithoutFolderComeFromTheWorkingDirectory) {
    write("p.lst", "music\\a.mp3\nmusic/b.mp3\n");
    // The working directory belongs to the whole process, so it is put back before the result is
    // checked.
    const std::string before = std::filesystem::current_path();
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    std::vector<std::string> got;
    // A throw is caught here so that the change back to the old directory is still reached.
    EXPECT_NO_THROW(got = load("p.lst"));
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"./music/a.mp3", "./music/b.mp3"}));
}

TEST_F(playlistFile, linesUpTo4096BytesAreReadWholeAndLongerOnesSkipped) {
    // A real file whose path is 4,049 bytes long, in folders of 200 bytes.
    std::string longPath = m_dir;
    while (longPath.size() + 201 + 6 <= 4049) longPath += "/" + std::string(200, 'd');
    // The last folder fills the gap: the path so far, one slash, the e's and the 6 bytes of
    // "/a.mp3" must make 4049. From 3900 bytes, for example, that takes 142 e's.
    longPath += "/" + std::string(4049 - longPath.size() - 6 - 1, 'e');
    std::filesystem::create_directories(longPath);
    longPath += "/a.mp3";
    ASSERT_EQ(longPath.size(), 4049u);
    { std::ofstream(longPath) << "x"; }
    // Line ends do not count towards the limit. This line is exactly 4096 bytes without its
    // newline, and the next string is 4097.
    const std::string limit = "/" + std::string(4095, 'y');  // 4,096 bytes: read, names nothing
    const std::string over = "/" + std::string(4096, 'z');   // one byte more: skipped
    const std::string list = write("p.lst", longPath + "\r\n" + limit + "\n" + over + "\r\n" + m_dir + "/music/b.mp3\n");
    EXPECT_EQ(load(list), (std::vector<std::string>{longPath, m_dir + "/music/b.mp3"}));
    // The one such warning belongs to the 4096-byte line, which was read and matched nothing. The
    // longer line is dropped before that step and has its own warning, with its line number.
    EXPECT_EQ(m_log.count("generated no entries"), 1u);
    EXPECT_TRUE(m_log.contains("W [PLAYLISTMGR] Line 3 of " + list + " is longer than 4096 bytes and was skipped"));
    // A skipped first line still ends the byte-order mark's place.
    const std::string second = write("q.lst", over + "\n\xEF\xBB\xBF" + m_dir + "/music/b.mp3\n");
    // The mark now stands on line two, so it stays part of the path, which then matches nothing
    // although b.mp3 exists.
    EXPECT_TRUE(load(second).empty());
}

TEST_F(playlistFile, onlyRegularFilesAreRead) {
    // A device or FIFO would hold the loading thread for ever.
    const std::string fifo = path("fifo.lst");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would wait without
    // end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct refusedCase {
        std::string path;
        std::string why;
    };
    // A folder is refused with the system's own text for EISDIR, the other two with the manager's
    // wording.
    const refusedCase cases[] = {
        {"/dev/zero", "not a regular file"}, {fifo, "not a regular file"}, {m_dir, std::strerror(EISDIR)}};
    for (const auto& k : cases) {
        playlistEntryList entries;
        try {
            m_manager.loadPlaylistFile(utf8(k.path), entries);
            ADD_FAILURE() << "loaded " << k.path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "playlist file " + k.path + " cannot be read: " + k.why);
        }
    }
}

TEST_F(playlistFile, aMissingFileThrowsAndLogsWhatWasAsked) {
    const std::string missing = path("none.lst");
    playlistEntryList entries;
    try {
        m_manager.loadPlaylistFile(utf8(missing), entries);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "no playlist file found " + missing);
    }
    // The caller's list stays empty on failure, and the log line below shows that the request is
    // logged even though the load then throws.
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Playlist load from file " + missing));
}

TEST_F(playlistFile, debugLinesWithPlaylistdebug) {
    // The manager was constructed before this line runs, so the option has to take effect on a
    // manager that already exists.
    options("playlistdebug=1\n");
    mkdir("lists");
    const std::string list = write("lists/p.lst", "[playlist]\nFile1=../music/a.mp3\nFile2=#!x\n");
    load(list);
    // The whole log is compared, so order matters and an extra line fails. The command entry gets
    // neither a "Relative path" nor a "New entry" line, since it is not treated as a path.
    const std::vector<std::string> want = {
        "I [PLAYLISTMGR] Playlist load from file " + list,
        "D [PLAYLISTMGR] Root path is " + m_dir + "/lists/",
        "D [PLAYLISTMGR] List is in PLS format",
        "D [PLAYLISTMGR] Playlist file extracted path is ../music/a.mp3",
        "D [PLAYLISTMGR] Relative path expanded to " + m_dir + "/lists/../music/a.mp3",
        "D [PLAYLISTMGR] New entry " + m_dir + "/lists/../music/a.mp3",
        "D [PLAYLISTMGR] Playlist file extracted path is #!x",
        "D [PLAYLISTMGR] Remote application entry",
        "D [PLAYLISTMGR] #!x",
        "I [PLAYLISTMGR] Load complete",
    };
    EXPECT_EQ(m_log.lines(), want);
}

// Only the master file is cached: read once, from memory afterwards, and from
// disk again after a reload request.
TEST_F(playlistFile, theMasterFileIsReadOnceUntilAReload) {
    const std::string master = write("master.lst", m_dir + "/music/a.mp3\n");
    // Same content as the master, so any difference in the results below comes from which path was
    // given to init().
    const std::string other = write("other.lst", m_dir + "/music/a.mp3\n");
    m_manager.init(utf8(master), utf8(""), utf8(""));
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Caching playlist " + master));

    // Both files change on disk. The master must still give a.mp3 from memory, while the other
    // list gives b.mp3 because it is read anew.
    write("master.lst", m_dir + "/music/b.mp3\n");
    write("other.lst", m_dir + "/music/b.mp3\n");
    m_log.clear();
    EXPECT_EQ(load(master), std::vector<std::string>{m_dir + "/music/a.mp3"});
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Loading playlist from cache"));
    EXPECT_EQ(load(other), std::vector<std::string>{m_dir + "/music/b.mp3"});

    // Still served with the file gone.
    std::filesystem::remove(master);
    EXPECT_EQ(load(master), std::vector<std::string>{m_dir + "/music/a.mp3"});

    // The reload reads the file again and caches the new text.
    write("master.lst", m_dir + "/music/c.mp3\n");
    m_log.clear();
    // The request is a global flag that getNextEntry() acts on and sets back to 0. Left set, it
    // would carry over into later tests.
    g_reloadPlaylist = 1;
    EXPECT_EQ(m_manager.getNextEntry().m_entry.path().toStdString(), m_dir + "/music/c.mp3");
    EXPECT_EQ(g_reloadPlaylist.load(), 0);
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Caching playlist " + master));
    // Together with the line above, this shows that the reload went to disk and replaced the cache
    // instead of being answered from it.
    EXPECT_FALSE(m_log.contains("I [PLAYLISTMGR] Loading playlist from cache"));
    // Changed once more after the reload: getting c.mp3 proves that the new text was cached and
    // not just read.
    write("master.lst", m_dir + "/music/a.mp3\n");
    EXPECT_EQ(load(master), std::vector<std::string>{m_dir + "/music/c.mp3"});
}

TEST_F(playlistFile, aFailedReadOfTheMasterLeavesTheCacheEmpty) {
    const std::string master = path("master.lst");
    // init() must not throw when the master is missing, or the test would end here.
    m_manager.init(utf8(master), utf8(""), utf8(""));  // not there yet
    write("master.lst", m_dir + "/music/a.mp3\n");
    // Had the failed read been cached as an empty list, this load would return nothing. It has to
    // go to disk, and the log line below shows that this first good read fills the cache.
    EXPECT_EQ(load(master), std::vector<std::string>{m_dir + "/music/a.mp3"});
    EXPECT_TRUE(m_log.contains("I [PLAYLISTMGR] Caching playlist " + master));
}

} // namespace
