// The admin API's status and log operations, called as the main thread
// calls them: which source the status names with its details, and the log
// records each logdata call hands over exactly once.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apiDirect.h"
#include "app/apiLogger.h"
#include "app/apiOperations.h"
#include "audio/decodedDataBuffer.h"
#include "audio/sharedFlags.h"
#include "common/configFile.h"
#include "common/freePort.h"
#include "common/logCapture.h"
#include "output/broadcastStallManager.h"
#include "output/sourceAndEndpointManager.h"
#include "programming/djManager.h"
#include "support/thread.h"

using apiDirect::body;
using apiDirect::opening;

namespace {

// Calls the API operations directly and compares the XML they return, mostly as whole strings, so
// escaping, element order and line breaks are all part of what is checked. Each test first sets
// the process-wide state the operations read: the configuration, the capture and restart flags,
// the DJ manager and the API logger. The fixtures put that state back afterwards, because a
// leftover flag or pointer would change the next test's reply. The log tests also depend on call
// order, since a logdata call empties what earlier log calls queued.
const char* const kStatusEnd = "<endpointlist>\n</endpointlist>\n</status>\n</data>\n</response>\n";

class apiStatus : public ::testing::Test {
protected:
    // The device and input names contain `<` and `&` on purpose, so a reply that copies them
    // unescaped fails the comparison. Sample rate and channels are not set here, yet the capture
    // test expects 44100 and 2.
    void SetUp() override {
        testConfig::loadOptions("capturedevice=/dev/a<b\ncaptureinput=line&1\n");
        g_restartNeeded = false;
        g_captureActive = false;
    }
    void TearDown() override {
        g_captureActive = false;
        g_djManager = nullptr;
        g_restartNeeded = false;
        g_config.reset();
    }
};

// A DJ manager with one account on the air.
class djOnAir {
public:
    // Permission takes two steps, the run request and then the continue request, and the manager
    // is published only after both. The login, address, port and stream type given here are the
    // values the DJ test expects back. The checks are EXPECT because ASSERT returns from the
    // function, which a constructor does not allow.
    djOnAir() {
        djInfo account(1, "dj<1>", "pw");
        account.enabled = true;
        m_manager.setDJs({{account.login, account}});
        bool archive = false;
        EXPECT_EQ(m_manager.requestRunPermission("dj<1>", "pw", "10.0.0.5", 4321, archive), djManager::runGranted);
        EXPECT_EQ(m_manager.requestContinuePermission("dj<1>", "pw", "mp3"), djManager::continueGoOn);
        g_djManager = &m_manager;
    }
    // The global is cleared before the member it points to is destroyed, as members outlive the
    // destructor's body.
    ~djOnAir() { g_djManager = nullptr; }

private:
    djManager m_manager;
};

TEST_F(apiStatus, nothingOnTheAirIsThePlaylistWithFourEmptyLines) {
    EXPECT_EQ(body(API_getstatus, {{"op", "getstatus"}, {"seq", "1"}}),
              opening("1") +
                  "<data>\n<status>\n<activesource source=\"playlist\">\n<nexttrack></nexttrack>\n"
                  "<currenttrack></currenttrack>\n<name></name>\n<file></file>\n</activesource>\n" +
                  kStatusEnd);
}

// Both sources are active at once, so this pins the precedence: capture hides the DJ completely.
// The restart flag set here is what the second argument of opening stands for.
TEST_F(apiStatus, captureOwnsTheStatusEvenWithADJOnTheAir) {
    djOnAir dj;
    g_captureActive = true;
    g_restartNeeded = true;
    EXPECT_EQ(body(API_getstatus, {{"op", "getstatus"}, {"seq", "2"}}),
              opening("2", true) +
                  "<data>\n<status>\n<activesource source=\"capture\">\n<device>/dev/a&lt;b</device>\n"
                  "<input>line&amp;1</input>\n<samplerate>44100</samplerate>\n<channels>2</channels>\n"
                  "</activesource>\n" +
                  kStatusEnd);
}

TEST_F(apiStatus, aDJOnTheAirIsNamedWithAddressPortAndStreamType) {
    djOnAir dj;
    EXPECT_EQ(body(API_getstatus, {{"op", "getstatus"}, {"seq", "3"}}),
              opening("3") +
                  "<data>\n<status>\n<activesource source=\"dj\">\n<name>dj&lt;1&gt;</name>\n<ip>10.0.0.5</ip>\n"
                  "<port>4321</port>\n<sourcetype>mp3</sourcetype>\n</activesource>\n" +
                  kStatusEnd);
}

// The running broadcasters, each under the name of the endpoint it was
// started for, found in the list that getstatus gives.
std::vector<std::string> listedEndpoints(const std::string& reply) {
    std::vector<std::string> names;
    const std::string open = "<endpoint>\n<name>";
    for (std::size_t p = reply.find(open); p != std::string::npos; p = reply.find(open, p + 1)) {
        const std::size_t start = p + open.size();
        // The name runs up to its closing tag. If that tag were missing, substr would stop at the
        // end of the reply and the comparison below would report it.
        names.push_back(reply.substr(start, reply.find("</name>", start) - start));
        const std::string rest = "</name>\n<bytessent>0</bytessent>\n<status>";
        EXPECT_EQ(reply.compare(start + names.back().size(), rest.size(), rest), 0) << reply;
    }
    return names;
}

TEST_F(apiStatus, eachEndpointIsListedWithItsOwnBroadcaster) {
    // Nothing listens there: the broadcasters keep trying and send nothing.
    const std::string port = std::to_string(testPorts::freeTcpPort(20000));
    std::string options;
    static const char* const names[] = {"first", "second", "third"};
    for (int n = 1; n <= 3; ++n) {
        const std::string i = std::to_string(n);
        const std::string name = names[n - 1];
        options += "password_" + i + "=p\noutprotocol_" + i + "=1\nendpointname_" + i + "=" + name +
                   "\nencoder_" + i + "=mp3\nbitrate_" + i + "=64000\nserverip_" + i + "=127.0.0.1\nserverport_" + i +
                   "=" + port + "\n";
    }
    // The first cannot make an encoder: it has no broadcaster at all.
    testConfig::loadOptions(options + "encoder_1=ogg\n");
    testLog::capture log;
    // The stop flag is cleared and both globals exist before start, so nothing that start launches
    // finds them missing.
    setStopFlag(false);
    g_broadcastStallManager = new broadcastStallManager;
    g_decodedDataBuffer = new decodedDataBuffer;
    g_sourceAndEndpointManager.start();
    // Three endpoints are configured but two broadcasters run, so a list that paired them by
    // position would give "second" the wrong name.
    ASSERT_EQ(g_sourceAndEndpointManager.broadcasterCount(), 2u);

    EXPECT_EQ(listedEndpoints(body(API_getstatus, {{"op", "getstatus"}, {"seq", "1"}})),
              (std::vector<std::string>{"second", "third"}));
    // Until the restart the broadcasters run on as they were started.
    body(API_deleteendpoint, {{"op", "deleteendpoint"}, {"seq", "2"}, {"name", "second"}});
    // "fourth" is only configured and gets no broadcaster, while "second" has lost its
    // configuration, which leaves "third" as the one name in both sets.
    body(API_setendpoint, {{"op", "setendpoint"}, {"seq", "3"}, {"name", "fourth"}, {"encoder", "mp3"},
                           {"bitrate", "128000"}, {"samplerate", "44100"}, {"channels", "2"}, {"port", "8000"}});
    const std::string reply = body(API_getstatus, {{"op", "getstatus"}, {"seq", "4"}});
    // The test never sets the restart flag itself, so the flag in this opening comes from the two
    // endpoint changes.
    EXPECT_EQ(reply.compare(0, opening("4", true).size(), opening("4", true)), 0);
    EXPECT_EQ(listedEndpoints(reply), (std::vector<std::string>{"third"}));

    // Teardown runs in the reverse order: flag, stop, then the deletes, so the globals go only
    // once the broadcasters are stopped. The flag is lowered again at the end for later tests in
    // the same process.
    setStopFlag(true);
    g_sourceAndEndpointManager.stop();
    delete g_decodedDataBuffer;
    g_decodedDataBuffer = nullptr;
    delete g_broadcastStallManager;
    g_broadcastStallManager = nullptr;
    setStopFlag(false);
}

WEX_logger::message record(int type, const WEX_logger::message::fieldMap& fields) {
    return WEX_logger::message(type, fields);
}

// The date is taken from the message itself, so the expected text does not depend on the clock. No
// line break follows the closing tag, and consecutive entries therefore touch.
std::string entry(const WEX_logger::message& m, char type, const std::string& lines) {
    return "<entry date=\"" + m.date().toStdString() + "\" type=\"" + std::string(1, type) + "\">\n" + lines +
           "</entry>";
}

class apiLogData : public apiStatus {
protected:
    void SetUp() override {
        apiStatus::SetUp();
        g_apiLogger = &m_element;
    }
    // The global is cleared while m_element still exists, since the fixture's members are
    // destroyed after TearDown.
    void TearDown() override {
        g_apiLogger = nullptr;
        apiStatus::TearDown();
    }

