// The version-1 title request: the display title by the track info's form,
// the request text, the timing rule, the masked log form, and the exchange
// with a server on 127.0.0.1 answering in the ways servers do.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metadata/metadata.h"
#include "output/outputLog.h"
#include "output/serverConnector.h"
#include "output/vantorMetadata.h"
#include "common/logCapture.h"
#include "outputTestSupport.h"
#include "support/socketTestUtil.h"

using namespace outtest;
using uniString::utf8;

namespace {

// Starts with the space that ends the request target, so a test appends it directly to the song
// value. The blank line at its end is what oneShotServer::serve reads up to; without it serve
// would keep reading until the client closes.
const std::string kAgent = " HTTP/1.0\r\nUser-Agent:Strevix Title Update(Mozilla)\r\n\r\n";

// Sets none of the form flags, unlike the two helpers below, so the title has to come from the
// tags or, failing them, from the file name kept in m_title.
trackInfo fromTags(const std::vector<std::pair<const char*, const char*>>& tags, const char* fileName = "")
{
    trackInfo t;
    t.m_title = utf8(fileName);
    for (const auto& p : tags) t.m_metadata.set(p.first, new plainTextValue({utf8(p.second)}));
    return t;
}

// The conditional picks one of the two flags and the assignment goes through to it, so exactly one
// XML form is marked on the track.
trackInfo withXml(const char* xml, bool songForm)
{
    trackInfo t;
    t.m_xml = utf8(xml);
    (songForm ? t.xmlSongFormFlag() : t.xmlFrameIdFormFlag()) = true;
    return t;
}

// The title here is text that is already URL-escaped: "A%20B" reaches the request as it stands,
// where a tag holding a space is escaped on the way.
trackInfo plain(const char* title)
{
    trackInfo t;
    t.m_title = utf8(title);
    t.streamTitleFlag() = true;
    return t;
}

// g_config is shared by the whole process, so it is reset on both sides of a test; otherwise a
// pattern loaded by one test would shape the titles of the next.
class titleRequest : public ::testing::Test {
protected:
    void SetUp() override { g_config.reset(); }
    void TearDown() override { g_config.reset(); }
};

// Accepts one connection on 127.0.0.1, keeps the request and answers.
class oneShotServer {
public:
    // Listens before the thread starts, so port() is valid and a client can connect as soon as the
    // constructor returns, even if serve has not reached accept yet.
    explicit oneShotServer(const std::string& reply, double delaySeconds = 0.0)
        : m_reply(reply), m_delay(delaySeconds)
    {
        int port = 0;
        m_listener = socketTest::listenLoopback(port);
        m_port = static_cast<unsigned>(port);
        m_thread = std::thread([this] { serve(); });
    }
    ~oneShotServer()
    {
        // Wakes a serve still blocked in accept because no client came; without it the join would
        // hang. The descriptor is closed after the join, so the thread cannot be left using a
        // number that has been given to something else.
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    unsigned port() const { return m_port; }
    // Blocks until serve has finished, so m_request is complete and no longer being written. Call
    // it after the client has sent, or it waits for a connection that does not come.
    std::string request()
    {
        m_thread.join();
        // The destructor joins again, and joining a thread that is not joinable throws, so an
        // empty thread takes the place of the finished one.
        m_thread = std::thread([] {});
        return m_request;
    }

private:
    void serve()
    {
        const int c = accept(m_listener, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        // A request may arrive in several pieces, so the end marker is sought in all the text
        // gathered so far, not in the last piece. A close or an error also ends the loop.
        while (m_request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            m_request.append(buf, static_cast<std::size_t>(n));
        }
        sleepSeconds(m_delay);
        // An empty reply closes the connection without sending a byte. MSG_NOSIGNAL turns a write
        // to a client that has already gone into an error instead of a SIGPIPE that would end the
        // test process.
        if (!m_reply.empty()) send(c, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
        close(c);
    }

    std::string m_reply;
    double m_delay;
    int m_listener = -1;
    unsigned m_port = 0;
    std::string m_request;
    std::thread m_thread;
};

// Gives the exception's text, or an empty string when sendTitle returns normally, so one table
// column can state both outcomes. Other exception types pass through to the test.
std::string sendError(const std::string& reply)
{
    oneShotServer server(reply);
    serverConnector connector;
    try {
        vantorTitle::sendTitle(connector, "127.0.0.1", server.port(), "GET /admin.cgi?pass=x" + kAgent);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(vantorTitleTiming, aTitleWaitsForItsTimeAndIsDroppedAfterFiveMinutes)
{
    static const struct {
        time_t late;
        vantorTitle::timing expected;
    } cases[] = {
        {-10, vantorTitle::wait}, {-1, vantorTitle::wait}, {0, vantorTitle::send},
        {1, vantorTitle::send},   {300, vantorTitle::send}, {301, vantorTitle::drop}, {100000, vantorTitle::drop},
    };
    // The first argument is the send time plus `late` seconds: 1700000300 still sends, 1700000301
    // drops, and one second early waits.
    const time_t sendTime = 1700000000;
    for (const auto& c : cases) EXPECT_EQ(c.expected, vantorTitle::titleTiming(sendTime + c.late, sendTime)) << c.late;
}

TEST_F(titleRequest, theTitleComesFromTheFormTheTrackInfoCarries)
{
    // Line breaks, tabs and escape characters turn into spaces, while invisible direction marks
    // vanish: in the plain title %0A becomes %20 and %E2%80%AE leaves nothing. The bracket after
    // the escape character stays "[" in the plain form but becomes %5B from a tag, since tag text
    // is escaped afresh.
    static const struct {
        const char* name;
        trackInfo info;
        const char* song;  // as it goes into the request
    } cases[] = {
        {"tags", fromTags({{"TPE1", "Artist Name"}, {"TIT2", "Song"}}, "/m/x.mp3"), "Artist%20Name%20-%20Song"},
        {"tags trimmed", fromTags({{"TPE1", "  A  "}, {"TIT2", "\tT \n"}}), "A%20-%20T"},
        {"title only", fromTags({{"TIT2", "Only"}}), "Only"},
        {"artist only", fromTags({{"TPE1", "A"}, {"TALB", "Album"}}, "/m/File.mp3"), "File"},  // no title tag
        {"unicode", fromTags({{"TIT2", "Caf\xc3\xa9 & \"more\""}}), "Caf%C3%A9%20%26%20%22more%22"},
        {"file name", fromTags({}, "/music/Artist - Song.mp3"), "Artist%20-%20Song"},
        {"song XML", withXml("<metadata><song><artist>Art</artist><album>Alb</album><name>Nm</name></song></metadata>",
                             true),
         "Art%20-%20Nm"},
        {"frame XML", withXml("<metadata><TPE1>Art</TPE1><TALB>Alb</TALB><TIT2>Nm</TIT2></metadata>", false),
         "Art%20-%20Nm"},
        {"frame XML without artist", withXml("<metadata><TIT2>Nm</TIT2></metadata>", false), "Nm"},
        {"plain title", plain("Already%20-%20Escaped+&x"), "Already%20-%20Escaped+&x"},
        // No control or invisible character reaches the server, whatever the form.
        {"plain title with controls", plain("A%0AB%09C%1B[1m%E2%80%AEevil%0d"), "A%20B%20C%20[1mevil%20"},
        {"tags with controls", fromTags({{"TPE1", "A\x1B[2J"}, {"TIT2", "x\xE2\x80\x8Fy"}}), "A%20%5B2J%20-%20xy"},
        {"XML with controls", withXml("<metadata><TIT2>a&#10;b&#x202E;c</TIT2></metadata>", false), "a%20bc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole request, so the order of the parameters and the closing header are
        // checked along with the song.
        EXPECT_EQ(std::string("GET /admin.cgi?pass=pw&mode=updinfo&song=") + c.song + kAgent,
                  vantorTitle::titleRequest(c.info, "pw"));
    }
}

TEST_F(titleRequest, thePasswordIsEscaped)
{
    // A raw "&" would end the pass parameter early: "a b&c=d" would read as the password "a b" and
    // a further parameter c.
    EXPECT_EQ("GET /admin.cgi?pass=a%20b%26c%3Dd&mode=updinfo&song=T" + kAgent,
              vantorTitle::titleRequest(plain("T"), "a b&c=d"));
}

TEST_F(titleRequest, theDisplayPatternShapesTheTitle)
{
    // Bracketed parts appear with their fields, so the year and genre give "A (1999), Jazz - T".
    // "%%" yields a percent sign and the unknown "%x" just "x". In the last case metadatapattern
    // first splits the file name into Band and Tune, then the display pattern swaps them.
    static const struct {
        const char* options;
        trackInfo info;
        const char* title;
    } cases[] = {
        {"displaymetadatapattern=%t: %R[ - ]%N\nstreamtitle=Radio", fromTags({{"TPE1", "A"}, {"TIT2", "T"}}),
         "Radio: A - T"},
        {"displaymetadatapattern=%R[ (%Y)][, %G] - %N",
         fromTags({{"TPE1", "A"}, {"TIT2", "T"}, {"TYER", "1999"}, {"TCON", "Jazz"}}), "A (1999), Jazz - T"},
        {"displaymetadatapattern=%%R %x", fromTags({{"TIT2", "T"}}), "%R x"},
        {"usemetadata=0", fromTags({{"TPE1", "Tag"}, {"TIT2", "Tag"}}, "/music/From File.mp3"), "From File"},
        {"metadatapattern=*/%R - %N.*", fromTags({}, "/music/Band - Tune.mp3"), "Band - Tune"},
        {"metadatapattern=*/%R - %N.*\ndisplaymetadatapattern=%N by %R", fromTags({}, "/music/Band - Tune.mp3"),
         "Tune by Band"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // displayTitle is handed just the track info, so the options have to be in the shared
        // configuration before the call.
        loadOptions(c.options);
        EXPECT_EQ(c.title, vantorTitle::displayTitle(c.info));
    }
}

TEST_F(titleRequest, parseFailuresAreLoggedAndFallBack)
{
    // Broken XML gives an empty title, while a file name that fails its pattern still gives its
    // base name; "/music/folder/" has nothing after the last slash, so that is empty too.
    static const struct {
        const char* options;
        trackInfo info;
        const char* title;
        const char* error;
    } cases[] = {
        {"", withXml("<metadata><song>", true), "", "buildTitleUrlCould not parse 3901 metadata "},
        {"", withXml("not xml", false), "", "buildTitleUrlCould not parse 3902 metadata "},
        // A name the pattern cannot match: its base name, without folder and extension.
        {"metadatapattern=*/%Y - %N.*", fromTags({}, "/music/Artist - Song.mp3"), "Artist - Song",
         "Failure converting filename to metadata "},
        {"metadatapattern=*/%Y - %N.*", fromTags({}, "/music/folder/"), "",
         "Failure converting filename to metadata "},
        {"metadatapattern=*/%Y - %N.*", fromTags({}, "C:\\music\\Win - Name.mp3"), "Win - Name",
         "Failure converting filename to metadata "},
        {"metadatapattern=[%N", fromTags({}, "/music/Bad Pattern.mp3"), "Bad Pattern",
         "Failure converting filename to metadata "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        if (*c.options)
            loadOptions(c.options);
        else
            g_config.reset();
        testLog::capture log;
        EXPECT_EQ(c.title, vantorTitle::displayTitle(c.info));
        // The text begins the line: no tag before it.
        const std::vector<std::string> lines = log.linesStartingWith(c.error);
        // Must stop the test here: with no matching line, lines[0] below would read past the end
        // of an empty vector.
        ASSERT_EQ(1u, lines.size());
        // The search matches the message text, but the returned line has its level letter in
        // front.
        EXPECT_EQ('E', lines[0][0]);
    }
}

TEST_F(titleRequest, theTitleIsLoggedButThePasswordNever)
{
    testLog::capture log;
    vantorTitle::titleRequest(fromTags({{"TPE1", "A"}, {"TIT2", "T"}}), "s3cret");
    EXPECT_EQ(std::vector<std::string>{"I [VANTORMETADATA] Metadata string [A - T]"},
              log.linesStartingWith("[VANTORMETADATA]"));
    // Looks through all captured entries, not just the tagged ones, so a password logged under
    // another tag would be found too.
    for (const testLog::logLine& l : log.entries()) EXPECT_EQ(std::string::npos, l.second.find("s3cret"));
}

TEST(maskPassword, hidesEveryPassParameter)
{
    // The mask has five asterisks whatever the value's length, even for an empty one, so the
    // length does not show. A value ends at "&" or a space, which keeps the rest of the request
    // readable.
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"GET /admin.cgi?pass=secret&mode=updinfo&song=x HTTP/1.0", "GET /admin.cgi?pass=*****&mode=updinfo&song=x HTTP/1.0"},
        {"GET /admin.cgi?mode=updinfo&pass=a%20b HTTP/1.0", "GET /admin.cgi?mode=updinfo&pass=***** HTTP/1.0"},
        {"pass=x", "pass=*****"},
        {"pass=", "pass=*****"},
        {"song=bypass=x&pass=y", "song=bypass=x&pass=*****"},  // only a parameter name counts
        {"no password here", "no password here"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, outputLog::maskPassword(c.in));
}

TEST(sendTitle, theReplysFirstLineMustCarryTheStatus200)
{
    // The status is sought in the first line alone: a 200 in the body does not rescue a 403, and a
    // leading line break makes the first line empty, hence an error with no text after it. A reply
    // that ends before its first line does is accepted, like no reply at all.
    static const struct {
        std::string reply;
        std::string error;  // empty: success
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n<html>OK</html>", ""},
        {"HTTP/1.0 200 OK\n\nok", ""},
        {"", ""},  // closed without a reply byte
        {"HTTP/1.0 403 Forbidden\r\n\r\n", "sendTitle title response returned error. HTTP/1.0 403 Forbidden"},
        {"HTTP/1.0 403 Forbidden\n\n200 in the body", "sendTitle title response returned error. HTTP/1.0 403 Forbidden"},
        {"\r\nHTTP/1.0 200 OK\r\n", "sendTitle title response returned error. "},
        {"no line end at all", ""},
        // The server's bytes as the log can show them, cut at 200 characters.
        {"\x01\x02 Bad\tThing\xff\r\n", "sendTitle title response returned error. \\x01\\x02 Bad\\x09Thing\\xFF"},
        {std::string(300, 'E') + "\r\n", "sendTitle title response returned error. " + std::string(200, 'E') + "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, sendError(c.reply)) << c.reply;
}

TEST(sendTitle, theRequestArrivesByteForByte)
{
    oneShotServer server("HTTP/1.0 200 OK\r\n\r\n");
    serverConnector connector;
    const std::string request = vantorTitle::titleRequest(plain("A%20B"), "p w");
    vantorTitle::sendTitle(connector, "127.0.0.1", server.port(), request);
    // request() waits for the server thread, so it has to follow sendTitle.
    EXPECT_EQ("GET /admin.cgi?pass=p%20w&mode=updinfo&song=A%20B" + kAgent, server.request());
}

TEST(sendTitle, unreachableServersFailWithTheirReason)
{
    serverConnector connector;
    int port = 0;
    {
        // Borrows a port that was free and gives it back: the destructor closes the listener, so a
        // later connection to that number is refused.
        oneShotServer gone("");
        port = static_cast<int>(gone.port());
    }  // closed: nothing listens there now
    {
        testLog::capture log;
        try {
            vantorTitle::sendTitle(connector, "127.0.0.1", static_cast<unsigned>(port), "GET /" + kAgent);
            // Reached just when sendTitle returns without throwing, which would otherwise let the
            // test pass unnoticed.
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("sendTitle Could not connect to Vantor server", e.what());
        }
        // The reason on a line of its own.
        EXPECT_EQ(1u, log.linesStartingWith("[VANTORMETADATA] Title server 127.0.0.1:" + std::to_string(port) + ": ")
                          .size());
    }
    try {
        // The .invalid domain is reserved and does not resolve, so this fails at the name lookup,
        // before a connection is tried.
        vantorTitle::sendTitle(connector, "no-such-host.invalid", 80, "GET /" + kAgent);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("sendTitle Could not resolve Vantor server address: no-such-host.invalid", e.what());
    }
}
