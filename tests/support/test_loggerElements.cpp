/*
 * Exercises the console and file log elements, first by direct calls and then as members of a
 * running logger thread. The console tests point descriptors 1 and 2 at files or at /dev/full and
 * compare what arrived; the file tests share a fixture with a temporary folder and a checker that
 * reads a log line by line. Where a thread is involved, messages are queued, a stop message ends
 * the queue, and the test joins before it reads results, because the writing happens on that
 * thread. Descriptors, umask, size limit and signal handling belong to the whole process, so tests
 * that change them put them back.
 */
#include "support/loggerElements.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/loggerTestUtil.h"

namespace {

using namespace loggerTest;
using WEX_logger::consoleLogger_element;
using WEX_logger::fileLogger_element;
using WEX_logger::message;
using uniString::utf8;

// 24 * 60 * 60 * 1000 milliseconds. No test lasts that long, so with this interval a file rotates
// only when a test asks for it.
const int day = 86400000;

TEST(consoleLogger, errorsToStandardErrorTheRestToStandardOutput) {
    tempDir dir;
    const message e = logMsgError(utf8("bad")), w = logMsgWarning(utf8("careful")), i = logMsgInfo(utf8("note")),
                  d = logMsgDebug(utf8("detail"));
    {
        // Scoped to the inner block, so both streams are back in place before the files are read
        // and a failed check can be reported.
        redirect out(1, dir.file("out")), err(2, dir.file("err"));
        consoleLogger_element console(utf8("vt_coder"));
        console.log(w);
        console.log(e);
        console.log(i);
        console.log(d);
    }
    // The messages were built once up front, so lineText gives the same date here as it did when
    // the element wrote them.
    EXPECT_EQ(readFile(dir.file("err")), WEX_logger::lineText(e).toStdString());
    EXPECT_EQ(readFile(dir.file("out")),
              WEX_logger::lineText(w).toStdString() + WEX_logger::lineText(i).toStdString() +
                  WEX_logger::lineText(d).toStdString());
}

TEST(consoleLogger, writeFailureThrowsAndLogErrorIsQuiet) {
    consoleLogger_element console(utf8("vt_coder"));
    EXPECT_EQ(console.name(), utf8("vt_coder"));
    redirect out(1, "/dev/full"); // every write fails with ENOSPC
    try {
        console.log(logMsgInfo(utf8("x")));
        // Must come before FAIL, since the test framework reports on standard output and the
        // report would be lost in /dev/full.
        out.restore();
        FAIL() << "no error";
    } catch (const std::runtime_error& ex) {
        out.restore();
        // The text starts with the full signature of the method, in the form GCC gives
        // __PRETTY_FUNCTION__, so renaming the method or changing its parameters changes this
        // expectation too.
        EXPECT_STREQ(ex.what(),
                     "virtual void WEX_logger::consoleLogger_element::log(const WEX_logger::message&) "
                     "Error writing to console");
    }
    redirect err(2, "/dev/full");
    // There is nothing to compare: an exception leaving this call would itself fail the test.
    console.logError(logMsgError(utf8("y"))); // swallowed
}

// A closed or full console costs one error line, not one per line logged.
TEST(consoleLogger, firstWriteFailureIsLoggedOnceThenTheConsoleIsLeftAlone) {
    Tthread<WEX_logger::logger> lg;
    memoryElement* kept = new memoryElement();
    lg.addElement(new consoleLogger_element(utf8("vt_coder")));
    // Added after the console element, so it shows what the other elements still get once the
    // console has failed.
    lg.addElement(kept);
    {
        redirect out(1, "/dev/full"), err(2, "/dev/full");
        lg.start();
        for (int i = 0; i < 5; ++i) lg.log(logMsgInfo(utf8("line " + std::to_string(i))));
        lg.log(logMsgError(utf8("an error")));
        lg.log(loggerStopMessage());
        // The join has to sit inside the block. Otherwise the thread could still be writing when
        // the redirections end, and some lines would reach the real console.
        lg.join();
    }
    const std::string failure =
        "virtual void WEX_logger::consoleLogger_element::log(const WEX_logger::message&) Error writing to console";
    const std::vector<std::string> expected{failure,    "line 0",   "line 1", "line 2",
                                            "line 3",   "line 4",   "an error"};
    EXPECT_EQ(kept->texts(), expected);
}

TEST(consoleLogger, throughARunningLogger) {
    tempDir dir;
    {
        redirect out(1, dir.file("out")), err(2, dir.file("err"));
        Tthread<WEX_logger::logger> lg;
        lg.addElement(new consoleLogger_element(utf8("vt_coder")));
        lg.start();
        lg.log(logMsgInfo(utf8("to out")));
        lg.log(logMsgError(utf8("to err")));
        lg.log(loggerStopMessage());
        lg.join();
    }
    // The search text starts at the tab after the date, so the check does not depend on the time
    // of the run.
    EXPECT_NE(readFile(dir.file("out")).find("\tI\tmsg:to out\n"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("out")).find("to err"), std::string::npos);
    EXPECT_NE(readFile(dir.file("err")).find("\tE\tmsg:to err\n"), std::string::npos);
}

TEST(fileLogger, backupNames) {
    struct testCase {
        const char* path;
        int n;
        const char* backup;
    };
    // The number goes before the last "." of the file name: "/a/b.c/d.e.f" with 3 splits into
    // "d.e" and "f" and gives "d.e_3.f". A name without an extension still gets the dot, so
    // "noext" with 2 becomes "noext_2.", and ".hidden" has an empty stem, which gives "_1.hidden".
    static const testCase cases[] = {
        {"/tmp/vt_coder.log", 1, "/tmp/vt_coder_1.log"},
        {"/tmp/vt_coder.log", 5, "/tmp/vt_coder_5.log"},
        {"/var/log.d/vt", 1, "/var/log.d/vt_1."},      // a "." in a folder is no extension
        {"/a/b.c/d.e.f", 3, "/a/b.c/d.e_3.f"},         // the last "." of the file name
        {"noext", 2, "noext_2."},
        {"rel.log", 12, "rel_12.log"},
        {"/x/.hidden", 1, "/x/_1.hidden"},
        {"dir.d/file", 4, "dir.d/file_4."},
    };
    for (const testCase& c : cases)
        EXPECT_EQ(fileLogger_element::backupFileName(utf8(c.path), c.n), utf8(c.backup)) << c.path;
}

// A file element in its own folder, with helpers for the generations.
class fileLoggerTest : public ::testing::Test {
protected:
    std::string path() const { return m_dir.file("vt.log"); }
    // Spelled out here instead of calling backupFileName, so that a mistake in that function
    // cannot hide itself in the rotation tests.
    std::string backup(int n) const { return m_dir.file("vt_" + std::to_string(n) + ".log"); }
    static void logText(fileLogger_element& f, const std::string& text) { f.log(logMsgInfo(utf8(text))); }
    static std::string lineTail(const std::string& text) { return "\tI\tmsg:" + text + "\n"; }
    // The file holds exactly these messages' lines, whatever their dates.
    static bool holds(const std::string& file, const std::vector<std::string>& texts) {
        std::string content = readFile(file);
        for (const std::string& t : texts) {
            // Finds the first match and then cuts the line off the front, so order counts. A
            // foreign line ahead of the expected one pushes the position past 19, and a missing
            // text gives npos; both fail.
            const std::size_t pos = content.find(lineTail(t));
            if (pos != 19) return false; // "YYYY-MM-DD HH:MM:SS" comes first
            content.erase(0, pos + lineTail(t).size());
        }
        // Whatever remains after the last expected line is surplus. With an empty list this asks
        // for an empty file.
        return content.empty();
    }

