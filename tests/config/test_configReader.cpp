// The file reader: statements, comments, instance suffixes, includes, the
// inherited server configuration, the log switch and the queued warnings.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "config/config.h"
#include "configTestFiles.h"
#include "support/daemonMode.h"

namespace {

// Writes small config files, loads them into fresh config objects and checks the stored values
// together with the warnings queued during the load. Values are read through the typed getters or,
// where a test covers any option, through the member pointers in optionMap(). Warnings are
// compared as one string joined with "|", so their number and order count as well as their text.
// Inherited server files are checked mostly through getEndpoints(), which shows the streams as the
// endpoints they become. Tests that change process-wide globals set them back themselves.
std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
        out += (out.empty() ? "" : "|") + l;
    return out;
}

// The option table holds pointers to members, so they are called on the config passed in. An
// unknown key makes at() throw, which fails the test instead of comparing an empty text.
std::string textOf(config& c, const std::string& key, std::size_t instance) {
    const optionEntry& e = c.optionMap().at(key);
    return (c.*e.getText)(instance);
}

// Returns the instances that were really set, as opposed to instanceCount, which also counts the
// slots filled with defaults below them.
std::vector<std::size_t> presentOf(config& c, const std::string& key) {
    const optionEntry& e = c.optionMap().at(key);
    return (c.*e.presentInstances)();
}

class configReader : public configFiles {};

struct statementCase {
    // A std::string and not a char pointer, since one case holds a zero byte in the middle of its
    // text.
    std::string file;
    const char* key; // null: nothing may be stored
    std::size_t instance;
    const char* value;
    const char* warnings;
};

