// The admin API's operations on options and endpoints, called as the main
// thread calls them: the replies byte for byte, what they change in the
// configuration, the notifications they post, and the secrets they never show.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apiDirect.h"
#include "app/apiOperations.h"
#include "common/configFile.h"
#include "common/logCapture.h"

using apiDirect::body;
using apiDirect::opening;

namespace {

// The first endpoint leaves out samplerate and channels, so its XML shows the defaults 44100 and
// 2. The second has values with "<" and "&" to test escaping, and a password that its protocol
// does not use.
const char* const kEndpoints =
    "password_1=v1secret\noutprotocol_1=1\nendpointname_1=main\nencoder_1=mp3\nbitrate_1=128000\n"
    "serverip_1=127.0.0.1\nserverport_1=8000\nmp3quality_1=2\nmp3mode_1=1\n"
    "password_2=unused\noutprotocol_2=3\nendpointname_2=hlx\nencoder_2=aacp\nbitrate_2=64000\n"
    "samplerate_2=32000\nchannels_2=1\nserverip_2=a<b\nserverport_2=40000\nhlxstreamid_2=7\n"
    "hlxuserid_2=user&1\nhlxauth_2=hlxsecret\nhlxradiometadata_2=1\nhlxnewmetadata_2=0\n";

// Under protocol 1 the network part holds a block with the masked password. Its two line feeds
// come from the configuration above having an mp3 encoder and this protocol, so both constants
// must be changed together.
const char* const kMainEndpointXML =
    "<endpoint>\n<name>main</name>\n<encoder type=\"mp3\">\n"
    "<bitrate>128000</bitrate><samplerate>44100</samplerate><channels>2</channels><mp3>\n"
    "<quality>2</quality><mode>1</mode></mp3>\n</encoder>\n<network protocol=\"1\">\n"
    "<ip>127.0.0.1</ip><port>8000</port><vantor>\n<password>****</password></vantor>\n</network>\n</endpoint>\n";

// Under protocol 3 the network part is the hlx block: auth is masked, the userid is shown escaped,
// and password_2 does not appear. The aacp element is empty because the mp3 settings do not apply
// to it.
const char* const kHlxEndpointXML =
    "<endpoint>\n<name>hlx</name>\n<encoder type=\"aacp\">\n"
    "<bitrate>64000</bitrate><samplerate>32000</samplerate><channels>1</channels><aacp>\n</aacp>\n</encoder>\n"
    "<network protocol=\"3\">\n<ip>a&lt;b</ip><port>40000</port><hlx>\n<streamid>7</streamid>"
    "<userid>user&amp;1</userid><auth>****</auth><radiometadata>1</radiometadata><newmetadata>0</newmetadata>"
    "</hlx>\n</network>\n</endpoint>\n";

class apiOptions : public ::testing::Test {
protected:
    // Also called directly by a test that needs a fresh configuration for each of its cases, so it
    // has to work when run again without a TearDown between.
    void SetUp() override {
        testConfig::loadOptions(std::string(kEndpoints) + "adminpassword=topsecret\ndjcipher=cipherkey\n");
        g_restartNeeded = false;
        // The operations post through this global. The queue belongs to the fixture, so TearDown
        // must clear the pointer before the queue is destroyed.
        g_msgQueue = &m_queue;
    }
    void TearDown() override {
        g_msgQueue = nullptr;
        g_restartNeeded = false;
        g_config.reset();
    }

    // Taking the codes empties the queue, so a second call reports only what was posted since.
    std::vector<int> posted() { return apiDirect::drain(m_queue); }

