// Endpoint, DJ and playlist records from the per-instance options, and the
// endpoint changes made at run time.

#include <gtest/gtest.h>

#include "config/config.h"
#include "configTestFiles.h"

namespace {

// Fixture around one config object and the global restart flag. The flag outlives a test, so it is
// cleared before and after each one; a test that finds it true has therefore raised it itself.
class configRecords : public configFiles {
protected:
    void SetUp() override {
        configFiles::SetUp();
        g_restartNeeded = false;
    }
    void TearDown() override {
        g_restartNeeded = false;
        configFiles::TearDown();
    }
    // Returns copies in a new vector. A result taken before setEndpoint() or deleteEndpoint() does
    // not follow the change, so the tests call this again after each of them.
    std::vector<endpointConfig> endpoints() {
        std::vector<endpointConfig> out;
        m_config.getEndpoints(out);
        return out;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& e : endpoints())
            out.push_back(e.name);
        return out;
    }
    // The ASSERT leaves only this helper when the load fails; the calling test still runs on and
    // its own checks then fail as well.
    void load(const std::string& text) { ASSERT_TRUE(m_config.load(write("a.conf", text))); }

    config m_config;
};

// Builds a record whose values differ from the defaults checked in
// endpointRecordCarriesEveryOption, such as mp3 against aacp and 22050 against 44100. A field that
// setEndpoint() failed to store would show its default there and be noticed.
endpointConfig record(const std::string& name, int bitrate) {
    endpointConfig r;
    r.name = name;
    r.encoder = "mp3";
    r.bitrate = bitrate;
    r.samplerate = 22050;
    r.channels = 1;
    r.mp3quality = 2;
    r.mp3mode = 3;
    r.outprotocol = serverProtocol_v2;
    r.serverip = "10.0.0.1";
    r.serverport = 70000; // stored as its low 16 bits
    r.password = "pw";
    r.hlxstreamid = 5;
    r.hlxuserid = "user";
    r.hlxauth = "auth";
    r.hlxradiometadata = true;
    r.hlxnewmetadata = false;
    return r;
}

TEST_F(configRecords, endpointsNeedAPasswordAndACount) {
    // The second case has a password, a name and a bitrate but no outprotocol, and is not listed;
    // the fourth has an outprotocol but no password, and is not listed either. The third shows
    // that a gap is allowed and that the default name takes the instance number: instance 3 alone
    // is endpoint3, not endpoint1.
    static const struct {
        const char* file;
        const char* names; // listed endpoints, comma-separated
    } cases[] = {
        {"password_1=a\noutprotocol_1=1\npassword_2=b\noutprotocol_2=3\n", "endpoint1,endpoint2"},
        {"password_1=a\noutprotocol_1=1\npassword_2=b\nbitrate_2=1\nendpointname_2=two\n", "endpoint1"},
        {"password_3=c\noutprotocol_3=1\n", "endpoint3"},
        {"bitrate_2=1\noutprotocol_2=1\n", ""},
        {"", ""},
    };
    for (const auto& k : cases) {
        // A new object for each case keeps the options of the previous file out of the result.
        config c;
        ASSERT_TRUE(c.load(write("a.conf", k.file)));
        // getEndpoints() fills a std::list here and a std::vector in the fixture, so it has to go
        // on accepting both containers.
        std::list<endpointConfig> list;
        c.getEndpoints(list);
        std::string listed;
        for (const auto& e : list)
            listed += (listed.empty() ? "" : ",") + e.name;
        EXPECT_EQ(listed, k.names) << k.file;
    }
}