// Some literals are split on purpose: in "\xBF" followed by "adminport" the "a" would join the hex
// escape, and in "\0" followed by "34" the digits would make an octal one. The zero-byte case
// passes its length, 20, because the text would otherwise end at 12. A byte order mark is dropped
// before a statement on any line, but before a comment it makes the line invalid. An instance
// suffix on a single-valued option is ignored, so nextlookahead_7 sets nextlookahead, while
// endpointname without a suffix means instance 1.
static const statementCase kStatements[] = {
    {"[stream]\n; note\n# note\n\n   \t\n", nullptr, 0, "", ""},
    {"  Bitrate_2 = 128000  \n", "bitrate", 2, "128000",
     "[CONFIG] Endpoint 2 (endpoint2) is skipped: it has no `password' and `outprotocol'"},
    {"\xEF\xBB\xBF"
     "adminport=8080\nadminpassword=own\n",
     "adminport", 0, "8080", ""},
    {"log=1\n\xEF\xBB\xBF"
     "nextlookahead=8081\n",
     "nextlookahead", 0, "8081", ""},
    {"\xEF\xBB\xBF; comment\n", nullptr, 0, "", "[CONFIG] Invalid statement on line 1"},
    {"djlogin_0=x\n", nullptr, 0, "", "[CONFIG] Deprecated statement found on line 1 -> djlogin_0 (use djlogin_1 and higher."},
    {"djlogin_0 = x\n", nullptr, 0, "",
     "[CONFIG] Deprecated statement found on line 1 -> djlogin_0  (use djlogin_1 and higher."},
    {"bitrate_abc=1\n", nullptr, 0, "", "[CONFIG] Deprecated statement found on line 1 -> bitrate_abc (use bitrate_1 and higher."},
    {"bitrate_-3=1\n", nullptr, 0, "", "[CONFIG] Deprecated statement found on line 1 -> bitrate_-3 (use bitrate_1 and higher."},
    {"log=1\nlog=1\nnosuchoption=1\n", "log", 0, "1", "[CONFIG] Invalid item on line 3"},
    {"plain words\n", nullptr, 0, "", "[CONFIG] Invalid statement on line 1"},
    {"=x\n", nullptr, 0, "", "[CONFIG] Invalid item on line 1"},
    {"logfile=C:\\logs\\a.log\n", "logfile", 0, "C:/logs/a.log", ""},
    {"streamtitle=a\\b\n", "streamtitle", 0, "a\\b", ""},
    {"playlistfilepath_2=D:\\lists\\a.lst\n", "playlistfilepath", 2, "D:/lists/a.lst",
     "[CONFIG] Named playlist 2 is skipped: it has no playlistfilename"},
    {"endpointname=a=b\n", "endpointname", 1, "a=b", "[CONFIG] Endpoint 1 (a=b) is skipped: it has no `password' and `outprotocol'"},
    {"bitrate_2x=5\n", "bitrate", 2, "5", "[CONFIG] Endpoint 2 (endpoint2) is skipped: it has no `password' and `outprotocol'"},
    {"bitrate__2=7\n", "bitrate", 2, "7", "[CONFIG] Endpoint 2 (endpoint2) is skipped: it has no `password' and `outprotocol'"},
    {"nextlookahead=1\r\n", "nextlookahead", 0, "1", ""},
    {"nextlookahead\r5\n", "nextlookahead", 0, "5", ""},
    {"nextlookahead_7=9000\n", "nextlookahead", 0, "9000", ""},
    {"streamtitle=First\nstreamtitle=Second\n", "streamtitle", 0, "Second", ""},
    {"streamtitle=  Mixed Case  \n", "streamtitle", 0, "Mixed Case", ""},
    {std::string("nextlookahead=12\0"
                 "34\n",
                 20),
     "nextlookahead", 0, "12", ""},
    // Bad names must neither crash nor grow a value list without bound.
    {"_1=5\n", nullptr, 0, "", "[CONFIG] Invalid item on line 1"},
    {"_=5\n", nullptr, 0, "", "[CONFIG] Invalid item on line 1"},
    {"__=5\n", nullptr, 0, "", "[CONFIG] Invalid item on line 1"},
    {"bitrate_=5\n", nullptr, 0, "", "[CONFIG] Deprecated statement found on line 1 -> bitrate_ (use bitrate_1 and higher."},
    {"bitrate_1024=5\n", "bitrate", 1024, "5", "[CONFIG] Endpoint 1024 (endpoint1024) is skipped: it has no `password' and `outprotocol'"},
    {"bitrate_1025=5\n", nullptr, 0, "",
     "[CONFIG] Instance number out of range on line 1 -> bitrate_1025 (use bitrate_1 to bitrate_1024)"},
    {"bitrate_4294967297=5\n", nullptr, 0, "",
     "[CONFIG] Instance number out of range on line 1 -> bitrate_4294967297 (use bitrate_1 to bitrate_1024)"},
    // Names, titles and logins must read back as they are shown and written;
    // paths and secrets are kept as bytes.
    {"djlogin_1=dj\x01x\n", nullptr, 0, "",
     "[CONFIG] Value refused on line 1 -> djlogin_1: the value holds a control character (0x01) at byte 2"},
    {"streamtitle=Caf\xE9\n", nullptr, 0, "",
     "[CONFIG] Value refused on line 1 -> streamtitle: the value is not valid UTF-8 at byte 3"},
    {"genre=a\tb\n", nullptr, 0, "",
     "[CONFIG] Value refused on line 1 -> genre: the value holds a control character (0x09) at byte 1"},
    {"streamtitle=Caf\xC3\xA9\n", "streamtitle", 0, "Caf\xC3\xA9", ""},
    {"djpassword_1=p\xE9\n", "djpassword", 1, "p\xE9", ""},
    {"logfile=/tmp/caf\xE9.log\n", "logfile", 0, "/tmp/caf\xE9.log", ""},
    // A number that is none, or does not fit, keeps the default.
    {"djport=abc\n", nullptr, 0, "", "[CONFIG] Value refused on line 1 -> djport: the value is not a whole number"},
    {"bitrate_2=128k\n", nullptr, 0, "",
     "[CONFIG] Value refused on line 1 -> bitrate_2: the value is not a whole number"},
    {"nextlookahead=99999999999\n", nullptr, 0, "",
     "[CONFIG] Value refused on line 1 -> nextlookahead: the value is out of range (-2147483648 to 2147483647)"},
    {"adminport=70000\n", nullptr, 0, "",
     "[CONFIG] Value refused on line 1 -> adminport: the value is out of range (0 to 65535)"},
    {"xfadethreshold=loud\n", nullptr, 0, "",
     "[CONFIG] Value refused on line 1 -> xfadethreshold: the value is not a number"},
    // A flag is a number: a word reads as 0, never as the default.
    {"logfile=/tmp/a.log\nlog=true\n", "log", 0, "0",
     "[CONFIG] Flag value on line 2 -> log=true is not a number and reads as 0 (off); write 0 for off or 1 for on"},
    {"screenlog=no\n", "screenlog", 0, "0",
     "[CONFIG] Flag value on line 1 -> screenlog=no is not a number and reads as 0 (off); write 0 for off or 1 for "
     "on"},
    {"shuffle=off\n", "shuffle", 0, "0",
     "[CONFIG] Flag value on line 1 -> shuffle=off is not a number and reads as 0 (off); write 0 for off or 1 for "
     "on"},
    {"djport=0\nnextlookahead=\nlog=2\n", "nextlookahead", 0, "0", ""},
    {"xfadethreshold=-2.5\n", "xfadethreshold", 0, "-2.5", ""},
    {"bitrate_99999999999999999999999=5\n", nullptr, 0, "",
     "[CONFIG] Instance number out of range on line 1 -> bitrate_99999999999999999999999 (use bitrate_1 to "
     "bitrate_1024)"},
};