    msgQueue m_queue;
};

// Asks the configuration itself, not the API, so a wrong reply cannot hide what was stored.
std::vector<std::string> endpointNames() {
    std::vector<endpointConfig> endpoints;
    g_config.getEndpoints(endpoints);
    std::vector<std::string> names;
    for (const auto& e : endpoints) names.push_back(e.name);
    return names;
}

TEST_F(apiOptions, testListsEveryFieldInKeyOrderEscaped) {
    // The fields come back sorted by key, a before b, although they are sent the other way round.
    // The value covers the five characters that XML escapes.
    const std::string reply = body(API_test, {{"op", "test"}, {"seq", "9"}, {"b", "2"}, {"a", "<&'\">"}});
    EXPECT_EQ(reply, opening("9") +
                         "<data>\n"
                         "<param>\n<key>a</key><value>&lt;&amp;&apos;&quot;&gt;</value></param>\n"
                         "<param>\n<key>b</key><value>2</value></param>\n"
                         "<param>\n<key>op</key><value>test</value></param>\n"
                         "<param>\n<key>seq</key><value>9</value></param>\n"
                         "</data>\n</response>\n");
}

TEST_F(apiOptions, theDebugCopyOfTestHidesEverySecretTheClientSent) {
    // Replaces the fixture's configuration; with apidebug on, the reply is also copied to the log.
    testConfig::loadOptions("apidebug=1");
    testLog::capture log;
    const apiForm form = {{"op", "test"}, {"seq", "1"}, {"adminpassword", "a1"}, {"djcipher", "c1"},
                          {"password", "p1"}, {"auth", "h1"}, {"djpassword", "d1"}, {"genre", "rock"}};
    const std::string reply = body(API_test, form);
    // The client gets its own values back unmasked. Only the logged copy may hide them, so the
    // same five are looked for in both, with opposite expectations.
    for (const char* secret : {"a1", "c1", "p1", "h1", "d1"})
        EXPECT_NE(reply.find(std::string("<value>") + secret + "</value>"), std::string::npos) << secret;
    const auto copies = log.linesStartingWith("[API] <?xml");
    ASSERT_EQ(copies.size(), 1u);
    const std::string& copy = copies[0];
    // The pattern includes the value tag, since a short text such as "a1" could turn up elsewhere
    // in the line.
    for (const char* secret : {"a1", "c1", "p1", "h1", "d1"})
        EXPECT_EQ(copy.find(std::string("<value>") + secret + "<"), std::string::npos) << secret;
    // A masked field keeps its element and its key, and an ordinary one such as genre stays
    // readable.
    EXPECT_NE(copy.find("<key>djpassword</key><value>****</value>"), std::string::npos);
    EXPECT_NE(copy.find("<key>genre</key><value>rock</value>"), std::string::npos);
    EXPECT_TRUE(log.contains("D [API] API_test called"));
}

TEST_F(apiOptions, eachOperationWithoutSeqDoesNothing) {
    // This reply has no seq to repeat, so it carries the badsyntax mark in place of it.
    const std::string missing = std::string(xmlHeader) + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>";
    EXPECT_EQ(body(API_setoptions, {{"op", "setoptions"}, {"aim", "x"}}), missing);
    EXPECT_EQ(g_config.aim(), "N/A");
    // An empty seq counts as a missing one.
    EXPECT_EQ(body(API_setendpoint, {{"op", "setendpoint"}, {"seq", ""}, {"name", "x"}, {"encoder", "mp3"}}), missing);
    EXPECT_EQ(body(API_deleteendpoint, {{"op", "deleteendpoint"}, {"name", "main"}}), missing);
    // Neither the endpoint to be added nor the one to be deleted was touched.
    EXPECT_EQ(endpointNames(), (std::vector<std::string>{"main", "hlx"}));
    EXPECT_FALSE(g_restartNeeded.load());
}

TEST_F(apiOptions, getoptionsListsTheTableInOrderWithSecretsHidden) {
    const std::string reply = body(API_getoptions, {{"op", "getoptions"}, {"seq", "2"}});
    const std::string head = opening("2") + "<data>\n<options>\n";
    // Fatal, because the rest of the test cuts the reply at these lengths.
    ASSERT_EQ(reply.compare(0, head.size(), head), 0) << reply;
    const std::string tail = "</options>\n</data>\n</response>\n";
    // Without this check a short reply would make the unsigned subtraction below wrap round, and
    // substr would throw.
    ASSERT_GE(reply.size(), head.size() + tail.size());
    EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail);
    static const char* const expected[] = {
        "<serverintrofile></serverintrofile><serverbackupfile></serverbackupfile><log>1</log>",
        "<flashpolicyfile>crossdomain.xml</flashpolicyfile>",
        "<shuffle>1</shuffle>",
        "<djcipher>****</djcipher>",
        "<adminport>0</adminport><adminpassword>****</adminpassword><adminuser>admin</adminuser>",
        "<capturesamplerate>44100</capturesamplerate><capturechannels>2</capturechannels>",
        "<calendarrewrite>1</calendarrewrite><nextlookahead>3</nextlookahead></options>",
    };
    // Each search starts where the previous fragment was found, so fragments in another order are
    // not found and fail. The fragments show defaults, masked secrets and the end of the table.
    std::size_t at = 0;
    for (const char* part : expected) {
        const std::size_t found = reply.find(part, at);
        ASSERT_NE(found, std::string::npos) << part;
        at = found;
    }
    for (const char* secret : {"topsecret", "cipherkey"}) EXPECT_EQ(reply.find(secret), std::string::npos);
    // 70 options, one element each, with no line feed between them.
    const std::string elements = reply.substr(head.size(), reply.size() - head.size() - tail.size());
    // The head and tail, which hold line feeds of their own, are cut off first.
    EXPECT_EQ(elements.find('\n'), std::string::npos);
    std::size_t closing = 0;
    // Counting closing tags counts elements: a "<" inside a value would be escaped, so "</" can
    // only start a tag. The step of 2 passes the match just counted.
    for (std::size_t p = elements.find("</"); p != std::string::npos; p = elements.find("</", p + 2)) ++closing;
    EXPECT_EQ(closing, 70u);
}

