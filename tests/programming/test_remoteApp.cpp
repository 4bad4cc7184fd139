// Command entries run through the shell: output, failures, the time limit
// with the kill of everything the command started, and the stop flag.

#include "playlistTestSupport.h"

#include "programming/remoteApp.h"
#include "support/fileUtils.h"
#include "support/socketOps.h"
#include "support/thread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

using namespace pltest;
using uniString::utf8;

namespace {

// Each test hands a shell command to runRemoteApp and checks one of three results: the text it
// returns, the exception it throws, or the lines that m_log captured. Commands meant to be killed
// write a process id into a file in the test's temporary folder, and processGone then follows that
// id through /proc once the call is back. The stop flag is shared by the whole process, so the
// test that sets it also clears it.
class remoteApp : public tempDir {
protected:
    void SetUp() override {
        tempDir::SetUp();
        options("");
    }
    testLog::capture m_log;
};

// Gone, or a zombie that nobody reaps (the test may run as process 1's child).
bool processEnded(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold spaces or a ')', so the last ')' is the one that
    // ends it. In "12 (sleep) Z 1" it is at index 9 and the state letter at 11.
    const auto close = line.rfind(')');
    // An empty or cut line counts as still running, so processGone just looks again.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A killed process that is not our child ends a little after the kill.
bool processGone(long pid) {
    // The number of looks is bounded, so a process that survives fails the test instead of hanging
    // it.
    for (int i = 0; i < 200; ++i) {
        if (processEnded(pid)) return true;
        selectSleep(0, 50000);
    }
    return false;
}

// One of output and error is set and the other is null; error decides which way the test goes.
struct commandCase {
    const char* command;
    const char* output;  // expected output, when error is null
    const char* error;   // expected exception text
};

// A failing command gives only the exception: "partial" was printed before exit 1, yet it appears
// in the error solely as part of the command text. The last row ends the shell by a signal, so
// there is no exit status to report and the WIFEXITED() text is expected.
static const commandCase kCommands[] = {
    {"printf 'one\\ntwo\\n'", "one\ntwo\n", nullptr},
    {"printf 'no line end'", "no line end", nullptr},
    {"true", "", nullptr},
    {"echo to-stderr >&2; echo out", "out\n", nullptr},
    {"exit 3", nullptr, "runRemoteApp WEXITSTATUS() == 3 [exit 3]"},
    {"echo partial; exit 1", nullptr, "runRemoteApp WEXITSTATUS() == 1 [echo partial; exit 1]"},
    {"kill -9 $$", nullptr, "runRemoteApp WIFEXITED() indicated a failure [kill -9 $$]"},
};

TEST_F(remoteApp, returnsStandardOutputOrThrowsTheFailure) {
    for (const auto& k : kCommands) {
        SCOPED_TRACE(k.command);
        if (k.error) {
            try {
                runRemoteApp(utf8(k.command));
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                // One side is made a std::string so that the texts are compared, not two pointers.
                EXPECT_EQ(std::string(e.what()), k.error);
            }
        } else {
            EXPECT_EQ(runRemoteApp(utf8(k.command)).toStdString(), k.output);
        }
    }
}

TEST_F(remoteApp, outputWithANulByteIsKeptWhole) {
    // The shell's printf turns \000 into a NUL byte. The expected string needs its length of 3,
    // since without it the literal would end after "a".
    EXPECT_EQ(runRemoteApp(utf8("printf 'a\\000b'")).toStdString(), std::string("a\0b", 3));
}

TEST_F(remoteApp, outputIsKeptUpTo1MiBAndACommandWritingMoreIsStopped) {
    struct outputCase {
        std::string command;
        std::size_t bytes; // of output, each a "y" or a line feed
        bool stopped;
    };
    const std::string pidFile = path("pid");
    // The first two rows sit exactly at the limit and one byte below it, and neither may be
    // reported as stopped. In the last row exec replaces the shell with yes under the same process
    // id, so the id in the file is that of the endless writer.
    const outputCase cases[] = {
        {"yes | head -c 1048576", 1u << 20, false},
        {"yes | head -c 1048575; exit 0", (1u << 20) - 1, false},
        {"yes | head -c 3000000", 1u << 20, true},
        // Never ends by itself, nor stops writing.
        {"echo $$ > " + pidFile + "; exec yes", 1u << 20, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.command);
        m_log.clear();
        const std::string out = runRemoteApp(utf8(k.command)).toStdString();
        ASSERT_EQ(out.size(), k.bytes);
        EXPECT_EQ(out.substr(0, 4), "y\ny\n");
        EXPECT_EQ(out.find_first_not_of("y\n"), std::string::npos);
        const std::string warning = "W [PLAYLISTMGR] Command wrote more than 1048576 bytes and was stopped; its first "
                                    "1048576 bytes are used [" + k.command + "]";
        // Checked both ways: the warning must be there for a stopped command and absent for the
        // others.
        EXPECT_EQ(m_log.contains(warning), k.stopped);
        // Shows that the size limit ended the command and not the time limit.
        EXPECT_EQ(m_log.countStartingWith("W [PLAYLISTMGR] Command ran longer"), 0u);
    }
    EXPECT_TRUE(processGone(std::stol(read(pidFile))));
}

TEST_F(remoteApp, theCommandInheritsNoSocketOrFileOfTheProgram) {
    const int listener = socketOps::createTCPSocket();
    ASSERT_GE(listener, 0);
    ASSERT_EQ(socketOps::bind(listener, 0, "127.0.0.1"), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const std::string name = write("list.lst", "x\n");
    FILE* file = openFile(utf8(name), "rb");
    ASSERT_NE(file, nullptr);
    const openedFile regular = openRegularFile(utf8(name), 100);
    ASSERT_NE(regular.file, nullptr);
    std::string numbers;
    // Builds the word list of the shell loop, such as " 5 6 7", from a listening socket and the
    // two ways of opening a file.
    for (const int fd : {listener, ::fileno(file), ::fileno(regular.file.get())}) numbers += " " + std::to_string(fd);
    // The shell's own view of its descriptors: each one it still has is named.
    const std::string command = "for n in" + numbers + "; do [ -e /proc/$$/fd/$n ] && echo $n; done; true";
    // The closing "true" in the command matters: without it the last failed test of a descriptor
    // would become the exit status, and runRemoteApp would throw instead of returning the empty
    // text.
    EXPECT_EQ(runRemoteApp(utf8(command)).toStdString(), "");
    std::fclose(file);
    ::close(listener);
}

TEST_F(remoteApp, aCommandPastItsLimitIsKilledAndItsOutputSoFarUsed) {
    const std::string pidFile = path("pid");
    const std::string command = "echo early; echo $$ > " + pidFile + "; exec sleep 60";
    // Running past the limit is no exception, unlike a command that dies by its own signal: the
    // text printed before the kill is returned and only the log tells of the stop.
    EXPECT_EQ(runRemoteApp(utf8(command), 1).toStdString(), "early\n");
    EXPECT_TRUE(m_log.contains("W [PLAYLISTMGR] Command ran longer than 1 seconds and was stopped [" + command + "]"));
    const long pid = std::stol(read(pidFile));
    EXPECT_TRUE(processGone(pid));
}

TEST_F(remoteApp, theKillReachesWhatTheCommandStarted) {
    // The background sleep keeps the pipe open after the shell is gone.
    const std::string pidFile = path("pid");
    // $! is the id of the background sleep. The shell itself ends at once, so a kill aimed at the
    // shell alone would miss the process that this test looks for.
    const std::string command = "sleep 60 & echo $! > " + pidFile + "; echo started";
    EXPECT_EQ(runRemoteApp(utf8(command), 1).toStdString(), "started\n");
    EXPECT_EQ(m_log.countStartingWith("W [PLAYLISTMGR] Command ran longer than 1 seconds"), 1u);
    EXPECT_TRUE(processGone(std::stol(read(pidFile))));
}

TEST_F(remoteApp, aCommandThatClosesItsOutputAndRunsOnIsStoppedToo) {
    // Closing standard output gives the reader its end of file while the shell still runs, so the
    // limit must also cover the wait for the exit.
    const std::string command = "echo said; exec >&-; sleep 60";
    EXPECT_EQ(runRemoteApp(utf8(command), 1).toStdString(), "said\n");
    EXPECT_EQ(m_log.countStartingWith("W [PLAYLISTMGR] Command ran longer than 1 seconds"), 1u);
}

TEST_F(remoteApp, theStopFlagEndsAWaitingCommand) {
    // The flag is set from a second thread because runRemoteApp holds this one until the command
    // ends.
    std::thread stopper([] {
        selectSleep(0, 200000);
        setStopFlag(true);
    });
    try {
        runRemoteApp(utf8("sleep 60"));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "runRemoteApp stopped while the command ran [sleep 60]");
    }
    // Joined before the flag is cleared; in the other order the thread could set it again
    // afterwards and leave it on for later tests.
    stopper.join();
    setStopFlag(false);
}

// Our threads block the process signals; the command must not inherit that.
TEST_F(remoteApp, theCommandRunsWithNoSignalBlocked) {
    std::string out;
    // The signal mask belongs to a thread, so blocking in a short-lived one leaves the test's main
    // thread as it was.
    std::thread t([&] {
        blockSignals();
        out = runRemoteApp(utf8("grep SigBlk /proc/self/status")).toStdString();
    });
    t.join();
    EXPECT_EQ(out, "SigBlk:\t0000000000000000\n");
}

TEST_F(remoteApp, debugLinesWithPlaylistdebug) {
    options("playlistdebug=1\n");
    runRemoteApp(utf8("echo hi"));
    // The whole list is compared, so an extra line fails too. The line feed after "hi" is the
    // command's own output, logged as it came.
    EXPECT_EQ(m_log.lines(), (std::vector<std::string>{"D [PLAYLISTMGR] Attempting to run [echo hi]",
                                                       "D [PLAYLISTMGR] Return string is hi\n"}));
}

} // namespace