    tempDir m_dir;
};

TEST_F(fileLoggerTest, appendsEveryTypeOfMessage) {
    fileLogger_element f(utf8("vt_coder"), utf8(path()), day, 5);
    EXPECT_EQ(f.name(), utf8("vt_coder"));
    EXPECT_EQ(f.path(), utf8(path()));
    const message e = logMsgError(utf8("e")), w = logMsgWarning(utf8("w")), d = logMsgDebug(utf8("d"));
    f.log(e);
    f.log(w);
    f.log(d);
    EXPECT_EQ(readFile(path()), WEX_logger::lineText(e).toStdString() + WEX_logger::lineText(w).toStdString() +
                                    WEX_logger::lineText(d).toStdString());
}

TEST_F(fileLoggerTest, creatingStartsANewGenerationAndResumeAppends) {
    writeFile(path(), "old generation\n");
    {
        fileLogger_element f(utf8("vt_coder"), utf8(path()), day, 5);
        // Creation moved the existing file to number 1 and opened an empty one before anything was
        // logged.
        EXPECT_EQ(readFile(backup(1)), "old generation\n");
        EXPECT_EQ(readFile(path()), "");
        logText(f, "first pass");
    }
    // Opened again in the same service pass: no second rotation.
    {
        fileLogger_element f(utf8("vt_coder"), utf8(path()), day, 5, fileLogger_element::generation::resume);
        logText(f, "same pass");
    }
    EXPECT_TRUE(holds(path(), {"first pass", "same pass"}));
    EXPECT_EQ(readFile(backup(1)), "old generation\n");
    // A second rotation would have pushed "old generation" from number 1 to number 2.
    EXPECT_FALSE(exists(backup(2)));
}

TEST_F(fileLoggerTest, rotationsKeepFiveNumberedBackups) {
    fileLogger_element f(utf8("vt_coder"), utf8(path()), day, 5);
    logText(f, "gen0");
    // Eight generations pass through six places. After the seventh rotation backup n holds
    // generation 7 - n: number 1 has gen6, number 5 has gen2.
    for (int g = 1; g <= 7; ++g) {
        f.rotate();
        logText(f, "gen" + std::to_string(g));
    }
    EXPECT_TRUE(holds(path(), {"gen7"}));
    for (int n = 1; n <= 5; ++n) EXPECT_TRUE(holds(backup(n), {"gen" + std::to_string(7 - n)})) << n;
    EXPECT_FALSE(exists(backup(6)));
    DIR* d = opendir(m_dir.path().c_str());
    int files = 0;
    // Names with a leading dot are skipped, which leaves out the "." and ".." entries. The six
    // left are the live file and five backups.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++files;
    closedir(d);
    EXPECT_EQ(files, 6); // gen0 and gen1 are gone, nothing else was made
}

TEST_F(fileLoggerTest, noBackupsOnlyReopens) {
    fileLogger_element f(utf8("vt_coder"), utf8(path()), day, 0);
    logText(f, "a");
    // With zero backups there is nowhere to shift the old file, so its content has to survive the
    // reopen and "b" is appended after "a".
    f.rotate();
    logText(f, "b");
    EXPECT_TRUE(holds(path(), {"a", "b"}));
    EXPECT_FALSE(exists(m_dir.file("vt_1.log")));
}

TEST_F(fileLoggerTest, rotatesWhenTheIntervalHasPassed) {
    fileLogger_element f(utf8("vt_coder"), utf8(path()), 100, 5);
    logText(f, "a");
    // The pause outlasts the 100 ms interval with room to spare. No timer runs here: the interval
    // is noticed when the next line is logged.
    selectSleep(0, 300000);
    logText(f, "b"); // makes the rotation due and goes into the new file
    EXPECT_TRUE(holds(path(), {"b"}));
    EXPECT_TRUE(holds(backup(1), {"a"}));

    fileLogger_element daily(utf8("vt_coder"), utf8(m_dir.file("daily.log")), day, 5);
    logText(daily, "x");
    logText(daily, "y");
    EXPECT_TRUE(holds(m_dir.file("daily.log"), {"x", "y"}));
}

TEST_F(fileLoggerTest, rotateMessageThroughTheLogger) {
    Tthread<WEX_logger::logger> lg;
    lg.addElement(new fileLogger_element(utf8("vt_coder"), utf8(path()), day, 5));
    lg.start();
    lg.log(logMsgInfo(utf8("before")));
    // The rotation request travels in the same queue as the lines, so it falls exactly between
    // "before" and "after" without any waiting in the test.
    lg.log(loggerRotateMessage());
    lg.log(logMsgInfo(utf8("after")));
    lg.log(loggerStopMessage());
    lg.join();
    EXPECT_TRUE(holds(path(), {"after"}));
    EXPECT_TRUE(holds(backup(1), {"before"}));
    EXPECT_TRUE(holds(backup(2), {})); // the generation that creation started
}

TEST_F(fileLoggerTest, openFailures) {
    const std::string missing = m_dir.file("no/such/folder/vt.log");
    try {
        fileLogger_element f(utf8("vt_coder"), utf8(missing), day, 5);
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        // The system's reason follows the path.
        EXPECT_EQ(std::string(e.what()), "logger could not open file " + missing + ": No such file or directory");
    }
    // A link planted at the log file's place is not followed.
    const std::string target = m_dir.file("target");
    writeFile(target, "precious\n");
    // The element is opened with resume because that goes to the path as it stands. A new
    // generation would begin with a rotation, and the link itself would not be what is tested.
    ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
    EXPECT_THROW(fileLogger_element(utf8("vt_coder"), utf8(path()), day, 5, fileLogger_element::generation::resume),
                 std::runtime_error);
    EXPECT_EQ(readFile(target), "precious\n");
}

TEST_F(fileLoggerTest, keepsTheUmaskAndClosesOnExec) {
    const mode_t old = ::umask(022);
    {
        fileLogger_element f(utf8("vt_coder"), utf8(path()), day, 5);
        // umask can only be read by setting it and taking the old value it returns; passing 022
        // again leaves the mask as it was.
        EXPECT_EQ(::umask(022), 022); // unchanged
        struct stat st;
        ASSERT_EQ(::stat(path().c_str(), &st), 0);
        // 0660 & ~022 is 0640. The 0777 mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0640u); // 0660 under the umask

        bool found = false;
        // The element does not hand out its descriptor here, so it is found by looking for the
        // open descriptor whose link names the log file.
        DIR* fds = opendir("/proc/self/fd");
        ASSERT_NE(fds, nullptr);
        while (dirent* e = readdir(fds)) {
            char link[4096];
            const std::string entry = std::string("/proc/self/fd/") + e->d_name;
            // readlink writes no terminator, so one byte is kept free for it.
            const ssize_t n = ::readlink(entry.c_str(), link, sizeof link - 1);
            // "." and ".." are folders and not links, so readlink fails on them with -1.
            if (n <= 0) continue;
            link[n] = '\0';
            // The kernel reports the resolved path, so this matches only if the temporary folder
            // is not itself reached through a symbolic link.
            if (path() != link) continue;
            found = true;
            EXPECT_TRUE(::fcntl(std::atoi(e->d_name), F_GETFD) & FD_CLOEXEC);
        }
        closedir(fds);
        // Without this the test would pass when no descriptor matched and the flag was never
        // looked at.
        EXPECT_TRUE(found);
    }
    ::umask(old);
}

TEST_F(fileLoggerTest, failedReopenIsTriedAgainAtTheNextRotation) {
    const std::string folder = m_dir.file("logs");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/vt.log";
    fileLogger_element f(utf8("vt_coder"), utf8(file), day, 5);
    logText(f, "a");
    // Removes the folder while the file is open. The open descriptor stays valid, so the trouble
    // only shows when the rotation opens the path again.
    ASSERT_EQ(std::system(("rm -rf '" + folder + "'").c_str()), 0);
    f.rotate(); // the reopen fails: the folder is gone
    EXPECT_FALSE(f.isOpen());
    try {
        logText(f, "lost");
        FAIL() << "wrote to a closed file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "virtual void WEX_logger::fileLogger_element::log(const WEX_logger::message&) "
                  "Error writing to log file " +
                      file);
    }
    // A line lost through logError counts as well: together with "lost" it makes the 2 reported
    // below.
    f.logError(logMsgError(utf8("quiet"))); // fails quietly

    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    f.rotate();
    EXPECT_TRUE(f.isOpen());
    logText(f, "back");
    // The two lines the closed file could not take are counted ahead of it.
    const std::string content = readFile(file);
    // The length of the first line with its newline. Here that is 19 for the date and 30 for the
    // rest, so 49; the second line's text starts after another 19, at 68.
    const std::size_t first = content.find('\n') + 1;
    EXPECT_EQ(content.substr(19, first - 19), "\tW\tmsg:<***>\t2 log lines lost\n") << content;
    EXPECT_EQ(content.substr(first + 19), lineTail("back")) << content;
    EXPECT_FALSE(exists(folder + "/vt_1.log")); // nothing of ours was there to shift
}

