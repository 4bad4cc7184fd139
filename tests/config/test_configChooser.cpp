// The console chooser of "./*.conf" through standard input.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/logCapture.h"
#include "config/config.h"
#include "configTestFiles.h"
#include "support/daemonMode.h"
#include "support/fileUtils.h"
#include "support/sync.h"

namespace {

const char* const kHeader[] = {
    "",
    "[CONFIG] Choose one of the detected config file(s) to load or",
    "[CONFIG] enter `x' to close this instance of the Soundmill:",
    "[CONFIG] Note: Press `Enter' after choosing the config file.",
};
const char* const kInvalid =
    "[CONFIG] You have entered an invalid option. Please enter a number matching the config file required.";

class configChooser : public configFiles {
protected:
    // The base set-up runs first because m_dir is used right after it. The old working directory
    // is kept so that TearDown can go back to it.
    void SetUp() override {
        configFiles::SetUp();
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        m_previous = cwd;
        ASSERT_EQ(chdir(m_dir.c_str()), 0);
    }
    // The daemon flag and the working directory belong to the whole process, so both are put back
    // here, even after a test that stopped at a failed ASSERT. The directory is left before the
    // base class tears down.
    void TearDown() override {
        g_daemonMode = false;
        EXPECT_EQ(chdir(m_previous.c_str()), 0);
        configFiles::TearDown();
    }
    // The dialogue's lines for the files as the directory lists them.
    testLog::logLines offer(const std::vector<std::string>& files) {
        testLog::logLines out;
        for (const char* h : kHeader)
            out.emplace_back('I', h);
        if (files.size() > 10)
            out.emplace_back('I', "[CONFIG]       Only the first 10 config files detected will be shown.");
        out.emplace_back('I', "");
        // Names are shown without their leading "./", so "./a.conf" appears as "a.conf". With 12
        // files the numbers stop at 9, which keeps each choice a single digit.
        for (std::size_t i = 0; i < files.size() && i < 10; ++i)
            out.emplace_back('I', "[CONFIG]  [" + std::to_string(i) + "]  :  " + files[i].substr(2));
        out.emplace_back('I', "");
        return out;
    }

    std::string m_previous;
};

// Only the first character of a word counts: "xyz" aborts just as "x" does, while a capital "X" is
// invalid. With two files, 7 is out of range. Blank input ends without a choice and without a
// message, and "5 9" is two words, hence two complaints before the input runs out.
TEST_F(configChooser, choosesByTheFirstDigit) {
    write("a.conf", "streamtitle=A\n");
    write("b.conf", "streamtitle=B\n");
    write("c.txt", "streamtitle=C\n");
    const std::vector<std::string> files = listFiles("./*.conf");
    ASSERT_EQ(files.size(), 2u);
    static const struct {
        const char* input;
        int chosen; // -1: none
        const char* extra; // lines after the offer: I invalid, E abort
    } cases[] = {
        {"1\n", 1, ""},
        {"0\n", 0, ""},
        {"X\n7\nzz\n1\n", 1, "III"},
        {"x\n", -1, "E"},
        {"xyz\n", -1, "E"},
        {"", -1, ""},
        {"  \n\n", -1, ""},
        {"5 9", -1, "II"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.input);
        config c;
        std::istringstream in(k.input);
        testLog::capture log;
        const bool loaded = c.chooseConfigFile(in);
        testLog::logLines expected = offer(files);
        // Each letter of extra stands for one log line and is also its level, so "III" expects
        // three invalid-option lines at level I.
        for (const char* e = k.extra; *e; ++e)
            expected.emplace_back(*e, *e == 'E' ? "[CONFIG] Aborting at user request." : kInvalid);
        EXPECT_EQ(log.take(), expected);
        EXPECT_EQ(loaded, k.chosen >= 0);
        if (k.chosen >= 0) {
            EXPECT_EQ(c.mainConfigFile(), files[k.chosen]);
            EXPECT_EQ(c.streamtitle(), files[k.chosen] == "./a.conf" ? "A" : "B");
        } else {
            EXPECT_EQ(c.mainConfigFile(), "");
        }
    }
}

TEST_F(configChooser, showsTenOfMoreFiles) {
    for (int i = 0; i < 12; ++i)
        write("f" + std::to_string(i) + ".conf", "nextlookahead=" + std::to_string(i) + "\n");
    const std::vector<std::string> files = listFiles("./*.conf");
    ASSERT_EQ(files.size(), 12u);
    config c;
    // The answer "12" picks index 1, because its first digit decides and the second is ignored.
    std::istringstream in("12\n");
    testLog::capture log;
    ASSERT_TRUE(c.chooseConfigFile(in));
    EXPECT_EQ(log.take(), offer(files));
    EXPECT_EQ(c.mainConfigFile(), files[1]);
}

TEST_F(configChooser, nothingToOfferOrNobodyToAsk) {
    {
        config c;
        std::istringstream in("0\n");
        testLog::capture log;
        EXPECT_FALSE(c.chooseConfigFile(in));
        EXPECT_EQ(log.take(),
                  (testLog::logLines{{'E', "[CONFIG] Aborting as no config files (*.conf) could be found."}}));
    }
    write("a.conf", "");
    // The answer "0" would fit a.conf, so the refusal and the empty log come from daemon mode
    // alone.
    g_daemonMode = true;
    config c;
    std::istringstream in("0\n");
    testLog::capture log;
    EXPECT_FALSE(c.chooseConfigFile(in));
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(c.mainConfigFile(), "");
}

// Standard input (descriptor 0) as a pipe that holds the answer.
TEST_F(configChooser, readsStandardInput) {
    write("only.conf", "genre=Only\n");
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The write end stays open during the call, so the chooser must return on the finished word
    // "0" without waiting for the end of input.
    ASSERT_EQ(::write(p[1], "0\n", 2), 2);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(p[0], STDIN_FILENO), STDIN_FILENO);
    config c;
    const bool loaded = c.chooseConfigFile();
    ::dup2(saved, STDIN_FILENO);
    for (int fd : {saved, p[0], p[1]}) ::close(fd);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(c.genre(), "Only");
    EXPECT_EQ(c.mainConfigFile(), "./only.conf");
}

