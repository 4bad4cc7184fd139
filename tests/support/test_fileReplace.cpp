// Replacing an operator's file: old or new, never a part; links kept; the
// permissions never widened; work files of killed runs swept.

#include "support/fileReplace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "../common/tempDir.h"

namespace {

using testFiles::entriesOf;

// A file that cannot be opened reads as an empty string, so a comparison with "" does not prove
// that the file exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The mode is set with chmod after the write because the mode of a file made by the stream depends
// on the umask, and a mode such as 0444 would hinder the write itself. A failed ASSERT leaves this
// helper but not the test that called it.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    // The mask keeps the set-id and sticky bits along with the nine permission bits. A failed stat
    // gives all ones, which no masked mode can equal, so a missing file fails the comparison.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : static_cast<mode_t>(-1);
}

// GoogleTest builds a new fixture object for each test, so m_dir is constructed anew and the
// directory listings checked below hold just what that test made.
class fileReplace : public ::testing::Test {
protected:
    std::string file(const std::string& name) { return m_dir.file(name); }
    testFiles::tempDir m_dir;
};

} // namespace

TEST_F(fileReplace, replacesAndCreatesWithPermissionsNeverWiderThanBefore) {
    // The umask belongs to the whole process and decides the mode of new files, so it is fixed
    // here for predictable results and put back at the end.
    const mode_t mask = ::umask(022);
    struct modeCase {
        const char* what;
        int before;  // -1: no file yet
        bool ownerOnly;
        mode_t after;
    };
    // With ownerOnly the group and other bits go: 0664 becomes 0600. Without it the nine
    // permission bits stay as they were, but the set-user-ID bit does not: 04755 becomes 0755.
    static const modeCase cases[] = {
        {"kept", 0640, false, 0640},
        {"kept, odd bits", 0604, false, 0604},
        {"owner only", 0664, true, 0600},
        {"owner only, already narrow", 0400 | 0200, true, 0600},
        {"special bits dropped", 04755, false, 0755},
        {"new, less the umask", -1, false, 0644},
        {"new, owner only", -1, true, 0600},
    };
    for (const modeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("target");
        ::unlink(path.c_str());
        // The target was unlinked just before, so a row starts either with its own mode or, for
        // -1, with no file, and not with what the previous row left.
        if (c.before >= 0) writeFile(path, "old text\n", static_cast<mode_t>(c.before));
        fileReplaceOptions options;
        options.ownerOnly = c.ownerOnly;
        // This matters for the rows without an old file: 0666 less the umask 022 gives 0644. The
        // rows with an old file show that it does not override the mode found there.
        options.newFileMode = 0666;
        EXPECT_EQ(replaceFileTHROW(path, "new text\n", options), path);
        EXPECT_EQ(readFile(path), "new text\n");
        EXPECT_EQ(modeOf(path), c.after);
        // The new text goes through a work file in the same folder, so a listing with just the
        // target shows that none was left.
        EXPECT_EQ(entriesOf(m_dir.path()), std::vector<std::string>{"target"});
    }
    ::umask(mask);
}