    std::string logdata(const std::string& seq) { return body(API_logdata, {{"op", "logdata"}, {"seq", seq}}); }

    apiLogger_element m_element;
};

TEST_F(apiLogData, eachRecordIsDeliveredOnceWithItsFieldsInKeyOrder) {
    using utf8 = uniString::utf8;
    // Three rules in one record: type M is delivered as E, the field with an empty key is left
    // out, and "extra" comes before "msg" although it was given second.
    const auto first = record('M', {{utf8("msg"), utf8("a<b")}, {utf8("extra"), utf8("x&y")}, {utf8(""), utf8("no key")}});
    const auto second = record('I', {{utf8("msg"), utf8("second")}});
    m_element.log(first);
    m_element.log(second);
    EXPECT_EQ(logdata("1"), opening("1") + "<data>\n<logdata>\n" + entry(first, 'E', "extra:x&amp;y\nmsg:a&lt;b\n") +
                                entry(second, 'I', "msg:second\n") + "</logdata>\n</data>\n</response>\n");
    // With nothing queued the reply has no data section at all, rather than an empty logdata
    // element.
    EXPECT_EQ(logdata("2"), opening("2") + "</response>\n");
    const auto third = record('W', {{utf8("msg"), utf8("between")}});
    m_element.log(third);
    g_restartNeeded = true;
    EXPECT_EQ(logdata("3"), opening("3", true) + "<data>\n<logdata>\n" + entry(third, 'W', "msg:between\n") +
                                "</logdata>\n</data>\n</response>\n");
}

TEST_F(apiLogData, droppedRecordsAreCountedInALastEntry) {
    for (int i = 0; i < 150; ++i) m_element.log(logMsgInfo(uniString::utf8("line " + std::to_string(i))));
    const std::string reply = logdata("1");
    std::size_t entries = 0;
    for (std::size_t p = reply.find("<entry "); p != std::string::npos; p = reply.find("<entry ", p + 1)) ++entries;
    EXPECT_EQ(entries, 101u);
    EXPECT_NE(reply.find("type=\"I\">\nmsg:line 50\n</entry>"), std::string::npos);
    EXPECT_EQ(reply.find("msg:line 49\n"), std::string::npos);
    const std::string last = "type=\"W\">\nmsg:50 messages skipped.\n</entry></logdata>\n</data>\n</response>\n";
    // Without this guard a short reply would make the unsigned subtraction wrap, and substr would
    // throw instead of failing the check.
    ASSERT_GE(reply.size(), last.size());
    EXPECT_EQ(reply.substr(reply.size() - last.size()), last);
}

TEST_F(apiLogData, noLogElementAndTheDebugCopyLeftOut) {
    testConfig::loadOptions("apidebug=1");
    testLog::capture log;
    m_element.log(logMsgInfo(uniString::utf8("kept")));
    // Detaching the logger makes the reply look like an empty queue, but the record stays in
    // m_element and is delivered once the pointer is back.
    g_apiLogger = nullptr;
    EXPECT_EQ(logdata("1"), opening("1") + "</response>\n");
    g_apiLogger = &m_element;
    EXPECT_NE(logdata("2").find("msg:kept"), std::string::npos);
    EXPECT_TRUE(log.contains("D [API] API_logdata called"));
    // Both logdata replies are covered by this zero; the call itself is still logged, only its XML
    // is not.
    EXPECT_EQ(log.count("<?xml"), 0u);
    // Every other operation's reply is copied.
    body(API_getstatus, {{"op", "getstatus"}, {"seq", "3"}});
    EXPECT_EQ(log.count("[API] <?xml"), 1u);
}

} // namespace