TEST_F(configRecords, endpointRecordCarriesEveryOption) {
    load("password_1=a\noutprotocol_1=1\npassword_2=b\noutprotocol_2=3\n");
    auto eps = endpoints();
    ASSERT_EQ(eps.size(), 2u);
    // The option values map to the protocol constants: 1 gives serverProtocol_v1 and 3 gives
    // serverProtocol_v21. The remaining checks on the second record are defaults, since the file
    // sets only its password and protocol.
    EXPECT_EQ(eps[0].outprotocol, serverProtocol_v1);
    EXPECT_EQ(eps[1].outprotocol, serverProtocol_v21);
    EXPECT_EQ(eps[1].password, "b");
    EXPECT_EQ(eps[1].serverport, 8000);
    EXPECT_EQ(eps[1].encoder, "aacp");
    EXPECT_EQ(eps[1].bitrate, 96000);
    EXPECT_EQ(eps[1].samplerate, 44100);
    EXPECT_EQ(eps[1].channels, 2);
    EXPECT_EQ(eps[1].hlxstreamid, 1);
    EXPECT_FALSE(eps[1].hlxradiometadata);
    EXPECT_TRUE(eps[1].hlxnewmetadata);

    // Every field survives a store and a listing; the port keeps its low 16 bits, signed.
    m_config.setEndpoint(record("endpoint2", 128000));
    // The earlier list is a copy from before the store, so it has to be fetched again. The size
    // stays 2 because the name matched instance 2.
    eps = endpoints();
    ASSERT_EQ(eps.size(), 2u);
    const endpointConfig& e = eps[1];
    EXPECT_EQ(e.name, "endpoint2");
    EXPECT_EQ(e.encoder, "mp3");
    EXPECT_EQ(e.bitrate, 128000);
    EXPECT_EQ(e.samplerate, 22050);
    EXPECT_EQ(e.channels, 1);
    EXPECT_EQ(e.mp3quality, 2);
    EXPECT_EQ(e.mp3mode, 3);
    EXPECT_EQ(e.outprotocol, serverProtocol_v2);
    EXPECT_EQ(e.serverip, "10.0.0.1");
    // 70000 - 65536 = 4464. That is below 32768, so the signed reading gives the same number.
    EXPECT_EQ(e.serverport, 4464);
    EXPECT_EQ(e.password, "pw");
    EXPECT_EQ(e.hlxstreamid, 5);
    EXPECT_EQ(e.hlxuserid, "user");
    EXPECT_EQ(e.hlxauth, "auth");
    EXPECT_TRUE(e.hlxradiometadata);
    EXPECT_FALSE(e.hlxnewmetadata);
    EXPECT_TRUE(g_restartNeeded);
}

TEST_F(configRecords, setEndpointReplacesByNameOrAppends) {
    load("password_1=a\noutprotocol_1=1\npassword_2=b\noutprotocol_2=3\n");
    // No endpoint has this name, so the record goes behind the two loaded ones. The second call
    // finds it and overwrites it: the size stays 3 and the bitrate goes from 1 to 2.
    m_config.setEndpoint(record("fresh", 1));
    EXPECT_EQ(names(), (std::vector<std::string>{"endpoint1", "endpoint2", "fresh"}));
    m_config.setEndpoint(record("fresh", 2));
    ASSERT_EQ(endpoints().size(), 3u);
    EXPECT_EQ(endpoints()[2].bitrate, 2);
    EXPECT_TRUE(g_restartNeeded);

    // A config that never loaded a file accepts an endpoint too. It takes instance 1, so the
    // default values there do not count as an existing endpoint.
    config empty;
    empty.setEndpoint(record("first", 1));
    std::vector<endpointConfig> eps;
    empty.getEndpoints(eps);
    ASSERT_EQ(eps.size(), 1u);
    EXPECT_EQ(eps[0].name, "first");
    EXPECT_TRUE(empty.passwordInstanceExists(1));
}

TEST_F(configRecords, setEndpointRefusesLineBreaks) {
    load("password_1=a\noutprotocol_1=1\n");
    static const char* const bad[] = {"a\nb", "a\rb", "a\0b"};
    for (const char* text : bad) {
        // The explicit length of 3 is needed for the last text: built from the pointer alone, the
        // string would end at the NUL and hold just "a", which is a valid value.
        const std::string value(text, 3);
        for (int field = 0; field < 6; ++field) {
            // A fresh record in each round leaves exactly one bad field, so each of the 3 x 6 = 18
            // combinations is refused because of that field alone.
            endpointConfig r = record("endpoint1", 1);
            std::string* fields[] = {&r.name, &r.encoder, &r.serverip, &r.password, &r.hlxuserid, &r.hlxauth};
            *fields[field] = value;
            // Cleared inside the loop so that each refusal proves for itself that the flag is not
            // raised when nothing is stored.
            g_restartNeeded = false;
            EXPECT_THROW(m_config.setEndpoint(r), std::runtime_error) << field;
            EXPECT_FALSE(g_restartNeeded);
        }
    }
    // The stored password is still "a" while the refused records carried "pw" or a bad text, so no
    // refusal left a half-written endpoint. The size of 1 shows that a bad name was not appended
    // as a new endpoint.
    auto eps = endpoints();
    ASSERT_EQ(eps.size(), 1u);
    EXPECT_EQ(eps[0].password, "a");
}