TEST_F(fileReplace, theFileAtTheEndOfALinkChainIsReplacedAndTheLinksStay) {
    ASSERT_EQ(::mkdir(file("real").c_str(), 0755), 0);
    writeFile(file("real/cal.xml"), "old", 0640);
    // A relative link is resolved from the folder that holds it, not from the working directory,
    // so this one reaches real/cal.xml wherever the test is started.
    ASSERT_EQ(::symlink("real/cal.xml", file("relative").c_str()), 0);
    // This link leads to the link above, which makes a chain of two steps to real/cal.xml.
    ASSERT_EQ(::symlink(file("relative").c_str(), file("absolute").c_str()), 0);
    // The file this link names does not exist yet, so replacing through it must create
    // real/new.xml.
    ASSERT_EQ(::symlink("real/new.xml", file("dangling").c_str()), 0);
    struct linkCase {
        const char* link;
        const char* target;
    };
    static const linkCase cases[] = {
        {"relative", "real/cal.xml"},
        {"absolute", "real/cal.xml"},
        {"dangling", "real/new.xml"},
    };
    for (const linkCase& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string text = std::string("through ") + c.link;
        // The returned path is that of the file at the end of the chain, not the link that was
        // passed in.
        EXPECT_EQ(replaceFileTHROW(file(c.link), text), file(c.target));
        EXPECT_EQ(readFile(file(c.target)), text);
        struct stat st;
        // lstat looks at the link itself, where stat would follow it. Had the rename landed on the
        // link's name, a regular file would be found here.
        ASSERT_EQ(::lstat(file(c.link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    // The mode comes from the file at the end of the chain and has survived two replacements, one
    // through each existing link.
    EXPECT_EQ(modeOf(file("real/cal.xml")), 0640u);
    // Both folders are listed, the target's and the links', since a work file could have been left
    // in either.
    EXPECT_EQ(entriesOf(file("real")), (std::vector<std::string>{"cal.xml", "new.xml"}));
    EXPECT_EQ(entriesOf(m_dir.path()), (std::vector<std::string>{"absolute", "dangling", "real", "relative"}));
}

TEST_F(fileReplace, whatCannotBeReplacedIsLeftAsItWas) {
    using stage = fileReplaceError::stage;
    writeFile(file("readonly"), "keep", 0444);
    writeFile(file("existing"), "keep");
    ASSERT_EQ(::mkdir(file("folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0644), 0);
    // The two links point at each other, so following them reaches no file, and the expected cause
    // is the system's text for too many links.
    ASSERT_EQ(::symlink("loop2", file("loop1").c_str()), 0);
    ASSERT_EQ(::symlink("loop1", file("loop2").c_str()), 0);
    struct refusal {
        const char* name;
        bool mustBeNew;
        stage where;
        const char* cause;
    };
    // The read-only and fifo rows expect a cause in the module's own words; the others expect the
    // system's text for the error. In all of them the refusal comes at the open stage, before new
    // text is written.
    static const refusal cases[] = {
        {"readonly", false, stage::open, "the file is read-only"},
        {"existing", true, stage::open, "File exists"},
        {"folder", false, stage::open, "Is a directory"},
        {"fifo", false, stage::open, "it is not a regular file"},
        {"gone/file", false, stage::open, "No such file or directory"},
        {"loop1", false, stage::open, "Too many levels of symbolic links"},
        {"", false, stage::open, "No such file or directory"},
    };
    // Taken after the setup and compared at the end, so that a work file left by a refusal, or an
    // entry that went missing, shows up.
    const std::vector<std::string> before = entriesOf(m_dir.path());
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        fileReplaceOptions options;
        options.mustBeNew = c.mustBeNew;
        try {
            // The row with the empty name passes an empty path itself, not a path that file()
            // would build inside m_dir.
            replaceFileTHROW(*c.name ? file(c.name) : std::string(), "new", options);
            ADD_FAILURE() << "replaced";
        } catch (const fileReplaceError& e) {
            EXPECT_EQ(e.where(), c.where);
            EXPECT_EQ(e.cause(), c.cause);
            // The message is put together from the parts the exception also gives singly: "Could
            // not replace <path> because <cause>".
            EXPECT_EQ(std::string(e.what()), "Could not replace " + e.path() + " because " + c.cause);
        }
    }
    EXPECT_EQ(readFile(file("readonly")), "keep");
    EXPECT_EQ(readFile(file("existing")), "keep");
    EXPECT_EQ(entriesOf(m_dir.path()), before);
}

TEST_F(fileReplace, aWriteThatFailsKeepsTheOldFileAndRemovesTheWorkFile) {
    // A file-size limit stands in for a full disk: the write stops part way.
    writeFile(file("conf"), "old text\n", 0600);
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with EFBIG instead, and the code under test can report it.
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    struct rlimit limit, saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    limit = saved;
    // Just the soft limit is lowered. The hard limit stays as it was, so the old value can be
    // restored without privilege.
    limit.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    try {
        // 100 bytes against a limit of 4: the write cannot finish, and the old file must not have
        // been touched by then.
        replaceFileTHROW(file("conf"), std::string(100, 'x'));
        ADD_FAILURE() << "replaced";
    } catch (const fileReplaceError& e) {
        EXPECT_EQ(e.where(), fileReplaceError::stage::write);
        EXPECT_EQ(e.path(), file("conf"));
        EXPECT_EQ(e.cause(), std::strerror(EFBIG));
    }
    // The limit and the signal action hold for the whole process, so both are put back before the
    // results are read and other tests write files.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(::sigaction(SIGXFSZ, &old, nullptr), 0);
    EXPECT_EQ(readFile(file("conf")), "old text\n");
    EXPECT_EQ(entriesOf(m_dir.path()), std::vector<std::string>{"conf"});
}

TEST_F(fileReplace, aNewFileNeverTakesAnExistingName) {
    fileReplaceOptions fresh;
    fresh.mustBeNew = true;
    EXPECT_EQ(replaceFileTHROW(file("copy"), "first", fresh), file("copy"));
    EXPECT_THROW(replaceFileTHROW(file("copy"), "second", fresh), fileReplaceError);
    EXPECT_EQ(readFile(file("copy")), "first");
    // Nor is a link followed to make one.
    ASSERT_EQ(::symlink("elsewhere", file("planted").c_str()), 0);
    // The link's name is already taken even though its target is missing, so mustBeNew has to
    // refuse it. Following the link would have created "elsewhere", which the next line rules out.
    EXPECT_THROW(replaceFileTHROW(file("planted"), "x", fresh), fileReplaceError);
    EXPECT_FALSE(::access(file("elsewhere").c_str(), F_OK) == 0);
    // Replacing it is another matter.
    replaceFileTHROW(file("copy"), "second");
    EXPECT_EQ(readFile(file("copy")), "second");
}

TEST_F(fileReplace, theSweepRemovesOnlyWorkFilesOfEarlierRuns) {
    ASSERT_EQ(::mkdir(file("real").c_str(), 0755), 0);
    writeFile(file("real/vt.conf"), "conf");
    // The sweep is given the link, but the work files lie beside the file it leads to, so the
    // sweep has to resolve the link first.
    ASSERT_EQ(::symlink("real/vt.conf", file("link.conf").c_str()), 0);
    // Left by runs that were killed, except where a writer holds it.
    struct planted {
        const char* name;
        bool ofTarget;  // swept by sweepWorkFiles(link.conf)
        bool ofFolder;  // swept by sweepWorkFilesIn(real)
    };
    // The rows show the pattern: a dot, the target's name, ".vtw-" and six letters or digits.
    // "Ab3dE9" fits; "Ab3dE9x" has seven characters, "Ab3d" has four, and "Ab3d!9" holds a
    // character that is neither.
    static const planted cases[] = {
        {".vt.conf.vtw-Ab3dE9", true, true},
        {".vt.conf.vtw-000000", true, true},
        {".other.lst.vtw-zzzzzz", false, true},
        {".vt.conf.vtw-Ab3dE9x", false, false},  // not the pattern
        {".vt.conf.vtw-Ab3d", false, false},
        {".vt.conf.vtw-Ab3d!9", false, false},
        {"vt.conf.vtw-Ab3dE9", false, false},    // no leading dot
        {"vt.conf.backup", false, false},
        {".vt.conf.vtc-Ab3dE9", false, false},   // another component's
        {".vt.conf.vtw-NewOne", false, false},  // a write in flight
    };
    for (const planted& p : cases) writeFile(file(std::string("real/") + p.name), "password=secret\n");
    // A writer holds its work file locked.
    const int held = ::open(file("real/.vt.conf.vtw-NewOne").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // An flock lock belongs to the open file description, not to the process. A sweep that opens
    // the file anew gets its own description and meets the conflict, so this test can play the
    // other writer within one process.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Not regular files: never touched.
    ASSERT_EQ(::mkdir(file("real/.vt.conf.vtw-folder").c_str(), 0755), 0);
    // "folder" and "linked" are six letters long, so both names fit the pattern and just the file
    // type keeps them from being swept.
    ASSERT_EQ(::symlink("vt.conf", file("real/.vt.conf.vtw-linked").c_str()), 0);

    std::vector<std::string> expected;
    for (const planted& p : cases)
        if (p.ofTarget) expected.push_back(file(std::string("real/") + p.name));
    std::vector<std::string> removed = sweepWorkFiles(file("link.conf"));
    // Directory entries come in no fixed order, so both lists are sorted before they are compared.
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);

    expected.clear();
    // The files of vt.conf went in the first sweep, so the folder sweep has one file left to
    // report, .other.lst.vtw-zzzzzz, and needs no sorting.
    for (const planted& p : cases)
        if (p.ofFolder && !p.ofTarget) expected.push_back(file(std::string("real/") + p.name));
    EXPECT_EQ(sweepWorkFilesIn(file("real")), expected);

    std::vector<std::string> left;
    for (const planted& p : cases)
        if (!p.ofFolder) left.push_back(p.name);
    // The folder and the link were not rows of the table, so they are added by hand, as is the
    // target itself.
    left.push_back(".vt.conf.vtw-folder");
    left.push_back(".vt.conf.vtw-linked");
    left.push_back("vt.conf");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(entriesOf(file("real")), left);
    ::close(held);
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(sweepWorkFiles(file("absent/x")).empty());
    EXPECT_TRUE(sweepWorkFilesIn(file("absent")).empty());
}

TEST_F(fileReplace, aReplacementInFlightIsNeitherSweptNorLeftBehind) {
    writeFile(file("big"), "old");
    {
        // The work file exists as soon as the object does, and a sweep leaves it alone as long as
        // the object lives.
        fileReplacement replacement(file("big"));
        replacement.write("new part");
        // A sweep meanwhile (another run sharing the folder) leaves it alone.
        EXPECT_TRUE(sweepWorkFiles(file("big")).empty());
        EXPECT_TRUE(sweepWorkFilesIn(m_dir.path()).empty());
        // Two entries: the target and the work file beside it.
        EXPECT_EQ(entriesOf(m_dir.path()).size(), 2u);
    }
    // Never committed: the old file, and nothing beside it.
    EXPECT_EQ(readFile(file("big")), "old");
    // Leaving the scope without a commit removed the work file, through the destructor.
    EXPECT_EQ(entriesOf(m_dir.path()), std::vector<std::string>{"big"});
    fileReplacement replacement(file("big"));
    replacement.write("new ");
    replacement.write("text");
    // Successive writes add to the work file, and the target keeps its old text until commitTHROW
    // renames.
    EXPECT_EQ(readFile(file("big")), "old");
    replacement.commitTHROW();
    EXPECT_EQ(readFile(file("big")), "new text");
    // The replacement object is still alive here, so it is the commit and not the destructor that
    // left no work file behind.
    EXPECT_EQ(entriesOf(m_dir.path()), std::vector<std::string>{"big"});
}

TEST_F(fileReplace, theNewVersionOfAHandedFileKeepsEveryBitItsOwnerAndGroup) {
    const bool privileged = ::geteuid() == 0;
    struct keepCase {
        const char* what;
        mode_t before;
        bool otherOwner;  // owned by another user and group (needs privilege to make)
    };
    static const keepCase cases[] = {
        {"odd bits", 0604, false},
        {"read-only", 0444, false},
        {"nothing for anyone", 0, false},
        {"set-id and sticky", 07755, false},
        {"another owner and group", 0640, true},
    };
    for (const keepCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a file to another user takes privilege, so this row is passed over when the test
        // does not run as root.
        if (c.otherOwner && !privileged) continue;
        const std::string path = file("song.mp3");
        ::unlink(path.c_str());
        writeFile(path, "old audio", 0600);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
        }
        // The mode is set last: changing the owner may clear the set-id bits, and a mode such as
        // 0444 or 0 would stand in the way of the write above.
        ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
        struct stat before;
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        fileReplaceOptions options;
        // With this option the old mode is carried over whole. A read-only file is replaced here,
        // while the default refuses it, and 07755 keeps the special bits that the default drops.
        options.keepPermissions = true;
        options.followLinks = false;
        EXPECT_EQ(replaceFileTHROW(path, "tagged audio", options), path);
        EXPECT_EQ(readFile(path), "tagged audio");
        struct stat after;
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, c.before);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        // The old file and the work file exist side by side until the rename, so their inode
        // numbers differ. An equal number would mean the old file had been rewritten in place.
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(entriesOf(m_dir.path()), std::vector<std::string>{"song.mp3"});
    }
}

// A caller that must look at the target just before the rename: it writes
// through the stream, flushes, looks, and only then renames (or lets go).
TEST_F(fileReplace, aStreamedReplacementIsFlushedBeforeItsRename) {
    writeFile(file("song.mp3"), "old");
    // The round that lets go comes first and must leave "old" in place, which the second round
    // then relies on in its check before the commit.
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "renamed" : "let go");
        {
            fileReplacement replacement(file("song.mp3"));
            const std::string work = replacement.workPath();
            // rfind with position 0 tests for a prefix. The work file lies beside the target
            // because a rename works just within one file system.
            EXPECT_EQ(work.rfind(file(".song.mp3.vtw-"), 0), 0u) << work;
            ASSERT_GE(std::fputs("new ", replacement.stream()), 0);
            // fputs and fprintf fill the same stdio buffer, so the text need not be in the file
            // until flushTHROW has run. The read below depends on that flush.
            std::fprintf(replacement.stream(), "%s", "audio");
            replacement.flushTHROW();
            // A second flush is an error, yet it must not spoil the replacement: the commit below
            // still has to succeed.
            EXPECT_THROW(replacement.flushTHROW(), fileReplaceError);  // nothing more to write
            EXPECT_EQ(readFile(work), "new audio");
            EXPECT_EQ(readFile(file("song.mp3")), "old");
            if (renamed) replacement.commitTHROW();
        }
        EXPECT_EQ(readFile(file("song.mp3")), renamed ? "new audio" : "old");
        EXPECT_EQ(entriesOf(m_dir.path()), std::vector<std::string>{"song.mp3"});
    }
    fileReplacement once(file("song.mp3"));
    // Committing without a write puts an empty file in place, and an object can be committed once.
    once.commitTHROW();
    EXPECT_THROW(once.commitTHROW(), fileReplaceError);
    EXPECT_EQ(readFile(file("song.mp3")), "");
}

// A scratch file is a work file that replaces nothing: no sweep takes it
// while it lives; a killed run's is swept, and the sweep shows it to the
// caller first, so that what it noted can be read.
TEST_F(fileReplace, aScratchFileIsKeptWhileItLivesAndShownToTheSweepAfter) {
    std::string path;
    {
        scratchFile note(m_dir.path(), "vtc");
        path = note.path();
        EXPECT_EQ(path.rfind(file(".vtc.vtw-"), 0), 0u) << path;
        // The name is the prefix checked above plus six generated characters.
        EXPECT_EQ(path.size(), file(".vtc.vtw-").size() + 6);
        EXPECT_EQ(modeOf(path), 0600u);
        note.write("/music/song.mp3");
        int seen = 0;
        // The callback must not run for a file that is still held, so the counter stays at 0 and
        // the list of removed files is empty.
        EXPECT_TRUE(sweepWorkFilesIn(m_dir.path(), [&](const std::string&, int) { ++seen; }).empty());
        EXPECT_EQ(seen, 0);
        EXPECT_EQ(readFile(path), "/music/song.mp3");
    }
    // The destructor of scratchFile removed the file.
    EXPECT_EQ(entriesOf(m_dir.path()), std::vector<std::string>{});

    // What a killed run leaves: the same files, with no one holding them.
    writeFile(file(".vtc.vtw-Kk1111"), "/music/a.mp3", 0600);
    writeFile(file(".vtc.vtw-Kk2222"), "/music/b.mp3", 0600);
    std::vector<std::string> shown;
    // The sweep passes the path and an open descriptor before it removes the file. pread reads
    // from offset 0 wherever the descriptor stands, and the zeroed buffer with one byte held back
    // keeps the text terminated.
    std::vector<std::string> removed = sweepWorkFilesIn(m_dir.path(), [&](const std::string& p, int fd) {
        char text[64] = {};
        EXPECT_GT(::pread(fd, text, sizeof text - 1, 0), 0);
        EXPECT_EQ(::access(p.c_str(), F_OK), 0);  // still there while shown
        shown.push_back(p + " " + text);
    });
    std::sort(removed.begin(), removed.end());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(removed, (std::vector<std::string>{file(".vtc.vtw-Kk1111"), file(".vtc.vtw-Kk2222")}));
    EXPECT_EQ(shown, (std::vector<std::string>{file(".vtc.vtw-Kk1111") + " /music/a.mp3",
                                               file(".vtc.vtw-Kk2222") + " /music/b.mp3"}));
    EXPECT_EQ(entriesOf(m_dir.path()), std::vector<std::string>{});

    try {
        scratchFile none(file("absent"), "vtc");
        ADD_FAILURE() << "made";
    } catch (const fileReplaceError& e) {
        EXPECT_EQ(e.where(), fileReplaceError::stage::open);
        // The folder is missing, so no name could be generated and the error carries the template
        // with its X characters unfilled.
        EXPECT_EQ(e.path(), file("absent/.vtc.vtw-XXXXXX"));
        EXPECT_EQ(e.error(), ENOENT);
    }
}
