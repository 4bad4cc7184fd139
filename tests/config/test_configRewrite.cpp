// The rewrite of the main configuration file: what it writes, that it reads
// back to the same configuration, and that a failure keeps the original.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <sstream>

#include "common/logCapture.h"
#include "config/config.h"
#include "configTestFiles.h"

namespace {

// Stands in for the DJ manager as a source of the rewrite. It returns a copy of a map the test can
// change between two calls, and as the map is sorted by login, its order decides the instance
// numbers in the file.
class fakeDJs : public djListProvider {
public:
    std::map<std::string, djInfo> getDJList() override { return m_djs; }
    std::map<std::string, djInfo> m_djs;
};

// The same for the named playlists, as a map from name to path.
class fakePlaylists : public playlistRegistryProvider {
public:
    std::map<std::string, std::string> getRegisteredPlaylists() override { return m_playlists; }
    std::map<std::string, std::string> m_playlists;
};

// Splits at line feeds only, so a carriage return would stay in its line and spoil a comparison. A
// final line feed adds no empty line: "a\nb\n" gives two lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Compares whole lines, so "bitrate_2=128000" is not found in a longer value or behind other text.
bool hasLine(const std::string& text, const std::string& line) {
    for (const auto& l : linesOf(text))
        if (l == line)
            return true;
    return false;
}

// Adds 1 for each line that starts with the prefix. A prefix can match more than one option:
// "playlistfile" counts playlistfile= as well as playlistfilename_1=.
std::size_t countPrefix(const std::string& text, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : linesOf(text))
        n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// The records made from the configuration, as text.
std::string records(config& c) {
    // One line per record with the fields that matter for reading back. An endpoint line holds
    // name, password, outprotocol, hlxstreamid and hlxauth, in that order.
    std::string out;
    std::vector<endpointConfig> eps;
    c.getEndpoints(eps);
    for (const auto& ep : eps)
        out += "endpoint " + ep.name + " " + ep.password + " " + std::to_string(ep.outprotocol) + " " +
               std::to_string(ep.hlxstreamid) + " " + ep.hlxauth + "\n";
    for (const auto& dj : c.getDJs())
        out += "dj " + dj.first + " " + dj.second.password + " " + std::to_string(dj.second.priority) + "\n";
    for (const auto& pl : c.getPlaylists())
        out += "playlist " + pl.first + " " + pl.second + "\n";
    return out;
}

// Everything a load leaves in the object, as text.
std::string snapshot(config& c) {
    std::string out;
    for (const auto& option : c.optionMap()) {
        // The entry holds pointers to members of config, so each call has to name the object and
        // needs the inner parentheses: (c.*pointer)(arguments).
        const optionEntry& e = option.second;
        if ((c.*e.isMultiInstance)()) {
            // The instance count and the instances present are both written. A default slot that a
            // rewrite turned into an explicit setting would therefore change the text, even if its
            // value stayed the same.
            out += option.first + "#" + std::to_string((c.*e.instanceCount)());
            for (std::size_t i : (c.*e.presentInstances)())
                out += " " + std::to_string(i) + "=" + (c.*e.getText)(i);
        } else {
            // An option without instances is read at index 0.
            out += option.first + "=" + (c.*e.getText)(0);
        }
        out += "\n";
    }
    // The records are added because they depend on several options together, such as an endpoint
    // on its password and protocol.
    return out + records(c);
}

// Leaves out only "." and "..", so a temporary file with a leading dot would still show. The set
// makes the result independent of the order of readdir. A folder that cannot be opened gives an
// empty set.
std::set<std::string> folderEntries(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

class configRewrite : public configFiles {
protected:
    void TearDown() override {
        g_restartNeeded = false;
        configFiles::TearDown();
    }
};

TEST_F(configRewrite, writesPresentInstancesOnlyAndReadsBackTheSame) {
    // The only endpoint is instance 2, so slot 1 holds nothing but defaults. That is the case
    // where a rewrite could invent a first endpoint.
    const std::string main = write("main.conf", "bitrate_2=128000\noutprotocol_2=3\npassword_2=secret\n"
                                                "serverport_2=40000\n"
                                                "djlogin_1=anna\ndjpassword_1=pw\ndjpriority_1=3\n"
                                                "playlistfilename_1=rock\nplaylistfilepath_1=/p/rock.lst\n"
                                                "streamtitle=Station\nxfadethreshold=2.5\n");
    config c;
    ASSERT_TRUE(c.load(main));
    // Taken before the rewrite, as the state that the written file has to reproduce.
    const std::string before = snapshot(c);
    ASSERT_TRUE(c.rewriteConfigFile());
    const std::string text = read(main);
    EXPECT_TRUE(hasLine(text, "bitrate_2=128000"));
    EXPECT_TRUE(hasLine(text, "outprotocol_2=3"));
    EXPECT_TRUE(hasLine(text, "password_2=secret"));
    // Ports are kept in 16 bits; above 32767 they still read back.
    EXPECT_TRUE(hasLine(text, "serverport_2=40000"));
    // No default slot becomes an explicit setting, so no phantom endpoint 1.
    EXPECT_FALSE(hasLine(text, "bitrate_1=96000"));
    EXPECT_FALSE(hasLine(text, "outprotocol_1=1"));
    EXPECT_EQ(countPrefix(text, "password_"), 1u);
    EXPECT_EQ(countPrefix(text, "bitrate_0"), 0u);
    EXPECT_TRUE(hasLine(text, "djlogin_1=anna"));
    EXPECT_TRUE(hasLine(text, "djpassword_1=pw"));
    EXPECT_TRUE(hasLine(text, "djpriority_1=3"));
    EXPECT_TRUE(hasLine(text, "playlistfilename_1=rock"));
    EXPECT_TRUE(hasLine(text, "playlistfilepath_1=/p/rock.lst"));
    EXPECT_TRUE(hasLine(text, "xfadethreshold=2.5"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');

    // A second object reads the new file, so the comparison covers what is on the disk and not
    // what the first object still remembers.
    config again;
    ASSERT_TRUE(again.load(main));
    EXPECT_EQ(snapshot(again), before);
    EXPECT_TRUE(again.deferredMessages().empty());
    // Two rewrites in a row write the same bytes.
    ASSERT_TRUE(again.rewriteConfigFile());
    EXPECT_EQ(read(main), text);
}

TEST_F(configRewrite, unsavedChangesAreWhatARewriteWouldAdd) {
    const std::string main = write("main.conf", "shuffle=1\ndjlogin_1=anna\ndjpassword_1=pw\n");
    config c;
    ASSERT_TRUE(c.load(main));
    fakeDJs djs;
    // The fake starts with the accounts of the file. With an empty list, anna would count as
    // removed.
    djs.m_djs = c.getDJs();
    c.setRewriteSources(&djs, nullptr);
    // The state noted here is what hasUnsavedChanges() compares with, so the sources have to be
    // set and filled first.
    c.noteSavedState();
    EXPECT_FALSE(c.hasUnsavedChanges());
    struct change {
        const char* what;
        // An empty undo marks a change that the loop does not take back.
        std::function<void()> make, undo;
    };
    const change changes[] = {
        {"an option", [&] { c.setOptions({{"shuffle", "0"}}); }, [&] { c.setOptions({{"shuffle", "1"}}); }},
        {"a pending value", [&] { c.setOptions({{"streamtitle", "Other"}}); }, nullptr},
        {"a DJ account", [&] { djs.m_djs["bert"] = djInfo(1, "bert", "pw2"); }, nullptr},
    };
    for (const change& k : changes) {
        SCOPED_TRACE(k.what);
        k.make();
        EXPECT_TRUE(c.hasUnsavedChanges());
        if (k.undo) {
            k.undo();
            // Taking a change back leaves nothing unsaved: the contents are compared, and a mere
            // note that something was changed would fail here. The change is then made again so
            // that the rewrite has something to save.
            EXPECT_FALSE(c.hasUnsavedChanges());
            k.make();
        }
        if (c.rewriteConfigFile()) {
            // A successful rewrite becomes the new saved state, so the next change in the list
            // starts from zero.
            EXPECT_FALSE(c.hasUnsavedChanges());
        }
    }
    // The accounts are numbered in the order of their logins, so bert comes after anna as number
    // 2.
    EXPECT_NE(read(main).find("djlogin_2=bert\n"), std::string::npos);
    // The config holds plain pointers to the fakes. Locals are destroyed in reverse order, so djs
    // goes before c and has to be detached first.
    c.setRewriteSources(nullptr, nullptr);
}

// The changes a stop without a rewrite would lose, counted as made: a new
// DJ account that renumbers the others is one, a deleted endpoint that moves
// the later ones down is one.
TEST_F(configRewrite, unsavedChangesAreCountedAsTheyWereMade) {
    const std::string main = write("main.conf", "djlogin_1=bert\ndjpassword_1=pw\n"
                                                "endpointname_1=a\npassword_1=x\noutprotocol_1=1\n"
                                                "endpointname_2=b\npassword_2=y\noutprotocol_2=1\n"
                                                "endpointname_3=c\npassword_3=z\noutprotocol_3=1\n");
    config c;
    ASSERT_TRUE(c.load(main));
    // After a load alone the counts are not known; they become so with noteSavedState() below.
    EXPECT_FALSE(c.unsavedChanges().known);
    fakeDJs djs;
    djs.m_djs = c.getDJs();
    fakePlaylists playlists;
    c.setRewriteSources(&djs, &playlists);
    c.noteSavedState();
    config::unsavedCounts none = c.unsavedChanges();
    EXPECT_TRUE(none.known);
    EXPECT_EQ(none.total(), 0u);

    c.setOptions({{"shuffle", "0"}, {"streamtitle", "Later"}, {"genre", "Jazz"}});
    djs.m_djs["anna"] = djInfo(1, "anna", "pw2"); // sorts first: every account moves
    endpointConfig removed;
    // Endpoints b and c move from slots 2 and 3 to 1 and 2, yet the count below is 1.
    ASSERT_TRUE(c.deleteEndpoint("a", removed));
    playlists.m_playlists["news"] = "/p/news.lst";
    const config::unsavedCounts counts = c.unsavedChanges();
    // Exactly the three options set above. The moved endpoints and the renumbered accounts change
    // many lines of the file but must not be counted as options.
    EXPECT_EQ(counts.options, 3u);
    EXPECT_EQ(counts.endpoints, 1u);
    // bert moves from number 1 to 2 without a change of his own, so only anna counts.
    EXPECT_EQ(counts.djAccounts, 1u);
    EXPECT_EQ(counts.playlists, 1u);
    ASSERT_TRUE(c.rewriteConfigFile());
    EXPECT_EQ(c.unsavedChanges().total(), 0u);
    c.setRewriteSources(nullptr, nullptr);
}

TEST_F(configRewrite, optionsInByteOrderSinglesWithoutSuffix) {
    const std::string main = write("main.conf", "password_1=a\noutprotocol_1=1\n");
    config c;
    ASSERT_TRUE(c.load(main));
    ASSERT_TRUE(c.rewriteConfigFile());
    std::vector<std::string> names;
    // Keeps the part before the first '='. A line without one would be kept whole.
    for (const auto& line : linesOf(read(main)))
        names.push_back(line.substr(0, line.find('=')));
    // The option walk comes first and is sorted by name.
    std::vector<std::string> walk(names.begin(), names.end());
    ASSERT_FALSE(walk.empty());
    // No rewrite sources are set here, so no manager lists follow the options and the whole file
    // has to be sorted.
    EXPECT_TRUE(std::is_sorted(walk.begin(), walk.end()));
    // Gives the position of a name, or names.size() if it is missing. A missing name would compare
    // as the last one, which is why adminport and password_1 are also checked for presence.
    auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    // Byte order decides: after "adminp" comes 'a' before 'o', and after "admin" comes 'p' before
    // 'u'.
    EXPECT_LT(at("adminpassword"), at("adminport"));
    EXPECT_LT(at("adminport"), at("adminuser"));
    EXPECT_NE(at("adminport"), static_cast<long>(names.size()));
    EXPECT_NE(at("password_1"), static_cast<long>(names.size()));
    for (const auto& n : names) {
        EXPECT_NE(n, "include");
        EXPECT_EQ(n.find("_0"), std::string::npos) << n;
    }
    // Every own option but the six list names appears exactly once or per instance.
    for (const auto& option : c.optionMap()) {
        const bool multi = (c.*option.second.isMultiInstance)();
        if (multi || option.first == "include")
            continue;
        // Exactly one line each: an option left out of the file and one written twice both fail.
        EXPECT_EQ(std::count(names.begin(), names.end(), option.first), 1) << option.first;
    }
}

TEST_F(configRewrite, pendingValueReplacesTheCurrentOne) {
    const std::string main = write("main.conf", "streamtitle=Old\n");
    config c;
    ASSERT_TRUE(c.load(main));
    c.setOptions({{"streamtitle", "New"}});
    // setOptions() only keeps the new title as pending here; the current value stays in use.
    EXPECT_EQ(c.streamtitle(), "Old");
    ASSERT_TRUE(c.rewriteConfigFile());
    const std::string text = read(main);
    EXPECT_TRUE(hasLine(text, "streamtitle=New"));
    EXPECT_EQ(countPrefix(text, "streamtitle="), 1u);
    // The rewrite changes nothing in the object.
    EXPECT_EQ(c.streamtitle(), "Old");
    // The value stays pending after it was written, so a second rewrite would write "New" again
    // and not fall back to "Old".
    EXPECT_EQ(c.pendingValues().at("streamtitle"), "New");
}

TEST_F(configRewrite, managerListsAreWrittenInOrderAndCountedFromOne) {
    // These entries of the file must disappear: once the sources are set, their lists replace the
    // accounts and playlists that were loaded.
    const std::string main = write("main.conf", "djlogin_4=old\nplaylistfilename_1=x\nplaylistfilepath_1=/x\n");
    config c;
    ASSERT_TRUE(c.load(main));
    fakeDJs djs;
    // Added in the reverse of the expected order, to show that the file follows the sorted maps
    // and not the order of insertion.
    djs.m_djs.emplace("ben", djInfo(2, "ben", "bpw"));
    djs.m_djs.emplace("anna", djInfo(5, "anna", "apw"));
    fakePlaylists playlists;
    playlists.m_playlists["pop"] = "/p/pop.lst";
    playlists.m_playlists["jazz"] = "/p/jazz.lst";
    c.setRewriteSources(&djs, &playlists);
    ASSERT_TRUE(c.rewriteConfigFile());
    c.setRewriteSources(nullptr, nullptr);
    const std::vector<std::string> lines = linesOf(read(main));
    // Two playlists with two lines each and two accounts with three lines each make 4 + 6 = 10
    // lines at the end, playlists first.
    const std::vector<std::string> tail(lines.end() - 10, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "playlistfilename_1=jazz", "playlistfilepath_1=/p/jazz.lst", "playlistfilename_2=pop",
                        "playlistfilepath_2=/p/pop.lst", "djlogin_1=anna", "djpassword_1=apw", "djpriority_1=5",
                        "djlogin_2=ben", "djpassword_2=bpw", "djpriority_2=2"}));
    // Just the two accounts of the manager, so djlogin_4 from the loaded file was not written as
    // well.
    EXPECT_EQ(countPrefix(read(main), "djlogin_"), 2u);

    // Empty lists write nothing after the last option line.
    djs.m_djs.clear();
    playlists.m_playlists.clear();
    // An empty list from a manager means that there are no entries. It must not bring back the
    // account and the playlist of the loaded file.
    c.setRewriteSources(&djs, &playlists);
    ASSERT_TRUE(c.rewriteConfigFile());
    c.setRewriteSources(nullptr, nullptr);
    const std::string text = read(main);
    EXPECT_EQ(countPrefix(text, "djlogin_") + countPrefix(text, "playlistfile"), 1u); // playlistfile= itself
}

TEST_F(configRewrite, lineBreaksFromTheManagersAreLeftOut) {
    const std::string main = write("main.conf", "");
    config c;
    ASSERT_TRUE(c.load(main));
    fakeDJs djs;
    // Written as it stands, this login would end its line early and put an adminpassword statement
    // of its own into the file.
    djs.m_djs.emplace("evil\nadminpassword=x", djInfo(1, "evil\nadminpassword=x", "pw"));
    djs.m_djs.emplace("fine", djInfo(1, "fine", "pw\r\nadminport=1"));
    djs.m_djs.emplace("good", djInfo(1, "good", "pw"));
    fakePlaylists playlists;
    playlists.m_playlists["bad\n"] = "/p";
    // The length of 4 keeps the NUL and the character after it; without it the path would be a
    // plain and valid "/p".
    playlists.m_playlists["ok"] = std::string("/p\0x", 4);
    playlists.m_playlists["list"] = "/p/list.lst";
    c.setRewriteSources(&djs, &playlists);
    testLog::capture log;
    ASSERT_TRUE(c.rewriteConfigFile());
    c.setRewriteSources(nullptr, nullptr);
    const char* const playlistLine = "[CONFIG] Rewrite leaves out a named playlist whose name or path is empty or "
                                     "holds a carriage return, line feed or NUL character";
    const char* const djLine = "[CONFIG] Rewrite leaves out a DJ account whose login is empty or whose login or "
                               "password holds a carriage return, line feed or NUL character";
    // The playlists are written before the accounts, so their two errors come first. The messages
    // do not repeat the refused text.
    EXPECT_EQ(log.take(),
              (testLog::logLines{{'E', playlistLine}, {'E', playlistLine}, {'E', djLine}, {'E', djLine}}));
    const std::string text = read(main);
    // Refused entries use up no number. "good" sorts third after "evil" and "fine" but is written
    // as account 1.
    EXPECT_TRUE(hasLine(text, "djlogin_1=good"));
    EXPECT_EQ(countPrefix(text, "djlogin_"), 1u);
    EXPECT_TRUE(hasLine(text, "playlistfilename_1=list"));
    EXPECT_EQ(countPrefix(text, "playlistfilename_"), 1u);
    // The one line left is the option's own; none came from the login.
    EXPECT_EQ(countPrefix(text, "adminpassword="), 1u);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    config again;
    ASSERT_TRUE(again.load(main));
    // Both options still have their defaults, so neither the login nor the password of an account
    // reached them.
    EXPECT_EQ(again.adminpassword(), "pebmor");
    EXPECT_EQ(again.adminport(), 0);
}

TEST_F(configRewrite, includedStatementsLandInTheMainFile) {
    const std::string inc = write("inc.conf", "genre=Jazz\n");
    const std::string main = write("main.conf", "include=" + inc + "\n");
    config c;
    ASSERT_TRUE(c.load(main));
    ASSERT_TRUE(c.rewriteConfigFile());
    const std::string text = read(main);
    EXPECT_TRUE(hasLine(text, "genre=Jazz"));
    // The included statement now stands in the main file and the include line is dropped, while
    // the included file itself stays untouched.
    EXPECT_EQ(countPrefix(text, "include"), 0u);
    EXPECT_EQ(read(inc), "genre=Jazz\n");
}

// A hand-written file with lines the reader did not take: the first rewrite
// names each of them (secrets masked), once; the next has nothing to say.
TEST_F(configRewrite, aRewriteNamesTheLinesOfTheFileItLeavesOut) {
    std::string text = "# station\nstreamtitle=Kept\nnosuchoption=1\nadminpasword=typo\nplain words\n"
                       "djport=abc\ndjlogin_0=x\ninclude=" + path("missing.conf") + "\n"
                       "playlistfilename_1=  \nplaylistfilepath_1=/p/a.lst\n";
    for (int n = 1; n <= 1026; ++n)
        text += "djlogin_" + std::to_string(n) + "=dj" + std::to_string(n) + "\ndjpassword_" + std::to_string(n) +
                "=secret" + std::to_string(n) + "\n";
    const std::string main = write("main.conf", text);
    config c;
    ASSERT_TRUE(c.load(main));
    // 1026 accounts are in the file, but instance numbers end at 1024, so the last two are not
    // taken.
    EXPECT_EQ(c.getDJs().size(), 1024u);
    testLog::capture log;
    ASSERT_TRUE(c.rewriteConfigFile());
    const std::string at = "[CONFIG] Left out: " + main + " line ";
    const std::vector<std::string> expected = {
        "W [CONFIG] The rewrite of " + main + " leaves out 11 statement(s) of the file(s) it read that were not taken:",
        "W " + at + "3 `nosuchoption=1' (not an option)",
        "W " + at + "4 `adminpasword=****' (not an option)",
        "W " + at + "5 `plain words' (no option=value statement)",
        "W " + at + "6 `djport=abc' (the value is not a whole number)",
        "W " + at + "7 `djlogin_0=x' (instance numbers start at 1)",
        "W " + at + "8 `include=" + path("missing.conf") + "' (the file could not be read)",
        "W " + at + "2059 `djlogin_1025=dj1025' (instance numbers go up to 1024)",
        "W " + at + "2060 `djpassword_1025=****' (instance numbers go up to 1024)",
        "W " + at + "2061 `djlogin_1026=dj1026' (instance numbers go up to 1024)",
        "W " + at + "2062 `djpassword_1026=****' (instance numbers go up to 1024)",
        "W " + at + "9 `playlistfilename_1=' (the playlist name is empty)",
        "I [CONFIG] The rewrite of " + main + " keeps none of the 1 comment line(s) of the file(s) it read",
    };
    EXPECT_EQ(log.lines(), expected);
    EXPECT_TRUE(hasLine(read(main), "streamtitle=Kept"));
    log.clear();
    ASSERT_TRUE(c.rewriteConfigFile());
    EXPECT_TRUE(log.lines().empty());
    // What was written reads back without a refusal.
    config again;
    ASSERT_TRUE(again.load(main));
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(again.deferredMessages().empty()) << again.deferredMessages().front();
    EXPECT_EQ(again.getDJs().size(), 1024u);
}

TEST_F(configRewrite, inheritedEndpointsAreWrittenAndInheritedAgain) {
    const std::string server = write("server.conf", "password=spw\nstreamid_1=2\n");
    const std::string main = write("main.conf", "inheritconfig=" + server + "\n");
    config c;
    ASSERT_TRUE(c.load(main));
    const std::string before = records(c);
    // In the order used by records(): name endpoint2, password spw, protocol 3, stream id 2 and
    // spw again as hlxauth. The server's single password fills both fields.
    EXPECT_EQ(before, "endpoint endpoint2 spw 3 2 spw\n");
    ASSERT_TRUE(c.rewriteConfigFile());
    const std::string text = read(main);
    // Unlike include, the inheritconfig line is kept, so the next load reads the server file
    // again. That is why the endpoint then has two origins and must not appear twice.
    EXPECT_TRUE(hasLine(text, "inheritconfig=" + server));
    EXPECT_TRUE(hasLine(text, "password_2=spw"));
    // streamid belongs to the server file; its value reaches the main file only as part of the
    // endpoint.
    EXPECT_EQ(countPrefix(text, "streamid"), 0u);
    // Read back, the endpoint now comes from the main file as well; it is the
    // same endpoint, and no other appears.
    config again;
    ASSERT_TRUE(again.load(main));
    EXPECT_EQ(records(again), before);
}

TEST_F(configRewrite, failuresKeepTheOriginalAndAreLogged) {
    const std::string main = write("main.conf", "streamtitle=Keep\n");
    config c;
    ASSERT_TRUE(c.load(main));
    ASSERT_EQ(mkdir(path("folder.conf").c_str(), 0755), 0);
    // The results of this load and the next are not checked. They matter because the object keeps
    // the file name even when the load fails, and the rewrite uses that name.
    config d;
    d.load(path("folder.conf"));
    config e;
    e.load(path("gone/main.conf"));
    config none;

    // Started after the loads, so that only messages of the rewrites are compared.
    testLog::capture log;
    // No top-level load happened.
    EXPECT_FALSE(none.rewriteConfigFile());
    // A read-only file stays as it is, also for a user the system would let replace it.
    ASSERT_EQ(chmod(main.c_str(), 0444), 0);
    std::string why;
    EXPECT_FALSE(c.rewriteConfigFile(&why));
    // The caller gets the same text as the log, without the "[CONFIG] " in front.
    EXPECT_EQ(why, "Cannot open config file " + main + " for writing because the file is read-only");
    EXPECT_EQ(read(main), "streamtitle=Keep\n");
    ASSERT_EQ(chmod(main.c_str(), 0644), 0);
    // The main file's name names a folder.
    EXPECT_FALSE(d.rewriteConfigFile());
    struct stat st;
    // The folder must still be one: the rewrite may not put a file in its place.
    ASSERT_EQ(stat(path("folder.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The folder is gone: nothing can be created.
    EXPECT_FALSE(e.rewriteConfigFile());

    // One error for each failed call, in the order of the calls. The first has two spaces in a row
    // because there is no file name to put between them. The last two end in the system's own
    // error texts.
    EXPECT_EQ(log.take(), (testLog::logLines{
                               {'E', "[CONFIG] Cannot open config file  for writing because no configuration "
                                     "file was loaded"},
                               {'E', "[CONFIG] Cannot open config file " + main +
                                         " for writing because the file is read-only"},
                               {'E', "[CONFIG] Cannot open config file " + path("folder.conf") +
                                         " for writing because Is a directory"},
                               {'E', "[CONFIG] Cannot open config file " + path("gone/main.conf") +
                                         " for writing because No such file or directory"},
                           }));
    // No temporary file is left behind.
    EXPECT_EQ(folderEntries(m_dir), (std::set<std::string>{"folder.conf", "main.conf"}));
}

TEST_F(configRewrite, aFailingManagerKeepsTheOriginal) {
    // A source that throws while the rewrite collects its lists. The exception must not reach the
    // caller: it becomes a false result and a log line with its text.
    class failingDJs : public djListProvider {
    public:
        std::map<std::string, djInfo> getDJList() override { throw std::runtime_error("getDJList out of luck"); }
    } djs;
    const std::string main = write("main.conf", "streamtitle=Keep\n");
    config c;
    ASSERT_TRUE(c.load(main));
    // djs is declared before c and so outlives it, which is why the pointer is not taken back at
    // the end.
    c.setRewriteSources(&djs, nullptr);
    testLog::capture log;
    EXPECT_FALSE(c.rewriteConfigFile());
    EXPECT_EQ(log.take(), (testLog::logLines{{'E', "[CONFIG] getDJList out of luck"}}));
    EXPECT_EQ(read(main), "streamtitle=Keep\n");
    // Only the original is left, so a failure in the middle of the rewrite leaves no temporary
    // file behind.
    EXPECT_EQ(folderEntries(m_dir), std::set<std::string>{"main.conf"});
}

// The file holds passwords: group and others lose their access.
TEST_F(configRewrite, replacesTheFileALinkPointsAtOwnerOnly) {
    const std::string real = write("real.conf", "streamtitle=Before\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(symlink(real.c_str(), path("link.conf").c_str()), 0);
    config c;
    ASSERT_TRUE(c.load(path("link.conf")));
    c.setOptions({{"streamtitle", "After"}});
    ASSERT_TRUE(c.rewriteConfigFile());
    struct stat st;
    // lstat looks at the link itself and stat follows it. Both are needed: a rewrite that replaced
    // the link with a plain file would leave real.conf with its old contents.
    ASSERT_EQ(lstat(path("link.conf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    // The file started as 0640, so the new one does not take over the old mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(hasLine(read(real), "streamtitle=After"));
    EXPECT_EQ(folderEntries(m_dir), (std::set<std::string>{"link.conf", "real.conf"}));
}

TEST_F(configRewrite, writesANewFileWhenTheMainFileIsMissing) {
    config c;
    // The load fails, but the name is kept, and the rewrite creates the file under it with the
    // default values.
    EXPECT_FALSE(c.load(path("new.conf")));
    ASSERT_TRUE(c.rewriteConfigFile());
    struct stat st;
    ASSERT_EQ(stat(path("new.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    config again;
    ASSERT_TRUE(again.load(path("new.conf")));
    EXPECT_TRUE(again.deferredMessages().empty());
    // The default title was written out as an explicit setting and reads back as the same text.
    EXPECT_EQ(again.streamtitle(), "N/A");
}

} // namespace