TEST_F(configRecords, deleteEndpointMovesLaterOnesDown) {
    load("password_1=a\noutprotocol_1=1\npassword_2=b\noutprotocol_2=3\npassword_3=c\noutprotocol_3=1\n");
    // Receives the deleted endpoint, so the caller can still read its values after it has left the
    // configuration.
    endpointConfig removed;
    ASSERT_TRUE(m_config.deleteEndpoint("endpoint1", removed));
    EXPECT_EQ(removed.password, "a");
    EXPECT_TRUE(g_restartNeeded);
    auto eps = endpoints();
    ASSERT_EQ(eps.size(), 2u);
    // The name moves along with the endpoint. Instance 2 was called endpoint2 by default and keeps
    // that name in slot 1, instead of turning into endpoint1.
    EXPECT_EQ(eps[0].name, "endpoint2");
    EXPECT_EQ(eps[0].password, "b");
    EXPECT_EQ(eps[1].name, "endpoint3");
    EXPECT_EQ(eps[1].password, "c");
    // The old last instance no longer exists at all.
    EXPECT_FALSE(m_config.passwordInstanceExists(3));
}

TEST_F(configRecords, deleteEndpointOfAnUnknownNameChangesNothing) {
    load("password_1=a\noutprotocol_1=1\n");
    endpointConfig removed;
    EXPECT_FALSE(m_config.deleteEndpoint("nosuch", removed));
    // This also shows that a load by itself does not raise the flag, which the tests that expect
    // it after a change rely on.
    EXPECT_FALSE(g_restartNeeded);
    EXPECT_EQ(endpoints().size(), 1u);
    // With no file loaded, even the default name of instance 1 finds nothing to delete.
    config empty;
    EXPECT_FALSE(empty.deleteEndpoint("endpoint1", removed));
}

TEST_F(configRecords, deleteEndpointNeverCreatesOne) {
    // Instance 2 is no endpoint: moving it down must leave a gap, not a
    // record with empty texts.
    load("password_1=a\noutprotocol_1=1\nbitrate_2=5\npassword_3=c\noutprotocol_3=1\n");
    endpointConfig removed;
    ASSERT_TRUE(m_config.deleteEndpoint("endpoint1", removed));
    // Deleting instance 1 moves 2 to 1 and 3 to 2. The old instance 2 had no password, so slot 1
    // stays without one, endpoint3 sits in slot 2 and slot 3 is gone.
    EXPECT_FALSE(m_config.passwordInstanceExists(1));
    EXPECT_TRUE(m_config.passwordInstanceExists(2));
    EXPECT_FALSE(m_config.passwordInstanceExists(3));
    EXPECT_EQ(names(), std::vector<std::string>{"endpoint3"});
    // Slot 1 reads the default again: the stray bitrate of 5 was not carried down with the move.
    EXPECT_EQ(m_config.bitrate(1), 96000);
    // The remaining endpoint is found behind the gap in slot 1, and deleting it empties the list.
    ASSERT_TRUE(m_config.deleteEndpoint("endpoint3", removed));
    EXPECT_TRUE(endpoints().empty());
}

TEST_F(configRecords, djAccountsFromTheOptions) {
    // A missing password or priority takes the default. When two instances share a login, the
    // later one wins, so "same" ends up with password b. A password without a login makes no
    // account.
    static const struct {
        const char* file;
        const char* accounts; // login:password:priority, comma-separated
    } cases[] = {
        {"djlogin_1=anna\ndjpassword_1=secret\n", "anna:secret:1"},
        {"djlogin_1=anna\ndjlogin_3=ben\ndjpriority_3=5\n", "anna:marlo:1,ben:marlo:5"},
        {"djlogin_1=same\ndjpassword_1=a\ndjlogin_2=same\ndjpassword_2=b\n", "same:b:1"},
        {"djpassword_1=orphan\n", ""},
        {"", ""},
    };
    for (const auto& k : cases) {
        config c;
        ASSERT_TRUE(c.load(write("a.conf", k.file)));
        std::string listed;
        for (const auto& dj : c.getDJs()) {
            EXPECT_EQ(dj.first, dj.second.login);
            // No case sets a ban or one of these flags, so an account read from the options has to
            // start with all of them off.
            EXPECT_EQ(dj.second.bannedUntil, 0);
            EXPECT_FALSE(dj.second.enabled);
            EXPECT_FALSE(dj.second.cFlag);
            EXPECT_FALSE(dj.second.archive);
            listed += (listed.empty() ? "" : ",") + dj.first + ":" + dj.second.password + ":" +
                      std::to_string(dj.second.priority);
        }
        EXPECT_EQ(listed, k.accounts) << k.file;
    }
    // The defaults of a plain djInfo are the ones the table above expects for a missing priority
    // and password.
    djInfo d;
    EXPECT_EQ(d.priority, 1);
    EXPECT_EQ(d.login, "dj");
    EXPECT_EQ(d.password, "marlo");
}