TEST_F(configReader, statementsAndTheirWarnings) {
    int i = 0;
    for (const auto& k : kStatements) {
        SCOPED_TRACE("case " + std::to_string(i++) + ": " + k.file);
        config c;
        // Each case gets a new config, and the load succeeds even when the statement is refused: a
        // bad line costs a warning, not the file.
        ASSERT_TRUE(c.load(write("a.conf", k.file)));
        EXPECT_EQ(joined(c.deferredMessages()), k.warnings);
        if (k.key) {
            EXPECT_EQ(textOf(c, k.key, k.instance), k.value);
            continue;
        }
        // With no key given, the whole table is searched for stray effects. A multi-instance
        // option must have no slots at all, since even a default-filled slot would show that the
        // refused statement had grown the list. A single-valued option must still read as its
        // default.
        for (const auto& option : c.optionMap()) {
            const optionEntry& e = option.second;
            if ((c.*e.isMultiInstance)())
                EXPECT_EQ((c.*e.instanceCount)(), 0u) << option.first;
            else
                EXPECT_EQ((c.*e.getText)(0), (c.*e.defaultText)()) << option.first;
        }
    }
}

TEST_F(configReader, perInstanceStatementLeavesLowerSlotsAtTheirDefaults) {
    config c;
    ASSERT_TRUE(c.load(write("a.conf", "bitrate_3=128000\n")));
    EXPECT_EQ(c.bitrate(1), 96000);
    EXPECT_EQ(c.bitrate(2), 96000);
    EXPECT_EQ(c.bitrate(3), 128000);
    // The list is indexed by instance number, so bitrate_3 needs slots 0 to 3, which makes four.
    // Slots 1 and 2 hold the default 96000 and are not reported as present.
    EXPECT_EQ((c.*c.optionMap().at("bitrate").instanceCount)(), 4u);
    EXPECT_EQ(presentOf(c, "bitrate"), std::vector<std::size_t>{3});
    // Reading an instance that was not set gives the default and does not create it, so a value
    // alone does not tell whether the user gave one.
    EXPECT_EQ(c.password(3), "plovex");
    EXPECT_FALSE(c.passwordInstanceExists(3));
}

TEST_F(configReader, linesUpTo64KiBAreReadWholeAndLongerOnesSkipped) {
    const std::string title(5000, 'a');
    // The name and "=" take 6 bytes, so 65530 value bytes make exactly 65536. In the next line
    // "streamtitle=" takes 12, and 65525 more give 65537. The line ending is not counted.
    const std::string fullGenre = std::string(65536 - 6, 'g'); // "genre=" and the value: 64 KiB
    const std::string tooLong = "streamtitle=" + std::string(65536 - 11, 'b'); // one byte more than 64 KiB
    config c;
    const std::string file = write("a.conf", "streamtitle=" + title + "\ngenre=" + fullGenre + "\n" + tooLong +
                                                 "\r\nnextlookahead=3\n");
    ASSERT_TRUE(c.load(file));
    // The skipped line also set streamtitle, so finding the first title shows that no part of the
    // long line was stored. Reading resumes at the line after it.
    EXPECT_EQ(c.streamtitle(), title);
    EXPECT_EQ(c.genre(), fullGenre);
    EXPECT_EQ(c.nextlookahead(), 3);
    EXPECT_EQ(joined(c.deferredMessages()),
              "[CONFIG] Line 3 of `" + file + "' is longer than 65536 bytes and was skipped");
}