TEST_F(apiOptions, getoptionsShowsAPendingValueWhileTheOptionKeepsItsOwn) {
    // The true passed to opening stands for the announced restart, which this option needs before
    // it takes effect.
    ASSERT_EQ(body(API_setoptions, {{"op", "setoptions"}, {"seq", "3"}, {"streamtitle", "New & Co"}}),
              opening("3", true) + "</response>\n");
    // The running program still uses the old title; the new one only waits.
    EXPECT_EQ(g_config.streamtitle(), "N/A");
    const std::string reply = body(API_getoptions, {{"op", "getoptions"}, {"seq", "4"}});
    EXPECT_EQ(reply.compare(0, opening("4", true).size(), opening("4", true)), 0) << reply;
    EXPECT_NE(reply.find("<streamtitle>New &amp; Co</streamtitle>"), std::string::npos);
    // A change that waits for the restart is not announced to the running program.
    EXPECT_TRUE(posted().empty());
}

TEST_F(apiOptions, setoptionsAppliesAndPostsEachDistinctNotificationOnce) {
    struct batchCase {
        apiForm fields;
        std::vector<int> codes; // posted, in order
        bool restart;
    };
    // Two options with the same notification post it once: capturedevice and capturechannels give
    // a single 2, and djport and djport2 a single 4. Different ones are posted side by side, as 3
    // for adminport with 8 for flashpolicyserverport.
    static const batchCase cases[] = {
        {{{"shuffle", "1"}}, {}, false},                             // its current value: nothing at all
        {{{"shuffle", "0"}}, {}, false},                             // no notification of its own
        {{{"capturedevice", "/dev/dsp1"}, {"capturechannels", "1"}}, {2}, false},
        {{{"adminport", "8123"}, {"flashpolicyserverport", "8430"}}, {3, 8}, false},
        {{{"adminport", "8124"}, {"djport", "9000"}, {"djport2", "9002"}}, {3, 4}, false},
        {{{"xfade", "4"}, {"usemetadata", "0"}}, {}, true},          // xfade waits for the restart
    };
    for (const auto& c : cases) {
        // Loads the configuration anew and clears the restart flag, so no case sees what the one
        // before it changed.
        SetUp();
        SCOPED_TRACE(c.fields.begin()->first);
        apiForm form = c.fields;
        form["op"] = "setoptions";
        form["seq"] = "5";
        EXPECT_EQ(body(API_setoptions, form), opening("5", c.restart) + "</response>\n");
        // This also empties the queue, which SetUp does not do, so the next case starts with no
        // codes left over.
        EXPECT_EQ(posted(), c.codes);
        EXPECT_EQ(g_restartNeeded.load(), c.restart);
        for (const auto& field : c.fields) {
            // getOptions reports a pending value in place of the current one, so xfade reads 4
            // here although the checks after the loop still find 1.
            const auto values = g_config.getOptions({field.first});
            EXPECT_EQ(values[0].second, field.second) << field.first;
        }
    }
    // The last case changed xfade and usemetadata only. usemetadata took effect at once and xfade
    // did not, which shows that one batch can hold both kinds.
    EXPECT_EQ(g_config.shuffle(), 1); // the last case's fresh load
    EXPECT_EQ(g_config.xfade(), 1u);
    EXPECT_FALSE(g_config.usemetadata());
}