// A file size limit stands in for a full file system: the write that crosses
// it is cut short, later ones fail outright.
TEST_F(fileLoggerTest, linesThatCannotBeWrittenAreCountedAndNoneIsTorn) {
    fileLogger_element f(utf8("vt_coder"), utf8(path()), day, 5);
    logText(f, "first");
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Crossing the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with an error that the element can handle.
    void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again later. Ten bytes do not
    // even hold the 19 of a date, so the next line is certain to be cut.
    small.rlim_cur = static_cast<rlim_t>(st.st_size) + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(logText(f, "a line longer than the ten bytes left"), std::runtime_error);
    EXPECT_THROW(logText(f, "next"), std::runtime_error);
    // Up to ten bytes of the long line could still be written, so an unchanged size shows that the
    // element took the partial line back.
    EXPECT_EQ(readFile(path()).size(), static_cast<std::size_t>(st.st_size));  // nothing of them stays
    // The limit covers any file the process writes, so it is lifted as soon as the failing part is
    // over.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ::signal(SIGXFSZ, previous);

    logText(f, "space again");
    logText(f, "and on");
    const std::string content = readFile(path());
    const std::size_t lost = content.find("\tW\tmsg:<***>\t2 log lines lost\n");
    ASSERT_NE(lost, std::string::npos) << content;
    EXPECT_EQ(content.find("log lines lost"), content.rfind("log lines lost"));  // said once
    EXPECT_LT(content.find(lineTail("first")), lost);
    EXPECT_GT(content.find(lineTail("space again")), lost);
    EXPECT_EQ(content.find("longer"), std::string::npos);
    // Every line is whole: date, tab, type.
    std::size_t lines = 0;
    for (std::size_t at = 0; at < content.size(); at = content.find('\n', at) + 1, ++lines)
        EXPECT_EQ(content.compare(at + 19, 1, "\t"), 0) << content.substr(at);
    // "first", the report of lost lines, "space again" and "and on".
    EXPECT_EQ(lines, 4u);
}

