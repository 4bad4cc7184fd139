// Every option's registry record against the option table, the text
// conversions of each value type, and the change codes of every standard option.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.h"
#include "config/msgQueue.h"

namespace {

// One registry record as it should be. The pair of server and name identifies a row, because
// "password" stands in both registries with different defaults. Fields from def onward are
// compared with the record's own members and accessors, while type only selects a column of
// kProbes.
struct optionRow {
    const char* name;
    bool server;       // in the inherited-server registry
    // Wrong letters show up in textConversionFollowsTheValueType: an 's' written as 'i' would
    // expect 70000 to read back as 70000, where the 16-bit option gives 4464.
    char type;         // i int, u unsigned, s short, p protocol, d double, b bool, t string
    // Expected three times: from defaultText, from getText on a fresh config, and from getText
    // after clear.
    const char* def;   // defaultText
    // A multi option counts 0 instances until one is stored; a single option counts 1 even when
    // nothing was set.
    bool multi;
    // Only group 0 can be changed through setOptions; a row with any other number is expected to
    // be refused by name.
    int group;
    // For a group 0 option, a change is kept as a pending value and the running value stays.
    bool restart;
    // Written exactly as drain joins them, so the order counts: "8,3" means 8 was posted before 3.
    // Empty also means that the record's changeNotify is noChangeNotify.
    const char* codes; // posted by a change through the admin API
    bool secret;
};

// Shared by the streamurl row and the accessor test, so that both expect the same default.
const char* const kStreamUrl = "http://www.example.com/";

// 97 rows for the standard registry and 7 for the inherited-server one. A new option needs a row
// here and a higher count in registryHoldsExactlyTheTableOptions, otherwise that test fails.
static const optionRow kOptions[] = {
    {"include", false, 't', "", false, 0, false, "", false},
    {"inheritconfig", false, 't', "", false, 0, false, "", false},
    {"configrewrite", false, 'b', "0", false, 0, false, "", false},
    {"log", false, 'b', "1", false, 0, true, "", false},
    {"screenlog", false, 'b', "1", false, 0, true, "", false},
    {"logfile", false, 't', "/tmp/vt_coder.log", false, 0, true, "", false},
    {"timemultiplier", false, 'i', "1", false, 2, true, "", false},
    {"serverintrofile", false, 't', "", false, 0, false, "10", false},
    {"serverbackupfile", false, 't', "", false, 0, false, "9", false},
    {"adminport", false, 'i', "0", false, 0, false, "3", false},
    {"adminuser", false, 't', "admin", false, 0, false, "", false},
    {"adminpassword", false, 't', "pebmor", false, 0, false, "", true},
    {"djport", false, 'i', "0", false, 0, false, "4", false},
    {"djport2", false, 'i', "0", false, 0, false, "4", false},
    {"flashpolicyserverport", false, 'i', "0", false, 0, false, "8", false},
    {"flashpolicyfile", false, 't', "crossdomain.xml", false, 0, false, "8,3", false},
    {"endpointname", false, 't', "", true, 1, true, "", false},
    {"encoder", false, 't', "aacp", true, 1, true, "", false},
    {"bitrate", false, 'i', "96000", true, 1, true, "", false},
    {"samplerate", false, 'i', "44100", true, 1, true, "", false},
    {"channels", false, 'i', "2", true, 1, true, "", false},
    {"mp3quality", false, 'i', "0", true, 1, true, "", false},
    {"mp3mode", false, 'i', "0", true, 1, true, "", false},
    {"outprotocol", false, 'p', "1", true, 1, true, "", false},
    {"serverip", false, 't', "", true, 1, true, "", false},
    {"serverport", false, 's', "8000", true, 1, true, "", false},
    {"password", false, 't', "plovex", true, 1, true, "", true},
    {"hlxstreamid", false, 'i', "1", true, 1, true, "", false},
    {"hlxuserid", false, 't', "", true, 1, true, "", false},
    {"hlxauth", false, 't', "", true, 1, true, "", true},
    {"hlxradiometadata", false, 'i', "0", true, 1, true, "", false},
    {"hlxnewmetadata", false, 'i', "1", true, 1, true, "", false},
    {"portbase", true, 'i', "8000", false, 1, false, "", false},
    {"password", true, 't', "", false, 1, false, "", true},
    {"streamid", true, 'u', "1", true, 1, false, "", false},
    {"streampassword", true, 't', "", true, 1, false, "", true},
    {"hlxcipherkey", true, 't', "plovex", false, 1, false, "", true},
    {"srcip", true, 't', "", false, 1, false, "", false},
    {"yp2", true, 'b', "1", false, 1, false, "", false},
    {"playlistfile", false, 't', "", false, 2, true, "", false},
    {"playlistfilename", false, 't', "", true, 2, true, "", false},
    {"playlistfilepath", false, 't', "", true, 2, true, "", false},
    {"playlists", false, 't', "/export/home/stnuser/playlist/", false, 0, true, "", false},
    {"archive", false, 't', "/export/home/stnuser/playlist/archived/", false, 0, true, "", false},
    {"shuffle", false, 'i', "1", false, 0, false, "", false},
    {"nextlookahead", false, 'i', "3", false, 0, false, "", false},
    {"calendarfile", false, 't', "calendar.xml", false, 0, false, "", false},
    {"calendarrewrite", false, 'b', "1", false, 0, false, "", false},
    {"djlogin", false, 't', "dj", true, 2, true, "", false},
    {"djpassword", false, 't', "marlo", true, 2, true, "", true},
    {"djpriority", false, 'i', "1", true, 2, true, "", false},
    {"djcapture", false, 'b', "1", false, 0, false, "", false},
    {"djbroadcasts", false, 't', "/uzgj/oazfdv/crqbmvm/uhnmuhbu/", false, 0, false, "", false},
    {"djfilepattern", false, 't', "_%Y_%m_%d_%H_%M_%S.", false, 0, false, "", false},
    {"djcipher", false, 't', "plovex", false, 0, false, "", true},
    {"autodumpsourcetime", false, 'i', "30", false, 0, false, "", false},
    {"capture", false, 'b', "0", false, 2, true, "", false},
    {"capturedevice", false, 't', "", false, 0, false, "2", false},
    {"captureinput", false, 't', "", false, 0, false, "2", false},
    {"capturesamplerate", false, 'i', "44100", false, 0, false, "2", false},
    {"capturechannels", false, 'i', "2", false, 0, false, "2", false},
    {"applyreplaygain", false, 'b', "0", false, 0, false, "", false},
    {"defaultreplaygain", false, 'd', "0", false, 0, false, "", false},
    {"enhancereplaygain", false, 'd', "6", false, 0, false, "", false},
    {"djreplaygain", false, 'd', "0", false, 0, false, "6", false},
    {"capturereplaygain", false, 'd', "0", false, 0, false, "7", false},
    {"calculatereplaygain", false, 'b', "0", false, 0, true, "", false},
    {"replaygainrunahead", false, 'i', "2", false, 0, true, "", false},
    {"replaygaintmpdir", false, 't', "/tmp/", false, 0, true, "", false},
    {"replaygaindontwrite", false, 'b', "0", false, 0, true, "", false},
    {"xfade", false, 'u', "1", false, 0, true, "", false},
    {"xfadethreshold", false, 'd', "10", false, 0, false, "", false},
    {"streamtitle", false, 't', "N/A", false, 0, true, "", false},
    {"streamurl", false, 't', kStreamUrl, false, 0, true, "", false},
    {"genre", false, 't', "N/A", false, 0, true, "", false},
    {"public", false, 'i', "0", false, 0, true, "", false},
    {"aim", false, 't', "N/A", false, 0, true, "", false},
    {"irc", false, 't', "N/A", false, 0, true, "", false},
    {"icq", false, 't', "N/A", false, 0, true, "", false},
    {"usemetadata", false, 'b', "1", false, 0, false, "", false},
    {"metadatapattern", false, 't', "*/%N.*", false, 0, false, "", false},
    {"displaymetadatapattern", false, 't', "%R[ - ]%N", false, 0, false, "", false},
    {"hlxmetadatafudgefactor", false, 'd', "0", false, 0, false, "", false},
    {"vantormetadatafudgefactor", false, 'd', "0", false, 0, false, "", false},
    {"vuimagedirectory", false, 't', "vuimages/", false, 0, false, "5", false},
    {"vuimagesuffix", false, 't', "png", false, 0, false, "5", false},
    {"vuimagemimetype", false, 't', "image/png", false, 0, false, "5", false},
    {"shuffledebug", false, 'b', "0", false, 0, false, "", false},
    {"vantordebug", false, 'b', "0", false, 0, false, "", false},
    {"hlxdebug", false, 'b', "0", false, 0, false, "", false},
    {"gaindebug", false, 'b', "0", false, 0, false, "", false},
    {"playlistdebug", false, 'b', "0", false, 0, false, "", false},
    {"mp3encdebug", false, 'b', "0", false, 0, false, "", false},
    {"mp3decdebug", false, 'b', "0", false, 0, false, "", false},
    {"resamplerdebug", false, 'b', "0", false, 0, false, "", false},
    {"rgcalcdebug", false, 'b', "0", false, 0, false, "", false},
    {"calendardebug", false, 'b', "0", false, 0, false, "", false},
    {"apidebug", false, 'b', "0", false, 0, false, "", false},
    {"djdebug", false, 'b', "0", false, 0, false, "", false},
    {"fileconverterdebug", false, 'b', "0", false, 0, false, "", false},
    {"sourcerelaydebug", false, 'b', "0", false, 0, false, "", false},
    {"sourceandendpointmanagerdebug", false, 'b', "0", false, 0, false, "", false},
    {"flashpolicyserverdebug", false, 'b', "0", false, 0, false, "", false},
    {"capturedebug", false, 'b', "0", false, 0, false, "", false},
};

// What getText shows after setText of the probe, per value type.
struct probeRow {
    const char* text;
    const char* asInt;      // int and protocol number
    const char* asUnsigned;
    const char* asShort;    // a port: its 16 bits, unsigned
    const char* asDouble;
    const char* asBool;
};

// Numbers are read from the front of the text and the rest is ignored. 70000 keeps its low 16 bits
// as a port, 70000 - 65536 = 4464, and -1 wraps to 4294967295 as a 32-bit unsigned and to 65535 as
// a port. 39143 is above 32767, so it shows that a port held in a signed short still prints as its
// unsigned value. Booleans are numeric as well: 2.5 and -1 give 1, while the words "yes" and
// "true" hold no number and give 0.
static const probeRow kProbes[] = {
    {"70000", "70000", "70000", "4464", "70000", "1"},
    {"-1", "-1", "4294967295", "65535", "-1", "1"},
    {"39143", "39143", "39143", "39143", "39143", "1"},
    {"2.5", "2", "2", "2", "2.5", "1"},
    {"yes", "0", "0", "0", "0", "0"},
    {"true", "0", "0", "0", "0", "0"},
    {" 1", "1", "1", "1", "1", "1"},
    {"12abc", "12", "12", "12", "12", "1"},
};

// Protocol numbers share the int column because the text conversion does not limit them: 70000
// comes back as 70000. Text options reach the default branch and must return the probe unchanged,
// including the leading space of " 1".
std::string expectedText(char type, const probeRow& p) {
    switch (type) {
    case 'i':
    case 'p':
        return p.asInt;
    case 'u':
        return p.asUnsigned;
    case 's':
        return p.asShort;
    case 'd':
        return p.asDouble;
    case 'b':
        return p.asBool;
    default:
        return p.text;
    }
}

// A name missing from the chosen registry makes at() throw, which fails the test instead of
// comparing against some other record. The entry belongs to the config, so callers keep that
// config alive while they use it.
const optionEntry& entryOf(const config& c, const optionRow& row) {
    const auto& map = row.server ? c.serverOptionMap() : c.optionMap();
    return map.at(row.name);
}

// Empties the queue as it reads, so each row of a test starts without messages of the row before.
// Codes 8 and then 3 give "8,3"; no message gives "".
std::string drain(msgQueue& q) {
    std::string out;
    // Code 0 is the sign that nothing is left, so it ends the loop and is not part of the result.
    for (mainThreadMessage m = q.pop(); m.code() != 0; m = q.pop())
        out += (out.empty() ? "" : ",") + std::to_string(m.code());
    return out;
}

// Compares in both directions. Each row must be found in its registry, and the rows must be as
// many as the registered options, so an option without a row fails as surely as a row without an
// option.
TEST(optionTable, registryHoldsExactlyTheTableOptions) {
    config c;
    EXPECT_EQ(c.optionMap().size(), 97u);
    EXPECT_EQ(c.serverOptionMap().size(), 7u);
    std::set<std::string> own, server;
    for (const auto& row : kOptions) {
        auto& set = row.server ? server : own;
        // insert reports false for a name already in the set. With one set per registry, the two
        // "password" rows do not count as a repeat.
        EXPECT_TRUE(set.insert(row.name).second) << "row twice: " << row.name;
        const auto& map = row.server ? c.serverOptionMap() : c.optionMap();
        EXPECT_EQ(map.count(row.name), 1u) << row.name;
    }
    // The names in each set are found in registries of 97 and 7 entries, so a sum of 104 is
    // reached only if both are covered in full.
    EXPECT_EQ(own.size() + server.size(), 104u);
}

TEST(optionTable, eachRecordMatchesItsRow) {
    config c;
    for (const auto& row : kOptions) {
        SCOPED_TRACE(std::string(row.name) + (row.server ? " (server)" : ""));
        const optionEntry& e = entryOf(c, row);
        // Records hold pointers to members of config, so each call needs an object to act on, here
        // c.
        EXPECT_EQ((c.*e.defaultText)(), row.def);
        EXPECT_EQ((c.*e.getText)(1), row.def);
        EXPECT_EQ((c.*e.isMultiInstance)(), row.multi);
        EXPECT_EQ((c.*e.instanceCount)(), row.multi ? 0u : 1u);
        EXPECT_EQ(e.group, row.group);
        EXPECT_EQ(e.requiresRestart, row.restart);
        EXPECT_EQ(e.secret, row.secret);
        EXPECT_EQ(c.isSecretOption(row.name), row.secret);
        // Each record needs a function here, even one whose change posts nothing; such a record
        // holds noChangeNotify, and the next line tells the two kinds apart by that address.
        ASSERT_NE(e.changeNotify, nullptr);
        EXPECT_EQ(e.changeNotify == &noChangeNotify, std::string(row.codes).empty());
    }
}

// Runs each probe on each option, 104 x 8 = 832 cases, each with a config of its own so that no
// stored value reaches the next case.
TEST(optionTable, textConversionFollowsTheValueType) {
    for (const auto& row : kOptions) {
        for (const auto& probe : kProbes) {
            SCOPED_TRACE(std::string(row.name) + " <- '" + probe.text + "'");
            config c;
            const optionEntry& e = entryOf(c, row);
            (c.*e.setText)(3, probe.text);
            // setText is called with instance 3 throughout; a single option ignores that number,
            // and its value is then read at 0.
            const std::size_t at = row.multi ? 3 : 0;
            EXPECT_EQ((c.*e.getText)(at), expectedText(row.type, probe));
            if (row.multi) {
                // Slots below a stored instance hold the default; only it is present.
                EXPECT_EQ((c.*e.instanceCount)(), 4u);
                EXPECT_EQ((c.*e.getText)(1), row.def);
                // Instance 9 lies past the 4 slots, and reading it gives the default instead of
                // failing.
                EXPECT_EQ((c.*e.getText)(9), row.def);
                EXPECT_EQ((c.*e.presentInstances)(), std::vector<std::size_t>{3});
            } else {
                // A single option ignores the instance.
                EXPECT_EQ((c.*e.instanceCount)(), 1u);
                EXPECT_EQ((c.*e.getText)(7), expectedText(row.type, probe));
                // A single option lists no present instances even after it was set, so the list
                // cannot tell whether it has a value.
                EXPECT_TRUE((c.*e.presentInstances)().empty());
            }
            (c.*e.clear)();
            // clear must bring back the state of a fresh config: no instances for a multi option,
            // and the default text for both kinds.
            EXPECT_EQ((c.*e.instanceCount)(), row.multi ? 0u : 1u);
            EXPECT_EQ((c.*e.getText)(at), row.def);
            EXPECT_TRUE((c.*e.presentInstances)().empty());
        }
    }
}

// The stream default keeps six significant digits, so 1234567.0 comes back as 1.23457e+06: a
// double read as text and set again can lose digits. Text without a number gives 0.
TEST(optionTable, doublesPrintInTheStreamDefaultFormat) {
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {{"6.0", "6"}, {"0.25", "0.25"}, {"1234567.0", "1.23457e+06"}, {"0.000001", "1e-06"}, {"abc", "0"}};
    for (const auto& k : cases) {
        config c;
        const optionEntry& e = c.optionMap().at("xfadethreshold");
        (c.*e.setText)(0, k.in);
        EXPECT_EQ((c.*e.getText)(0), k.out) << k.in;
    }
}

TEST(optionTable, accessorsHaveTheOptionTypesAndDefaults) {
    config c;
    // The type checks are made at compile time, and decltype does not run the accessor. A changed
    // return type therefore stops the build before any test runs.
    static_assert(std::is_same<decltype(c.xfade()), unsigned>::value, "xfade");
    static_assert(std::is_same<decltype(c.serverport(1)), short>::value, "serverport");
    static_assert(std::is_same<decltype(c.outprotocol(1)), serverProtocol>::value, "outprotocol");
    static_assert(std::is_same<decltype(c.bitrate(1)), int>::value, "bitrate");
    static_assert(std::is_same<decltype(c.log()), bool>::value, "log");
    static_assert(std::is_same<decltype(c.djreplaygain()), double>::value, "djreplaygain");
    static_assert(std::is_same<decltype(c.logfile()), std::string>::value, "logfile");
    static_assert(std::is_same<decltype(c.streamid(1)), unsigned>::value, "streamid");
    EXPECT_EQ(c.adminport(), 0);
    EXPECT_EQ(c.xfade(), 1u);
    EXPECT_EQ(c.logfile(), "/tmp/vt_coder.log");
    EXPECT_EQ(c.bitrate(1), 96000);
    // An instance that was never stored reads as the default, however high its number.
    EXPECT_EQ(c.bitrate(1000), 96000);
    EXPECT_EQ(c.outprotocol(2), serverProtocol_v1);
    // The accessor ends in an underscore because public is a C++ keyword.
    EXPECT_EQ(c.public_(), 0);
    // Both registries have a "password", so the server's accessor carries a prefix; the two
    // defaults differ.
    EXPECT_EQ(c.server_password(), "");
    EXPECT_EQ(c.password(1), "plovex");
    EXPECT_EQ(c.streamurl(), kStreamUrl);
    // Reading password(1) above returned the default without creating the instance.
    EXPECT_FALSE(c.passwordInstanceExists(1));
    // Nothing starts by default.
    EXPECT_EQ(c.djport(), 0);
    EXPECT_EQ(c.djport2(), 0);
    EXPECT_EQ(c.flashpolicyserverport(), 0);
}

TEST(optionTable, everyStandardOptionChangesByNameWithItsCodes) {
    msgQueue queue;
    // The queue is a local object reached through a global pointer, so the pointer is cleared at
    // the end of the test, before the queue is destroyed.
    g_msgQueue = &queue;
    for (const auto& row : kOptions) {
        // Server options are not in optionMap; the server's "password" would otherwise be looked
        // up as the standard option of the same name.
        if (row.server)
            continue;
        SCOPED_TRACE(row.name);
        config c;
        // A restart row leaves this global true, which would make the next row without a restart
        // fail.
        g_restartNeeded = false;
        const std::string before = (c.*c.optionMap().at(row.name).getText)(0);
        // Switches kept as ints take only 0 and 1; flip every switch.
        const bool flag = c.optionMap().at(row.name).flag;
        // The new text must differ from the current value. A switch is flipped, so log goes from
        // "1" to "0"; any other option gets "7", as adminport does, or "8" if its default were
        // already "7".
        std::string text = flag ? (before == "1" ? "0" : "1") : std::string(row.def) == "7" ? "8" : "7";
        // The capture takes only what a sound card can.
        if (std::string(row.name) == "capturechannels") text = "1";
        // Still a change, since the default is 44100.
        if (std::string(row.name) == "capturesamplerate") text = "48000";
        // Options of other groups must be refused with an error that names them, and the refusal
        // must post nothing.
        if (row.group != 0) {
            try {
                c.setOptions({{row.name, text}});
                ADD_FAILURE() << "not refused";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), std::string("The option ") + row.name + " is not a standard option");
            }
            EXPECT_EQ(drain(queue), "");
            continue;
        }
        c.setOptions({{row.name, text}});
        // With xfade, "7" becomes the pending value and is what getOptions answers, while getText
        // still gives the running "1". No code is posted, because nothing has changed yet for the
        // running program.
        if (row.restart) {
            EXPECT_TRUE(g_restartNeeded);
            EXPECT_EQ(c.pendingValues().at(row.name), text);
            EXPECT_EQ((c.*c.optionMap().at(row.name).getText)(0), before);
            EXPECT_EQ(c.getOptions({row.name}).at(0).second, text);
            EXPECT_EQ(drain(queue), "");
        } else {
            EXPECT_FALSE(g_restartNeeded);
            EXPECT_TRUE(c.pendingValues().empty());
            // Applied at once: nothing is pending, and the posted codes must match in number and
            // order, as "8,3" for flashpolicyfile.
            EXPECT_EQ(drain(queue), row.codes);
        }
    }
    g_msgQueue = nullptr;
}

} // namespace