TEST_F(configReader, onlyRegularFilesWithinTheSizeLimitAreRead) {
    // Devices and FIFOs never end or never open (every block of /dev/zero
    // read as an empty line); each is refused with a warning naming it.
    const std::string folder = path("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = write("big.conf", "genre=big\n");
    // Growing the file with truncate makes it one byte too large without writing 16 MiB. Its first
    // line is a valid genre statement, so a partial read would show up in the genre checks below.
    ASSERT_EQ(truncate(big.c_str(), (16 << 20) + 1), 0);
    // Exactly 16 MiB: the statement, then comment lines.
    std::string limitText = "genre=limit\n";
    const std::string comment = std::string(1023, '#') + "\n";
    while (limitText.size() + comment.size() <= (16u << 20)) limitText += comment;
    // The loop stops with 1012 bytes left: 12 for the genre line plus 16383 blocks of 1024 make
    // 16776204. This last comment line fills them with 1011 "#" and a newline, which gives exactly
    // 16777216.
    limitText += std::string((16u << 20) - limitText.size() - 1, '#') + "\n";
    const std::string limit = write("limit.conf", limitText);

    struct fileCase {
        std::string target;
        const char* why; // null: read
    };
    const fileCase cases[] = {
        {"/dev/zero", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {fifo, "not a regular file"},
        {folder, "Is a directory"},
        {big, "larger than 16777216 bytes"},
        {limit, nullptr},
    };
    // Each target is tried in three roles: as an include, as the inherited server file and as the
    // main file. The warning is the same in each, but only the main file makes load() fail. In the
    // other roles the statement that follows is still read.
    for (const fileCase& k : cases) {
        SCOPED_TRACE(k.target);
        const std::string refused = k.why ? "[CONFIG] Could not read `" + k.target + "': " + k.why : "";
        {
            config c;
            ASSERT_TRUE(c.load(write("main.conf", "include=" + k.target + "\nnextlookahead=4\n")));
            EXPECT_EQ(joined(c.deferredMessages()), refused);
            EXPECT_EQ(c.nextlookahead(), 4);
            EXPECT_EQ(c.genre(), k.why ? "N/A" : "limit");
        }
        {
            config c;
            ASSERT_TRUE(c.load(write("main.conf", "inheritconfig=" + k.target + "\nnextlookahead=4\n")));
            EXPECT_EQ(joined(c.deferredMessages()), refused);
            std::vector<endpointConfig> eps;
            c.getEndpoints(eps);
            // The readable file has no streamid, yet it yields one endpoint for the default
            // stream. A refused server file yields none.
            EXPECT_EQ(eps.size(), k.why ? 0u : 1u);
        }
        {
            config c;
            EXPECT_EQ(c.load(k.target), !k.why);
            EXPECT_EQ(joined(c.deferredMessages()), refused);
            std::string why;
            // Starts with the opposite of the expected result, so that fileReadable() must set it.
            // A file that exists but is refused does not count as missing.
            bool missing = true;
            EXPECT_EQ(config::fileReadable(k.target, why, missing), !k.why);
            EXPECT_EQ(why, k.why ? k.why : "");
            EXPECT_FALSE(missing);
            EXPECT_EQ(config::fileReadable(k.target), !k.why);
        }
    }
    std::string why;
    bool missing = false;
    EXPECT_FALSE(config::fileReadable(path("none.conf"), why, missing));
    EXPECT_TRUE(missing);
    // The path runs through a regular file as if it were a directory. That counts as missing, like
    // a plain absent name.
    EXPECT_FALSE(config::fileReadable(big + "/x.conf", why, missing));
    EXPECT_TRUE(missing);
}

TEST_F(configReader, relativeIncludesComeFromTheDirectoryTheProgramStartedIn) {
    // A daemon works from "/"; its relative includes and inherited file are
    // still those of the folder it was started in, as in the foreground.
    write("inc.conf", "genre=included\n");
    write("server.conf", "streamid_1=1\nstreamid_2=2\n");
    const std::string main = write("main.conf", "include=inc.conf\ninheritconfig=server.conf\n");
    struct startCase {
        std::string startDirectory;
        bool found;
    };
    // With the right folder both files are found. With "/" they are looked for in the root, and
    // with an empty string the names stay relative to the working directory, which this test does
    // not change to m_dir.
    const startCase cases[] = {{m_dir + "/", true}, {"", false}, {"/", false}};
    for (const startCase& k : cases) {
        SCOPED_TRACE(k.startDirectory);
        g_startDirectory = k.startDirectory;
        config c;
        ASSERT_TRUE(c.load(main));
        // Cleared before the checks, because the global would otherwise reach the configs of later
        // tests.
        g_startDirectory.clear();
        std::vector<endpointConfig> eps;
        c.getEndpoints(eps);
        EXPECT_EQ(c.genre(), k.found ? "included" : "N/A");
        EXPECT_EQ(eps.size(), k.found ? 2u : 0u);
        EXPECT_EQ(c.deferredMessages().empty(), k.found) << joined(c.deferredMessages());
        // The value stays as written, for the rewrite.
        EXPECT_EQ(c.inheritconfig(), "server.conf");
    }
}

TEST_F(configReader, includeIsReadInPlace) {
    const std::string inc = write("inc.conf", "streamtitle=inc\ngenre=inc\naim=inc\n");
    config c;
    // The include takes effect at its own position, so the later statement wins: it replaces the
    // title given before it, and its genre is replaced by the one after it. The main file's name
    // does not change to that of the include.
    ASSERT_TRUE(c.load(write("main.conf", "streamtitle=main\ninclude=" + inc + "\ngenre=main\n")));
    EXPECT_EQ(c.streamtitle(), "inc");
    EXPECT_EQ(c.genre(), "main");
    EXPECT_EQ(c.aim(), "inc");
    EXPECT_EQ(c.mainConfigFile(), path("main.conf"));
    EXPECT_TRUE(c.deferredMessages().empty());
}

TEST_F(configReader, missingIncludeIsReportedAndLoadingGoesOn) {
    config c;
    ASSERT_TRUE(c.load(write("main.conf", "include=" + path("none.conf") + "\nnextlookahead=5\n")));
    EXPECT_EQ(c.nextlookahead(), 5);
    EXPECT_EQ(joined(c.deferredMessages()), "[CONFIG] Could not find `" + path("none.conf") + "'");
}

TEST_F(configReader, includeCyclesAreRefused) {
    config c;
    write("b.conf", "include=" + path("a.conf") + "\ngenre=b\n");
    ASSERT_TRUE(c.load(write("a.conf", "include=" + path("a.conf") + "\ninclude=" + path("b.conf") + "\naim=a\n")));
    EXPECT_EQ(c.genre(), "b");
    EXPECT_EQ(c.aim(), "a");
    EXPECT_EQ(joined(c.deferredMessages()),
              "[CONFIG] Include of `" + path("a.conf") + "' on line 1 refused: the file is already being read|" +
                  "[CONFIG] Include of `" + path("a.conf") + "' on line 1 refused: the file is already being read");
}

TEST_F(configReader, includesNestAtMostSixteenFilesDeep) {
    for (int i = 0; i < 20; ++i)
        write("f" + std::to_string(i) + ".conf",
              "streamtitle=" + std::to_string(i) + "\ninclude=" + path("f" + std::to_string(i + 1) + ".conf") + "\n");
    config c;
    ASSERT_TRUE(c.load(path("f0.conf")));
    // The main file counts towards the depth, so f0 to f15 are the sixteen that are read and the
    // last title is 15. The include of f16 is refused before that file is opened, so a single
    // warning appears.
    EXPECT_EQ(c.streamtitle(), "15");
    EXPECT_EQ(joined(c.deferredMessages()), "[CONFIG] Include of `" + path("f16.conf") +
                                                "' on line 2 refused: includes nest deeper than 16 files");
}

TEST_F(configReader, endpointsGetNamesWhenTheyHaveNone) {
    config c;
    // Instance 3 is the highest with an outprotocol, so the unnamed instances up to it, 1 and 3,
    // receive names made from their numbers. The given name of instance 2 is kept.
    ASSERT_TRUE(c.load(write("a.conf", "endpointname_2=main\noutprotocol_3=1\npassword_3=x\n")));
    EXPECT_EQ(c.endpointname(1), "endpoint1");
    EXPECT_EQ(c.endpointname(2), "main");
    EXPECT_EQ(c.endpointname(3), "endpoint3");
}

TEST_F(configReader, logSwitchFollowsTheLogFile) {
    // The logfile statement decides first: NONE, /dev/null and an empty value switch the log off
    // even with log=1. The log flag counts when a usable file is named, and without a logfile
    // statement log=0 has no effect.
    static const struct {
        const char* file;
        bool log;
    } cases[] = {
        {"", true},
        {"log=0\n", true}, // no logfile statement: the default file is used
        {"logfile=NONE\n", false},
        {"logfile=/dev/null\nlog=1\n", false},
        {"logfile=\n", false},
        {"logfile=/tmp/x.log\nlog=0\n", false},
        {"logfile=/tmp/x.log\n", true},
    };
    for (const auto& k : cases) {
        config c;
        ASSERT_TRUE(c.load(write("a.conf", k.file)));
        EXPECT_EQ(c.log(), k.log) << k.file;
        // The file name is empty while the log is off, so a caller can tell from the name alone
        // that nothing is to be written.
        EXPECT_EQ(c.getLogFileName(), k.log ? c.logfile() : "") << k.file;
    }
    config c;
    ASSERT_TRUE(c.load(write("a.conf", "logfile=/tmp/y.log\nscreenlog=0\n")));
    EXPECT_EQ(c.getLogFileName(), "/tmp/y.log");
    EXPECT_FALSE(c.getScreenLogEnabled());
    // After a failed load both logs stay on, so messages about the failure still have somewhere to
    // go.
    config d;
    ASSERT_FALSE(d.load(path("missing.conf")));
    EXPECT_TRUE(d.log());
    EXPECT_TRUE(d.getScreenLogEnabled());
}

TEST_F(configReader, missingMainFileIsReported) {
    config c;
    EXPECT_FALSE(c.load(path("missing.conf")));
    // The name is kept although the load failed.
    EXPECT_EQ(c.mainConfigFile(), path("missing.conf"));
    EXPECT_EQ(joined(c.deferredMessages()),
              "[CONFIG] Could not find `" + path("missing.conf") + "' - will now prompt for a config file to load");
    EXPECT_FALSE(config::fileReadable(path("missing.conf")));
    EXPECT_TRUE(config::fileReadable(write("x.conf", "")));
}

TEST_F(configReader, inheritedServerStreamsBecomeEndpoints) {
    // The endpoint number follows the stream id and not the statement's suffix: streamid_2=7
    // becomes endpoint7, and so bitrate_7 in the main file applies to it. Stream 2 has no
    // streampassword, so its hlxauth falls back to the server's password.
    const std::string server = write("server.conf",
                                     "portbase=9000\npassword=srvpass\nstreamid_1=1\nstreampassword_1=s1pass\n"
                                     "streamid_2=7\nyp2=0\n");
    config c;
    ASSERT_TRUE(c.load(write("main.conf", "inheritconfig=" + server + "\nbitrate_7=64000\n")));
    std::vector<endpointConfig> eps;
    c.getEndpoints(eps);
    ASSERT_EQ(eps.size(), 2u);
    EXPECT_EQ(eps[0].name, "endpoint1");
    EXPECT_EQ(eps[1].name, "endpoint7");
    for (const auto& ep : eps) {
        EXPECT_EQ(ep.serverport, 9000);
        EXPECT_EQ(ep.password, "srvpass");
        EXPECT_EQ(ep.outprotocol, serverProtocol_v1);
        EXPECT_EQ(ep.serverip, "");
    }
    EXPECT_EQ(eps[0].hlxstreamid, 1);
    EXPECT_EQ(eps[1].hlxstreamid, 7);
    EXPECT_EQ(eps[0].hlxauth, "s1pass");
    EXPECT_EQ(eps[1].hlxauth, "srvpass");
    EXPECT_EQ(eps[1].bitrate, 64000); // the main file's settings for the instance stay
    // Inherited endpoints keep an empty stored name.
    EXPECT_EQ(c.endpointname(7), "");
}

TEST_F(configReader, inheritedStreamProtocolAndSourceAddress) {
    // Without yp2 a listed stream gets protocol 2.1, while "yes" reads as 0 and selects version 1.
    // The srcip value is trimmed and put in lower case, and "any" in whatever case means no
    // address.
    static const struct {
        const char* server;
        serverProtocol protocol;
        const char* serverip;
        const char* hlxauth;
    } cases[] = {
        {"yp2=1\n", serverProtocol_v1, "", ""}, // the default stream always has protocol 1
        {"streamid_1=1\n", serverProtocol_v21, "", ""},
        {"streamid_1=1\nyp2=yes\n", serverProtocol_v1, "", ""},
        {"streamid_1=1\nsrcip=  ANY  \n", serverProtocol_v21, "", ""},
        {"streamid_1=1\nsrcip= Stream.Example.ORG \n", serverProtocol_v21, "stream.example.org", ""},
        {"password=pw\nstreamid_0=1\n", serverProtocol_v21, "", "pw"}, // instance 0 counts here
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.server);
        config c;
        ASSERT_TRUE(c.load(write("main.conf", "inheritconfig=" + write("server.conf", k.server) + "\n")));
        std::vector<endpointConfig> eps;
        c.getEndpoints(eps);
        ASSERT_EQ(eps.size(), 1u);
        EXPECT_EQ(eps[0].outprotocol, k.protocol);
        EXPECT_EQ(eps[0].serverip, k.serverip);
        EXPECT_EQ(eps[0].hlxauth, k.hlxauth);
        EXPECT_EQ(eps[0].hlxstreamid, 1);
    }
}

TEST_F(configReader, inheritedCipherKeyOnlyWhenTheServerFileGivesOne) {
    config c;
    // The main file's key stands before inheritconfig in both loads. It survives a server file
    // without a key and is replaced by one that has hlxcipherkey.
    ASSERT_TRUE(c.load(write("main.conf", "djcipher=mine\ninheritconfig=" + write("s1.conf", "streamid_1=1\n") + "\n")));
    EXPECT_EQ(c.djcipher(), "mine");
    config d;
    ASSERT_TRUE(d.load(
        write("main.conf", "djcipher=mine\ninheritconfig=" + write("s2.conf", "hlxcipherkey=serverkey\n") + "\n")));
    EXPECT_EQ(d.djcipher(), "serverkey");
}

TEST_F(configReader, inheritedStreamIdsAndInstancesAreBounded) {
    const std::string server = write("server.conf", "streamid_-1=3\nstreamid_2000=4\nstreamid_1=0\n"
                                                    "streamid_2=99999\nstreamid_3=5\n");
    config c;
    ASSERT_TRUE(c.load(write("main.conf", "inheritconfig=" + server + "\n")));
    std::vector<endpointConfig> eps;
    c.getEndpoints(eps);
    ASSERT_EQ(eps.size(), 1u);
    EXPECT_EQ(eps[0].hlxstreamid, 5);
    EXPECT_EQ(joined(c.deferredMessages()),
              "[CONFIG] Instance number out of range on line 1 of `" + server + "' -> streamid_-1 (use 0 to 1024)|" +
                  "[CONFIG] Instance number out of range on line 2 of `" + server +
                  "' -> streamid_2000 (use 0 to 1024)|" + "[CONFIG] Stream id 0 of streamid_1 refused (use 1 to 1024)|" +
                  "[CONFIG] Stream id 99999 of streamid_2 refused (use 1 to 1024)");
    // Id 5 needs at most slots 0 to 5, six in all. The bound shows that the refused id 99999 did
    // not stretch the list before it was rejected.
    EXPECT_LE((c.*c.optionMap().at("password").instanceCount)(), 6u);
}

TEST_F(configReader, missingServerFileLeavesTheMainFileStanding) {
    config c;
    // The load succeeds and the statement after inheritconfig is read. No default stream is made
    // up for a server file that cannot be found, so there are no endpoints.
    EXPECT_TRUE(c.load(write("main.conf", "inheritconfig=" + path("none.conf") + "\nnextlookahead=4\n")));
    EXPECT_EQ(c.nextlookahead(), 4);
    EXPECT_EQ(joined(c.deferredMessages()), "[CONFIG] Could not find `" + path("none.conf") + "' - loading will be aborted");
    std::vector<endpointConfig> eps;
    c.getEndpoints(eps);
    EXPECT_TRUE(eps.empty());
}

TEST_F(configReader, eachLoadInheritsAfresh) {
    const std::string server = write("server.conf", "streamid_1=1\nstreamid_2=7\n");
    const std::string main = write("main.conf", "inheritconfig=" + server + "\n");
    config c;
    ASSERT_TRUE(c.load(main));
    EXPECT_TRUE(c.passwordInstanceExists(7));
    // reset() alone keeps the options read from the server file, so the second load has to drop
    // the old streams itself. Otherwise stream 7 would survive although the rewritten file no
    // longer lists it.
    c.reset();
    write("server.conf", "streamid_1=1\n");
    ASSERT_TRUE(c.load(main));
    EXPECT_TRUE(c.passwordInstanceExists(1));
    EXPECT_FALSE(c.passwordInstanceExists(7));
}

TEST_F(configReader, commandLineLoadsTheFirstWord) {
    config c;
    EXPECT_TRUE(c.loadFromCommandLine({}).empty());
    EXPECT_EQ(c.mainConfigFile(), "");
    const std::string a = write("a.conf", "adminport=7\n");
    // The first word is consumed as the config file and the remaining words are handed back in the
    // result.
    EXPECT_EQ(c.loadFromCommandLine({a, "extra"}), std::vector<std::string>{"extra"});
    EXPECT_EQ(c.adminport(), 7);
    EXPECT_EQ(c.mainConfigFile(), a);
}

TEST_F(configReader, resetRestoresDefaultsButKeepsServerOptionsAndFileName) {
    const std::string server = write("server.conf", "portbase=9100\nstreamid_1=1\n");
    config c;
    ASSERT_TRUE(c.load(write("main.conf", "adminport=7\nbitrate_2=1\nnosuch=1\ninheritconfig=" + server + "\n")));
    // Adds a pending value, so that the empty pendingValues() below is the work of reset().
    c.setOptions({{"streamtitle", "pending"}});
    c.reset();
    for (const auto& option : c.optionMap()) {
        const optionEntry& e = option.second;
        // Instance 1 is read for every option, single-valued or not. For multi-instance options
        // the default text comes from an empty list, as the count below confirms, so bitrate_2
        // leaves no slots behind.
        EXPECT_EQ((c.*e.getText)(1), (c.*e.defaultText)()) << option.first;
        if ((c.*e.isMultiInstance)()) {
            EXPECT_EQ((c.*e.instanceCount)(), 0u) << option.first;
        }
    }
    EXPECT_TRUE(c.deferredMessages().empty());
    EXPECT_TRUE(c.pendingValues().empty());
    EXPECT_EQ(c.portbase(), 9100);
    EXPECT_EQ(c.mainConfigFile(), path("main.conf"));
    // The flag is a global that outlives this config, so it is put back for the tests that follow
    // in the same process.
    g_restartNeeded = false;
}

TEST_F(configReader, builtInSecretsInUseAreWarnedAboutOnce) {
    auto w = [](const char* name) {
        return std::string("[CONFIG] The option `") + name +
               "' still has its built-in default value; set a value of your own";
    };
    // A default is reported only when the feature that uses it is on: adminpassword needs
    // adminport, djcipher needs djport2, and djpassword needs both djport and a login. Two
    // endpoints with the default password still give a single warning.
    static const struct {
        const char* file;
        const char* warned; // option names, comma-separated
    } cases[] = {
        {"", ""},
        {"adminport=8000\n", "adminpassword"},
        {"adminport=8000\nadminpassword=s3cret\n", ""},
        {"password_1=plovex\noutprotocol_1=1\npassword_2=plovex\noutprotocol_2=1\n", "password"},
        {"password_1=plovex\noutprotocol_1=3\n", ""}, // version 2 does not send it
        {"password_1=mine\noutprotocol_1=1\n", ""},
        {"djport=8001\ndjlogin_1=anna\n", "djpassword"},
        {"djport=8001\ndjlogin_1=anna\ndjpassword_1=x\n", ""},
        {"djlogin_1=anna\n", ""}, // no DJ listener
        {"djport2=8003\n", "djcipher"},
        {"djport2=8003\ndjcipher=k\n", ""},
        {"adminport=1\ndjport2=2\n", "adminpassword,djcipher"},
    };
    for (const auto& k : cases) {
        config c;
        ASSERT_TRUE(c.load(write("a.conf", k.file)));
        std::string expected;
        std::string names = k.warned;
        // Cuts the comma-separated names into one expected warning each: "adminpassword,djcipher"
        // gives two, joined with "|". For the last name find() returns npos, so substr() takes the
        // rest and the list becomes empty, which ends the loop.
        while (!names.empty()) {
            std::size_t comma = names.find(',');
            expected += (expected.empty() ? "" : "|") + w(names.substr(0, comma).c_str());
            names = comma == std::string::npos ? "" : names.substr(comma + 1);
        }
        EXPECT_EQ(joined(c.deferredMessages()), expected) << k.file;
    }
    // A server key equal to the built-in default is named as the server's.
    config c;
    ASSERT_TRUE(c.load(
        write("main.conf", "djport2=8003\ninheritconfig=" + write("s.conf", "hlxcipherkey=plovex\n") + "\n")));
    EXPECT_EQ(joined(c.deferredMessages()), w("hlxcipherkey"));
}

TEST_F(configReader, endpointsMissingPasswordOrProtocolAreNamed) {
    auto skipped = [](const char* which, const char* missing) {
        return std::string("[CONFIG] Endpoint ") + which + " is skipped: it has no " + missing;
    };
    // An outprotocol slot filled with a default is enough for an endpoint, so in the second case
    // outprotocol_2 also completes endpoint 1. Take that line away and the list would be too
    // short. A default password is not enough: in the last case instances 1 and 2 are left out,
    // without a warning because nothing was set for them.
    static const struct {
        std::string file;
        std::string warned;
        std::size_t endpoints;
    } cases[] = {
        {"password_1=a\noutprotocol_1=1\n", "", 1},
        // A higher instance's outprotocol makes the list long enough.
        {"password_1=a\npassword_2=b\noutprotocol_2=1\n", "", 2},
        {"endpointname_1=main\nserverip_1=h\noutprotocol_1=1\n", skipped("1 (main)", "`password'"), 0},
        {"endpointname_1=main\nserverip_1=h\npassword_1=a\n", skipped("1 (main)", "`outprotocol'"), 0},
        {"password_1=a\noutprotocol_1=1\nbitrate_3=64000\n",
         skipped("3 (endpoint3)", "`password' and `outprotocol'"), 1},
        // The names filled in for instances below the last outprotocol are no settings.
        {"password_3=a\noutprotocol_3=1\n", "", 1},
    };
    for (const auto& k : cases) {
        config c;
        ASSERT_TRUE(c.load(write("a.conf", k.file)));
        EXPECT_EQ(joined(c.deferredMessages()), k.warned) << k.file;
        // A std::list is used here and a std::vector in the other tests, so both forms of
        // getEndpoints() are exercised.
        std::list<endpointConfig> endpoints;
        c.getEndpoints(endpoints);
        EXPECT_EQ(endpoints.size(), k.endpoints) << k.file;
    }
}

TEST_F(configReader, garbageNeverCrashesNorGrowsWithoutBound) {
    // The fixed seed gives the same texts in each run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    // The characters favour near-valid input: the letters of "bitrate" in both cases, digits,
    // separators, comment signs, line endings and the bytes of a byte order mark.
    const std::string alphabet = "ab_=\n\r\t ;#[0123456789bitrateBITRATE\xEF\xBB\xBF-x\\";
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int length = static_cast<int>(rng() % 400);
        for (int i = 0; i < length; ++i)
            text += alphabet[rng() % alphabet.size()];
        // Every third round, 100 of the 300, begins with a bitrate statement whose instance is a
        // random 32-bit number. Pure chance would rarely produce such a name, and most of these
        // numbers lie far above the limit of 1024.
        if (round % 3 == 0)
            text = "bitrate_" + std::to_string(rng()) + "=1\n" + text;
        config c;
        c.load(write("g.conf", text));
        // Whether the load succeeds does not matter here, only that it returns and that the lists
        // stay bounded. The highest instance is 1024, so slots 0 to 1024 give at most 1025.
        for (const auto& option : c.optionMap())
            EXPECT_LE((c.*option.second.instanceCount)(), 1025u) << option.first;
    }
}

// Needs no files, so it uses a plain TEST without the fixture. The version is asked for twice to
// show that a repeated call returns the same text.
TEST(configVersion, fixedTexts) {
    EXPECT_EQ(getVersionString(), "2.0.0.48");
    EXPECT_EQ(getVersionString(), "2.0.0.48");
    EXPECT_EQ(getProgramName(), "vt_coder");
    EXPECT_EQ(getBuildNote(), "");
}

} // namespace