TEST_F(fileLoggerTest, writeFailureReachesEveryElementAsAnError) {
    Tthread<WEX_logger::logger> lg;
    auto* file = new fileLogger_element(utf8("vt_coder"), utf8(path()), day, 5);
    auto* memory = new memoryElement();
    lg.addElement(file);
    lg.addElement(memory);
    // The folder must be empty for rmdir, and it must be gone so that the reopen cannot create the
    // file anew.
    ASSERT_EQ(std::system(("rm -rf '" + m_dir.path() + "'/*").c_str()), 0);
    ASSERT_EQ(::rmdir(m_dir.path().c_str()), 0);
    lg.log(loggerRotateMessage()); // closes the file and cannot reopen it
    lg.log(logMsgInfo(utf8("line")));
    lg.log(loggerStopMessage());
    // Started only after the queue is filled, so the thread meets the rotation, the line and the
    // stop in a fixed order.
    lg.start();
    EXPECT_EQ(lg.join(), 0);
    ASSERT_EQ(::mkdir(m_dir.path().c_str(), 0700), 0); // for the fixture's clean-up
    const auto got = memory->messages();
    // The rotate and stop messages steer the logger and do not show up here, which leaves the
    // error and the line itself.
    ASSERT_EQ(got.size(), 2u);
    // The file element comes first in the list and fails on the line, so its error reaches the
    // memory element before the line does.
    EXPECT_EQ(got[0].type, 'E');
    EXPECT_EQ(got[0].text,
              "virtual void WEX_logger::fileLogger_element::log(const WEX_logger::message&) "
              "Error writing to log file " +
                  path());
    EXPECT_EQ(got[1].text, "line");
}

} // namespace