TEST_F(apiOptions, aRestartOptionSetBackToItsValueKeepsTheEarlierPendingValue) {
    body(API_setoptions, {{"op", "setoptions"}, {"seq", "1"}, {"genre", "jazz"}});
    // "N/A" is the value genre has at the moment, so the request counts as no change and leaves
    // the pending "jazz" alone.
    body(API_setoptions, {{"op", "setoptions"}, {"seq", "2"}, {"genre", "N/A"}});
    EXPECT_EQ(g_config.pendingValues(), (std::map<std::string, std::string>{{"genre", "jazz"}}));
    EXPECT_EQ(g_config.genre(), "N/A");
}

TEST_F(apiOptions, aRefusedBatchChangesNothing) {
    struct refusalCase {
        const char* name;
        const char* error;
    };
    // Three kinds of refusal: an endpoint's option, an unknown name, and options that only the
    // configuration file may set. The last kind is mostly paths and folders.
    static const refusalCase cases[] = {
        {"endpointname", "The option endpointname is not a standard option"},
        {"zzz", "Unknown option zzz"},
        {"logfile", "The option logfile can only be set in the configuration file"},
        {"calendarfile", "The option calendarfile can only be set in the configuration file"},
        {"playlists", "The option playlists can only be set in the configuration file"},
        {"archive", "The option archive can only be set in the configuration file"},
        {"flashpolicyfile", "The option flashpolicyfile can only be set in the configuration file"},
        {"vuimagedirectory", "The option vuimagedirectory can only be set in the configuration file"},
        {"serverintrofile", "The option serverintrofile can only be set in the configuration file"},
        {"serverbackupfile", "The option serverbackupfile can only be set in the configuration file"},
        {"replaygaintmpdir", "The option replaygaintmpdir can only be set in the configuration file"},
        {"djbroadcasts", "The option djbroadcasts can only be set in the configuration file"},
        {"inheritconfig", "The option inheritconfig can only be set in the configuration file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "adminport" and "aim" sort before every refused name, "xfade" after it.
        const apiForm form = {{"op", "setoptions"}, {"seq", "6"},     {"adminport", "8200"},
                              {"aim", "x"},         {c.name, "/etc/passwd"}, {"xfade", "3"}};
        // These errors carry no "setOptions" in front, unlike the errors about a value in the next
        // test.
        EXPECT_EQ(body(API_setoptions, form),
                  opening("6") + "<error>" + c.error + "</error></response>\n");
        // adminport and aim came before the refused name and were valid, yet both keep their
        // defaults. The whole batch has to be checked before any of it is stored.
        EXPECT_EQ(g_config.adminport(), 0);
        EXPECT_EQ(g_config.aim(), "N/A");
        // xfade would have shown up here, as a value waiting for the restart.
        EXPECT_TRUE(g_config.pendingValues().empty());
        EXPECT_FALSE(g_restartNeeded.load());
        EXPECT_TRUE(posted().empty());
    }
    // The refused path reached neither of these options, which keep their defaults.
    EXPECT_EQ(g_config.logfile(), "/tmp/vt_coder.log");
    EXPECT_EQ(g_config.flashpolicyfile(), "crossdomain.xml");
}

TEST_F(apiOptions, hostileValuesAreRefusedAndNothingOfTheBatchIsStored) {
    struct refusalCase {
        const char* name;
        std::string value;
        const char* error;
    };
    // Positions count from 0, so in "News\n" the line feed is at byte 4. The lower bounds differ:
    // flashpolicyserverport may be 0, adminport may not. So do the lengths: 4096 bytes for
    // adminpassword, 65280 for djcipher.
    const refusalCase cases[] = {
        {"djport", "abc", "The value of djport is not a whole number"},
        {"adminport", "0", "The value of adminport is out of range (1 to 65535)"},
        {"adminport", "70000", "The value of adminport is out of range (1 to 65535)"},
        {"flashpolicyserverport", "-1", "The value of flashpolicyserverport is out of range (0 to 65535)"},
        {"streamtitle", "News\nadminpassword=x", "The value of streamtitle holds a control character (0x0A) at byte 4"},
        {"genre", "Caf\xE9", "The value of genre is not valid UTF-8 at byte 3"},
        {"streamurl", "http://a/\x01", "The value of streamurl holds a control character (0x01) at byte 9"},
        {"adminpassword", std::string(70000, 'p'), "The value of adminpassword is longer than 4096 bytes (70000)"},
        {"djcipher", std::string(70000, 'c'), "The value of djcipher is longer than 65280 bytes (70000)"},
        {"xfadethreshold", "loud", "The value of xfadethreshold is not a number"},
        {"shuffle", "yes", "The value of shuffle is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Whether it sorts before or after the refused one, the good field is not stored.
        const apiForm form = {{"op", "setoptions"}, {"seq", "6"}, {"adminuser", "boss"}, {c.name, c.value}};
        EXPECT_EQ(body(API_setoptions, form),
                  opening("6") + "<error>setOptions " + c.error + "</error></response>\n");
        // The valid adminuser sorts after adminport and before djport, so over the cases it stands
        // on both sides of the refused field.
        EXPECT_EQ(g_config.adminuser(), "admin");
        EXPECT_EQ(g_config.adminport(), 0);
        EXPECT_EQ(g_config.djport(), 0);
        // The old password has to survive the refusal of a too long one.
        EXPECT_EQ(g_config.adminpassword(), "topsecret");
        EXPECT_TRUE(g_config.pendingValues().empty());
        EXPECT_FALSE(g_restartNeeded.load());
        EXPECT_TRUE(posted().empty());
    }
    // HTTP Basic authentication splits the login at its first colon, so a user name containing one
    // could not be entered again.
    EXPECT_EQ(body(API_setoptions, {{"op", "setoptions"}, {"seq", "7"}, {"adminuser", "bo:ss"}}),
              opening("7") + "<error>setOptions The value of adminuser holds a colon, which no login can carry</error>"
                             "</response>\n");
    EXPECT_EQ(g_config.adminuser(), "admin");
}

// The control is left out and the byte that is no UTF-8 shown as U+FFFD.
TEST_F(apiOptions, theRefusalTextIsEncodedAndTheRestartElementFollowsIt) {
    // Set beforehand to show that a refusal reports a restart still due from earlier. The element
    // then follows the error, with a line feed before the closing tag.
    g_restartNeeded = true;
    EXPECT_EQ(body(API_setoptions, {{"op", "setoptions"}, {"seq", "7"}, {"a<\x01\xe9", "1"}}),
              opening("7") + "<error>Unknown option a&lt;\xEF\xBF\xBD</error><restart>1</restart>\n</response>\n");
}

TEST_F(apiOptions, hiddenSecretsSentBackStayAndNewOnesAreStored) {
    // A client that reads the options and sends them all back sends the mask for the secrets.
    // Taking it literally would replace both with four asterisks.
    body(API_setoptions, {{"op", "setoptions"}, {"seq", "1"}, {"adminpassword", "****"}, {"djcipher", "****"},
                          {"adminuser", "boss"}});
    EXPECT_EQ(g_config.adminpassword(), "topsecret");
    EXPECT_EQ(g_config.djcipher(), "cipherkey");
    // The mask skips its own field only; the rest of the batch is applied.
    EXPECT_EQ(g_config.adminuser(), "boss");
    body(API_setoptions, {{"op", "setoptions"}, {"seq", "2"}, {"adminpassword", "fresh"}});
    EXPECT_EQ(g_config.adminpassword(), "fresh");
    // Not a secret: the text is stored as it is.
    body(API_setoptions, {{"op", "setoptions"}, {"seq", "3"}, {"adminuser", "****"}});
    EXPECT_EQ(g_config.adminuser(), "****");
}

TEST_F(apiOptions, setoptionsLogsItsCallWhateverApidebugSays) {
    testLog::capture log;
    // The configuration here does not turn apidebug on, yet the call is logged, at level I.
    // API_test logs its call at level D.
    body(API_setoptions, {{"op", "setoptions"}, {"seq", "1"}});
    EXPECT_TRUE(log.contains("I [API] API_setoptions called"));
}

TEST_F(apiOptions, getendpointsListsAllOrTheNamedOne) {
    // The endpoints come in the order of their numbers in the configuration.
    EXPECT_EQ(body(API_getendpoints, {{"op", "getendpoints"}, {"seq", "1"}}),
              opening("1") + "<data>\n<endpointlist>\n" + kMainEndpointXML + kHlxEndpointXML +
                  "</endpointlist>\n</data>\n</response>\n");
    EXPECT_EQ(body(API_getendpoints, {{"op", "getendpoints"}, {"seq", "2"}, {"name", "hlx"}}),
              opening("2") + "<data>\n<endpointlist>\n" + kHlxEndpointXML + "</endpointlist>\n</data>\n</response>\n");
    // An unknown name gives an empty list and no error, unlike deleteendpoint.
    EXPECT_EQ(body(API_getendpoints, {{"op", "getendpoints"}, {"seq", "3"}, {"name", "none"}}),
              opening("3") + "<data>\n<endpointlist>\n</endpointlist>\n</data>\n</response>\n");
}

TEST_F(apiOptions, setendpointAddsOrReplacesAndEchoesTheRecord) {
    // Name, ip and userid each hold characters that must be escaped in the reply but stored as
    // they were sent.
    const apiForm form = {{"op", "setendpoint"}, {"seq", "4"},          {"name", "new<1>"},    {"encoder", "mp3"},
                          {"bitrate", "64000"}, {"samplerate", "22050"}, {"channels", "1"},     {"quality", "3"},
                          {"mode", "1"},         {"protocol", "2"},       {"ip", "h\"st"},       {"port", "9001"},
                          {"password", "p"},     {"streamid", "5"},       {"userid", "u'1"},     {"auth", "k"},
                          {"radiometadata", "0"}, {"newmetadata", "1"}};
    // The reply repeats the record as stored, with the secret masked, and announces the restart.
    // Protocol 2 shows the hlx block, so the password is stored without appearing.
    EXPECT_EQ(body(API_setendpoint, form),
              opening("4", true) +
                  "<endpoint>\n<name>new&lt;1&gt;</name>\n<encoder type=\"mp3\">\n"
                  "<bitrate>64000</bitrate><samplerate>22050</samplerate><channels>1</channels><mp3>\n"
                  "<quality>3</quality><mode>1</mode></mp3>\n</encoder>\n<network protocol=\"2\">\n"
                  "<ip>h&quot;st</ip><port>9001</port><hlx>\n<streamid>5</streamid><userid>u&apos;1</userid>"
                  "<auth>****</auth><radiometadata>0</radiometadata><newmetadata>1</newmetadata></hlx>\n"
                  "</network>\n</endpoint>\n</response>\n");
    EXPECT_TRUE(g_restartNeeded.load());
    std::vector<endpointConfig> endpoints;
    g_config.getEndpoints(endpoints);
    // Fatal, since the next line reads the third element. The new endpoint goes to the end of the
    // list.
    ASSERT_EQ(endpoints.size(), 3u);
    const endpointConfig& e = endpoints[2];
    EXPECT_EQ(e.name, "new<1>");
    EXPECT_EQ(e.bitrate, 64000);
    EXPECT_EQ(e.outprotocol, serverProtocol_v2);
    EXPECT_EQ(e.hlxauth, "k");
    EXPECT_EQ(e.password, "p");
    EXPECT_FALSE(e.hlxradiometadata);
    EXPECT_TRUE(e.hlxnewmetadata);

    // Replaced by name: "****" keeps both secrets, the rest is new.
    body(API_setendpoint, {{"op", "setendpoint"}, {"seq", "5"}, {"name", "new<1>"}, {"encoder", "aacp"},
                           {"protocol", "3"}, {"password", "****"}, {"auth", "****"}, {"bitrate", "32000"},
                           {"samplerate", "44100"}, {"channels", "2"}, {"port", "9001"}});
    g_config.getEndpoints(endpoints);
    // Still three: the record with the same name was replaced, and getEndpoints refilled the
    // vector instead of adding to it.
    ASSERT_EQ(endpoints.size(), 3u);
    EXPECT_EQ(endpoints[2].encoder, "aacp");
    EXPECT_EQ(endpoints[2].bitrate, 32000);
    // The first request stored "p" and "k"; had the mask been taken as the new value, both would
    // read "****".
    EXPECT_EQ(endpoints[2].password, "p");
    EXPECT_EQ(endpoints[2].hlxauth, "k");
}

// A record that reads back otherwise, or that no encoder can be made of,
// would fail only after the restart: refused, naming the field.
TEST_F(apiOptions, setendpointRefusesWhatTheFileOrTheEncoderCouldNotUse) {
    struct refusal {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string error;
    };
    // Each case overrides a few fields of a usable mp3 form. An empty number is read as 0, which
    // is why an empty channels field is reported as channels=0 and an empty bitrate as bitrate=0.
    // The texts name both the form's field and the configuration's option, such as mode and
    // mp3mode.
    const refusal cases[] = {
        {{{"port", ""}}, "The field port is not a whole number from 1 to 65535"},
        {{{"name", ""}}, "The field name is empty"},
        {{{"name", "  "}}, "The field name is only blanks"},
        {{{"name", " new"}}, "The field name begins or ends with a blank, which the configuration file does not keep"},
        {{{"password", "pw "}},
         "The field password begins or ends with a blank, which the configuration file does not keep"},
        {{{"auth", " k"}}, "The field auth begins or ends with a blank, which the configuration file does not keep"},
        {{{"channels", ""}}, "The field channels does not fit the encoder: channels=0, an encoder takes 1 or 2 channels"},
        {{{"channels", "70000"}},
         "The field channels does not fit the encoder: channels=70000, an encoder takes 1 or 2 channels"},
        {{{"samplerate", "70000"}},
         "The field samplerate does not fit the encoder: samplerate=70000, not a rate the mp3 encoder takes (8000, "
         "11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000)"},
        {{{"bitrate", ""}}, "The field bitrate does not fit the encoder: bitrate=0, below 8000 bit/s"},
        {{{"mode", "3"}, {"channels", "1"}},
         "The field mode does not fit the encoder: mp3mode=3, the mp3 encoder takes 0 (joint stereo) or 1 (stereo)"},
        {{{"mode", "-1"}},
         "The field mode does not fit the encoder: mp3mode=-1, the mp3 encoder takes 0 (joint stereo) or 1 (stereo)"},
        {{{"quality", "70000"}}, "The field quality does not fit the encoder: mp3quality=70000, the mp3 encoder takes 0 to 3"},
        {{{"encoder", "aacp"}, {"samplerate", "44000"}},
         "The field samplerate does not fit the encoder: samplerate=44000, not a rate the aacp encoder takes (7350, "
         "8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200 or 96000)"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.error);
        apiForm form{{"op", "setendpoint"}, {"seq", "1"},          {"name", "new"},      {"encoder", "mp3"},
                     {"bitrate", "128000"}, {"samplerate", "44100"}, {"channels", "2"},   {"port", "9000"}};
        // Assignment by key overwrites the usable value, so the error can only come from the
        // fields of the case.
        for (const auto& f : c.fields) form[f.first] = f.second;
        EXPECT_EQ(body(API_setendpoint, form), opening("1") + "<error>setEndpoint " + c.error + "</error>\n</response>\n");
        // A refused record must not appear under its name, and with nothing stored no restart is
        // due.
        EXPECT_EQ(endpointNames(), (std::vector<std::string>{"main", "hlx"}));
        EXPECT_FALSE(g_restartNeeded.load());
    }
    // The same form with usable values is stored; aacp ignores the mp3 settings.
    apiForm form{{"op", "setendpoint"}, {"seq", "2"},          {"name", "new"},    {"encoder", "aacp"},
                 {"bitrate", "96000"},  {"samplerate", "48000"}, {"channels", "1"}, {"port", "9000"},
                 {"mode", "9"},         {"quality", "9"}};
    // mode 9 and quality 9 would both be refused for mp3, so their acceptance shows that the
    // checks follow the encoder chosen.
    EXPECT_EQ(body(API_setendpoint, form).find("<error>"), std::string::npos);
    EXPECT_EQ(endpointNames(), (std::vector<std::string>{"main", "hlx", "new"}));
}

TEST_F(apiOptions, setendpointRefusesAnUnknownEncoder) {
    // The names are matched exactly, by case as well, so "MP3" is refused. The last one holds
    // markup, which the error must show escaped.
    static const char* const encoders[] = {"", "aac", "MP3", "ogg", "mp3<x y=\"1\">"};
    for (const char* encoder : encoders) {
        SCOPED_TRACE(encoder);
        EXPECT_EQ(body(API_setendpoint, {{"op", "setendpoint"}, {"seq", "2"}, {"name", "x"}, {"encoder", encoder},
                                         {"port", "8000"}}),
                  opening("2") + "<error>Unknown encoder type " + xmlEscaped(encoder) + "</error>\n</response>\n");
        EXPECT_EQ(endpointNames(), (std::vector<std::string>{"main", "hlx"}));
        EXPECT_FALSE(g_restartNeeded.load());
    }
    // Besides mp3 and aacp, "mpeg" is accepted too. The encoder also serves as the endpoint's
    // name, so three records are added and none replaces another.
    for (const char* encoder : {"mp3", "mpeg", "aacp"})
        EXPECT_NE(body(API_setendpoint, {{"op", "setendpoint"}, {"seq", "3"}, {"name", encoder}, {"encoder", encoder},
                                         {"bitrate", "128000"}, {"samplerate", "44100"}, {"channels", "2"},
                                         {"port", "8000"}})
                      .find("<encoder type=\""),
                  std::string::npos);
    EXPECT_EQ(endpointNames(), (std::vector<std::string>{"main", "hlx", "mp3", "mpeg", "aacp"}));
}

TEST_F(apiOptions, setendpointRefusesWhatItCouldNotStoreOrUse) {
    struct refusal {
        const char* field;
        std::string value;
        const char* error;
    };
    // The first case shows why controls are refused: the configuration file has one option to a
    // line, so the text after the line feed would become an option of its own. The bytes C0 80 are
    // an overlong form of zero, which UTF-8 forbids. Twenty nines overflow any integer type and
    // must be refused, not cut. Of the numbers here only streamid may be negative.
    const refusal cases[] = {
        {"ip", "a\nencoder_1=zzz", "The field ip holds a control character (0x0A) at byte 1"},
        {"name", "main\x01", "The field name holds a control character (0x01) at byte 4"},
        {"name", "Caf\xE9", "The field name is not valid UTF-8 at byte 3"},
        {"password", "p\r", "The field password holds a control character (0x0D) at byte 1"},
        {"password", std::string(70000, 'p'), "The field password is longer than 65280 bytes (70000)"},
        {"userid", "\xC0\x80", "The field userid is not valid UTF-8 at byte 0"},
        {"auth", "k\tk", "The field auth holds a control character (0x09) at byte 1"},
        {"port", "0", "The field port is not a whole number from 1 to 65535"},
        {"port", "65536", "The field port is not a whole number from 1 to 65535"},
        {"port", "http", "The field port is not a whole number from 1 to 65535"},
        {"port", "-1", "The field port is not a whole number from 1 to 65535"},
        {"bitrate", "64000x", "The field bitrate is not a whole number from 0 to 2147483647"},
        {"bitrate", "99999999999999999999", "The field bitrate is not a whole number from 0 to 2147483647"},
        {"samplerate", "-44100", "The field samplerate is not a whole number from 0 to 2147483647"},
        {"protocol", "7", "The field protocol is not a whole number from 1 to 3"},
        {"streamid", "one", "The field streamid is not a whole number from -2147483648 to 2147483647"},
        {"radiometadata", "true", "The field radiometadata is not a whole number from 0 to 1"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.error);
        // The replacement of an endpoint that exists: a refusal leaves it as it was.
        apiForm form{{"op", "setendpoint"}, {"seq", "2"},          {"name", "main"},   {"encoder", "mp3"},
                     {"bitrate", "128000"}, {"samplerate", "44100"}, {"channels", "2"}, {"port", "9000"}};
        // When the case is about the name itself this replaces "main", so the request would have
        // added a record instead of replacing one.
        form[c.field] = c.value;
        EXPECT_EQ(body(API_setendpoint, form),
                  opening("2") + "<error>setEndpoint " + c.error + "</error>\n</response>\n");
        EXPECT_EQ(endpointNames(), (std::vector<std::string>{"main", "hlx"}));
        EXPECT_FALSE(g_restartNeeded.load());
        // The names alone would not show a half-made replacement, so the whole record is compared
        // with its original XML.
        EXPECT_EQ(body(API_getendpoints, {{"op", "getendpoints"}, {"seq", "3"}, {"name", "main"}}),
                  opening("3") + "<data>\n<endpointlist>\n" + kMainEndpointXML + "</endpointlist>\n</data>\n</response>\n");
    }
}

TEST_F(apiOptions, deleteendpointAnswersTheRemovedRecordOrNotFound) {
    // The name that was not found is quoted escaped.
    EXPECT_EQ(body(API_deleteendpoint, {{"op", "deleteendpoint"}, {"seq", "1"}, {"name", "ghost<"}}),
              opening("1") + "<error>Endpoint ghost&lt; not found</error>\n</response>\n");
    EXPECT_FALSE(g_restartNeeded.load());
    // The reply holds the record as it was before its removal, password masked. The restart
    // element comes after it, not in the opening.
    EXPECT_EQ(body(API_deleteendpoint, {{"op", "deleteendpoint"}, {"seq", "2"}, {"name", "main"}}),
              opening("2") + kMainEndpointXML + "<restart>1</restart>\n</response>\n");
    EXPECT_EQ(endpointNames(), (std::vector<std::string>{"hlx"}));
    // The second deletion fails and changes nothing, but the restart made necessary by the first
    // is still due and still reported.
    EXPECT_EQ(body(API_deleteendpoint, {{"op", "deleteendpoint"}, {"seq", "3"}, {"name", "main"}}),
              opening("3") + "<error>Endpoint main not found</error>\n<restart>1</restart>\n</response>\n");
}

} // namespace