// The wait for an answer ends when the quit event is set (a quit signal),
// before any input or after part of it; words split across reads still count.
TEST_F(configChooser, quitEndsTheWaitForInput) {
    write("a.conf", "genre=A\n");
    write("b.conf", "genre=B\n");
    const std::vector<std::string> files = listFiles("./*.conf");
    static const struct {
        const char* before; // written before the wait
        bool quit;          // then the quit event, else the rest
        const char* rest;
        int chosen;         // -1: none
    } cases[] = {
        {"", true, "", -1},
        {"7\n", true, "", -1},
        {"", false, "1\n", 1},
        {"  ", false, "0", 0}, // the word ends with the input
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.before) + "|" + k.rest);
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        event quit(true);
        ASSERT_EQ(::write(p[1], k.before, std::strlen(k.before)), static_cast<ssize_t>(std::strlen(k.before)));
        config c;
        testLog::capture log;
        // Starts as true so that a false result must come from the chooser. The thread writes it
        // and the test reads it after join().
        bool loaded = true;
        std::thread chooser([&] { loaded = c.chooseConfigFile(p[0], quit); });
        // In the quit cases the write end stays open, so the pipe never reports its end and the
        // event is what ends the wait. In the others, closing it ends the input, which completes
        // the word "0" that has no newline.
        if (k.quit) {
            quit.set();
        } else {
            ASSERT_EQ(::write(p[1], k.rest, std::strlen(k.rest)), static_cast<ssize_t>(std::strlen(k.rest)));
            ::close(p[1]);
            // Marks the write end as closed, so that it is not closed again after the join.
            p[1] = -1;
        }
        chooser.join();
        if (p[1] != -1) ::close(p[1]);
        ::close(p[0]);
        EXPECT_EQ(loaded, k.chosen >= 0);
        if (k.chosen >= 0) {
            EXPECT_EQ(c.genre(), files[static_cast<std::size_t>(k.chosen)] == "./a.conf" ? "A" : "B");
        }
        EXPECT_EQ(log.count("[CONFIG] Aborting at user request."), k.quit ? 1u : 0u);
    }
}

TEST_F(configChooser, afterAFailedCommandLineLoad) {
    write("chosen.conf", "genre=Chosen\n");
    config c;
    // The result is empty because the one word was taken as the file name, although the load
    // failed. The choice below replaces that name, but the queued message stays.
    EXPECT_TRUE(c.loadFromCommandLine({"missing.conf"}).empty());
    std::istringstream in("0\n");
    ASSERT_TRUE(c.chooseConfigFile(in));
    EXPECT_EQ(c.mainConfigFile(), "./chosen.conf");
    EXPECT_EQ(c.genre(), "Chosen");
    EXPECT_EQ(c.deferredMessages(),
              std::vector<std::string>{"[CONFIG] Could not find `missing.conf' - will now prompt for a config file to load"});
}

} // namespace