// An instance without a name or a path is skipped, with a warning; the
// ones after it are read (a blank name once stopped the list there, and the
// next rewrite erased every later playlist).
TEST_F(configRecords, namedPlaylistsSkipAnIncompleteInstanceAndGoOn) {
    // The third case separates absent from incomplete: nothing is set for instance 1, so it causes
    // no warning. In the fifth case two instances share a name and the later path wins, with a
    // warning that names both numbers.
    static const struct {
        const char* file;
        const char* playlists;
        // The expected deferred messages joined by '|'. An empty text means that there must be
        // none.
        const char* warnings;
    } cases[] = {
        {"playlistfilename_1=a\nplaylistfilepath_1=/p/a.lst\nplaylistfilename_2=b\nplaylistfilepath_2=/p/b.lst\n",
         "a=/p/a.lst,b=/p/b.lst", ""},
        {"playlistfilename_1=a\nplaylistfilepath_1=/p/a.lst\nplaylistfilename_2=b\n", "a=/p/a.lst",
         "[CONFIG] Named playlist 2 (b) is skipped: it has no playlistfilepath"},
        {"playlistfilename_2=b\nplaylistfilepath_2=/p/b.lst\n", "b=/p/b.lst", ""},
        {"playlistfilename_1=  \nplaylistfilepath_1=/p/x.lst\nplaylistfilename_2=b\nplaylistfilepath_2=/p/b.lst\n",
         "b=/p/b.lst", "[CONFIG] Named playlist 1 is skipped: it has no playlistfilename"},
        {"playlistfilename_1=a\nplaylistfilepath_1=/p/a.lst\nplaylistfilename_2=a\nplaylistfilepath_2=/p/b.lst\n",
         "a=/p/b.lst", "[CONFIG] Named playlist 1 (a) is replaced by playlist 2 of the same name"},
        {"", "", ""},
    };
    for (const auto& k : cases) {
        config c;
        ASSERT_TRUE(c.load(write("a.conf", k.file)));
        std::string listed;
        for (const auto& pl : c.getPlaylists())
            listed += (listed.empty() ? "" : ",") + pl.first + "=" + pl.second;
        EXPECT_EQ(listed, k.playlists) << k.file;
        std::string warnings;
        for (const std::string& w : c.deferredMessages()) warnings += (warnings.empty() ? "" : "|") + w;
        EXPECT_EQ(warnings, k.warnings) << k.file;
    }
}

// A login of blanks reads as none: that account is skipped, the others stay.
TEST_F(configRecords, djAccountsWithoutALoginAreSkipped) {
    config c;
    // Account 2 has a blank login, and accounts 1 and 4 share one. Four instances therefore give
    // two accounts, and anna has the password of account 4.
    ASSERT_TRUE(c.load(write("a.conf", "djlogin_1=anna\ndjpassword_1=a\ndjlogin_2=   \ndjpassword_2=b\n"
                                       "djlogin_3=ben\ndjpassword_3=c\ndjlogin_4=anna\ndjpassword_4=d\n")));
    const auto djs = c.getDJs();
    ASSERT_EQ(djs.size(), 2u);
    EXPECT_EQ(djs.at("anna").password, "d");
    EXPECT_EQ(djs.at("ben").password, "c");
    std::string warnings;
    for (const std::string& w : c.deferredMessages()) warnings += (warnings.empty() ? "" : "|") + w;
    EXPECT_EQ(warnings, "[CONFIG] DJ account 2 is skipped: its djlogin is empty|"
                        "[CONFIG] DJ account 1 (anna) is replaced by account 4 of the same login");
}

// The file holds endpoints 1 to 1024: one past them is refused, not stored
// to be lost at the restart; one of them is still replaced.
TEST_F(configRecords, setEndpointRefusesAnEndpointPastTheFileLimit) {
    config c;
    // One endpoint in slot 1024 is enough to reach the limit. A new one goes behind the last
    // instance and does not fill the free slots below it, so it would become 1025.
    ASSERT_TRUE(c.load(write("a.conf", "endpointname_1024=last\npassword_1024=p\noutprotocol_1024=1\n")));
    endpointConfig e;
    e.name = "new";
    e.encoder = "mp3";
    e.password = "p";
    // Caught by hand because the text of the error is checked too; ADD_FAILURE reports the case
    // where nothing is thrown.
    try {
        c.setEndpoint(e);
        ADD_FAILURE() << "stored";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "setEndpoint There are already 1024 endpoints, the most the configuration file holds");
    }
    e.name = "last";
    e.bitrate = 64000;
    c.setEndpoint(e);
    std::vector<endpointConfig> endpoints;
    c.getEndpoints(endpoints);
    ASSERT_EQ(endpoints.size(), 1u);
    // The number is the instance, not the place in the list: the only endpoint listed still has
    // number 1024 after it was replaced.
    EXPECT_EQ(endpoints[0].number, 1024u);
    EXPECT_EQ(endpoints[0].bitrate, 64000);
}

} // namespace
