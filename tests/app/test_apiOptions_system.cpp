// The real vt_coder's admin operations on options, endpoints, status and log
// over HTTP on 127.0.0.1, each reply compared byte for byte where nothing in
// it moves.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/apiTestSupport.h"

using apiTest::coderRun;
using apiTest::httpReply;

namespace {

// Replies are compared byte for byte, so the blank before "?>" and the newline after it count.
// opening() puts this line in front of each expected reply.
const std::string kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// The restart element comes straight after the response tag, before the content. Tests use this
// alone as a prefix when the rest of a reply moves, such as byte counts or dates.
std::string opening(const std::string& seq, bool restart = false) {
    return kXml + "<response seq=\"" + seq + "\">\n" + (restart ? "<restart>1</restart>\n" : "");
}

// Adds no newline after the content, so the caller supplies it where the reply has one: the
// setoptions errors end without it, the endpoint errors with it. Empty content leaves just the
// declaration and the two response tags.
std::string response(const std::string& seq, const std::string& content, bool restart = false) {
    return opening(seq, restart) + content + "</response>\n";
}

// A text shorter than the prefix is safe to pass: compare() then takes what there is and reports a
// difference, so the result is false.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The body of a 200 text/xml answer; a failure otherwise.
std::string xmlReply(coderRun& coder, const std::string& form) {
    // The checks below are EXPECTs, so the body comes back even after a failure and the caller's
    // own comparison still runs. Inside a polling loop each bad answer is recorded as a failure,
    // not merely retried.
    const httpReply r = coder.api(form);
    EXPECT_EQ(r.status, "HTTP/1.1 200 OK") << form;
    EXPECT_EQ(r.header("content-type"), "text/xml") << form;
    return r.body;
}

// Every standard option as getoptions lists it for a program that coderRun
// started with "streamtitle=Old" and "apidebug=1" and nothing else of its own.
std::string defaultOptions(const coderRun& coder, const std::string& streamtitle) {
    // The order is part of what is checked, hence a vector of pairs and not a map. Values go in as
    // they stand: a title with special characters must be passed already escaped, as "New &amp;
    // Co". The admin port is the one coderRun holds, so this list fits only while the program
    // still has that port.
    const std::vector<std::pair<std::string, std::string>> options = {
        {"serverintrofile", ""}, {"serverbackupfile", ""}, {"log", "1"}, {"screenlog", "0"}, {"djdebug", "0"},
        {"flashpolicyserverdebug", "0"}, {"fileconverterdebug", "0"}, {"flashpolicyserverport", "0"},
        {"flashpolicyfile", "crossdomain.xml"}, {"capturedebug", "0"}, {"shuffledebug", "0"}, {"vantordebug", "0"},
        {"hlxdebug", "0"}, {"gaindebug", "0"}, {"playlistdebug", "0"}, {"mp3encdebug", "0"}, {"mp3decdebug", "0"},
        {"resamplerdebug", "0"}, {"rgcalcdebug", "0"}, {"apidebug", "1"}, {"calendardebug", "0"},
        {"sourcerelaydebug", "0"}, {"sourceandendpointmanagerdebug", "0"}, {"logfile", coder.file("vt.log")},
        {"streamtitle", streamtitle}, {"streamurl", "http://www.example.com/"}, {"public", "0"}, {"genre", "N/A"},
        {"aim", "N/A"}, {"irc", "N/A"}, {"icq", "N/A"}, {"shuffle", "1"}, {"autodumpsourcetime", "30"},
        {"xfade", "1"}, {"xfadethreshold", "10"}, {"playlists", coder.dir() + "/prio/"},
        {"archive", coder.dir() + "/archive/"}, {"djport", "0"}, {"djport2", "0"}, {"djcipher", "****"},
        {"djbroadcasts", "/uzgj/oazfdv/crqbmvm/uhnmuhbu/"}, {"djfilepattern", "_%Y_%m_%d_%H_%M_%S."},
        {"adminport", std::to_string(coder.adminPort())}, {"adminpassword", "****"}, {"adminuser", apiTest::kUser},
        {"capturedevice", ""}, {"captureinput", ""}, {"capturesamplerate", "44100"}, {"capturechannels", "2"},
        {"usemetadata", "1"}, {"metadatapattern", "*/%N.*"}, {"applyreplaygain", "0"}, {"defaultreplaygain", "0"},
        {"djreplaygain", "0"}, {"djcapture", "1"}, {"capturereplaygain", "0"}, {"calculatereplaygain", "0"},
        {"replaygainrunahead", "2"}, {"replaygaintmpdir", "/tmp/"}, {"replaygaindontwrite", "0"},
        {"enhancereplaygain", "6"}, {"hlxmetadatafudgefactor", "0"}, {"vantormetadatafudgefactor", "0"},
        {"vuimagedirectory", "vuimages/"}, {"vuimagesuffix", "png"}, {"vuimagemimetype", "image/png"},
        {"configrewrite", "0"}, {"calendarfile", coder.file("calendar.xml")}, {"calendarrewrite", "1"},
        {"nextlookahead", "3"}};
    // Options follow each other with no newline between them; only the surrounding tags have one.
    std::string text = "<data>\n<options>\n";
    for (const auto& o : options) text += "<" + o.first + ">" + o.second + "</" + o.first + ">";
    return text + "</options>\n</data>\n";
}

// The steps share one running program and depend on their order. Refused changes come first and
// must leave the options as they were; the first accepted change raises the restart flag, which
// then shows in each later reply. The port change comes last because coder.api() gets no answer
// after it.
TEST(ApiOptionsSystem, OptionsAreReadSetAndRefused) {
    coderRun coder("streamtitle=Old\napidebug=1\n");
    ASSERT_TRUE(coder.started()) << coder.failure();

    EXPECT_EQ(xmlReply(coder, "op=getoptions&seq=1"), response("1", defaultOptions(coder, "Old")));
    // The reply lists the parameters by key, not in the order sent: b goes out before a but comes
    // back after it. The value %3C1%3E is decoded to <1> and then escaped for XML. op and seq are
    // listed like the others.
    EXPECT_EQ(xmlReply(coder, "op=test&seq=2&b=2&a=%3C1%3E"),
              response("2", "<data>\n<param>\n<key>a</key><value>&lt;1&gt;</value></param>\n"
                            "<param>\n<key>b</key><value>2</value></param>\n"
                            "<param>\n<key>op</key><value>test</value></param>\n"
                            "<param>\n<key>seq</key><value>2</value></param>\n</data>\n"));

    // A file option refuses the whole batch: aim, before it, stays too.
    EXPECT_EQ(xmlReply(coder, "op=setoptions&seq=3&aim=x&flashpolicyfile=%2Fetc%2Fpasswd"),
              response("3", "<error>The option flashpolicyfile can only be set in the configuration file</error>"));
    // Endpoint settings are refused here as well; they have operations of their own, such as
    // setendpoint.
    EXPECT_EQ(xmlReply(coder, "op=setoptions&seq=4&endpointname=x"),
              response("4", "<error>The option endpointname is not a standard option</error>"));
    // The same text as for seq=1 shows that neither refused batch left a trace: aim is still N/A
    // and no restart is flagged.
    EXPECT_EQ(xmlReply(coder, "op=getoptions&seq=5"), response("5", defaultOptions(coder, "Old")));

    // The masked password sent back keeps the password: the next request
    // still passes with it. streamtitle waits for a restart.
    EXPECT_EQ(xmlReply(coder, "op=setoptions&seq=6&adminpassword=****&djcipher=****&streamtitle=New+%26+Co"),
              response("6", "", true));
    // New+%26+Co was decoded to "New & Co" and is escaped on the way out. The list shows the new
    // title already while the restart is pending, and both passwords stay masked.
    EXPECT_EQ(xmlReply(coder, "op=getoptions&seq=7"), response("7", defaultOptions(coder, "New &amp; Co"), true));
    EXPECT_EQ(xmlReply(coder, "op=test&seq=8"),
              response("8", "<data>\n<param>\n<key>op</key><value>test</value></param>\n"
                            "<param>\n<key>seq</key><value>8</value></param>\n</data>\n", true));

    // The log's copy of a test reply hides what the client sent for a secret.
    EXPECT_EQ(xmlReply(coder, "op=test&seq=9&adminpassword=hunter2&password=pw2"),
              response("9", "<data>\n<param>\n<key>adminpassword</key><value>hunter2</value></param>\n"
                            "<param>\n<key>op</key><value>test</value></param>\n"
                            "<param>\n<key>password</key><value>pw2</value></param>\n"
                            "<param>\n<key>seq</key><value>9</value></param>\n</data>\n",
                            true));
    // Declared outside the lambda so that the checks after the wait look at the last text read.
    std::string logText;
    // The log file is written apart from the reply, so the record of reply 9 may arrive after the
    // client has its answer.
    EXPECT_TRUE(systest::waitFor(
        [&] {
            logText = systest::readFile(coder.file("vt.log"));
            return logText.find("<response seq=\"9\">") != std::string::npos;
        },
        10));
    EXPECT_NE(logText.find("<key>adminpassword</key><value>****</value>"), std::string::npos);
    EXPECT_NE(logText.find("<key>password</key><value>****</value>"), std::string::npos);
    // Searches the whole file, not just the copy of the reply, so a record of the request with the
    // plain value would fail too.
    EXPECT_EQ(logText.find("hunter2"), std::string::npos);
    EXPECT_EQ(logText.find("pw2"), std::string::npos);

    // A new admin port takes effect at once, after the reply.
    const int newPort = testPorts::freeTcpPort(coder.adminPort() + 1);
    // Zero stands for no port found; without one the rest of the test has nowhere to move to.
    ASSERT_NE(newPort, 0);
    // The answer still arrives over the old port. The seq is only echoed, so 19 ahead of 10 does
    // no harm.
    EXPECT_EQ(xmlReply(coder, "op=setoptions&seq=19&adminport=" + std::to_string(newPort)), response("19", "", true));
    httpReply moved;
    EXPECT_TRUE(systest::waitFor(
        [&] {
            // Built by hand because coder.api() keeps to the old port. The request therefore has
            // to bring its own login and content type.
            moved = apiTest::httpExchange(
                newPort, apiTest::postRequest("/api", "op=test&seq=10",
                                              apiTest::basicAuth(apiTest::kUser, apiTest::kPassword) +
                                                  "Content-Type: application/x-www-form-urlencoded\r\n"));
            // An empty status line means no answer yet, so the exchange is repeated until the new
            // port responds.
            return !moved.status.empty();
        },
        30));
    EXPECT_EQ(moved.body, response("10", "<data>\n<param>\n<key>op</key><value>test</value></param>\n"
                                         "<param>\n<key>seq</key><value>10</value></param>\n</data>\n",
                                   true));
    EXPECT_EQ(coder.api("op=test&seq=11").status, "") << "the old port still answers";
    // The four calls are seq 3, 4, 6 and 19: a refused call is logged just like an accepted one.
    EXPECT_EQ(systest::countOf(coder.log(), "I [API] API_setoptions called"), 4u);
}

// One endpoint block of the configuration.
std::string endpointOptions(int n, const std::string& name, int bitrate, int port, const std::string& password) {
    // Number 1 gives the suffix "_1", so the first line of the block reads endpointname_1=down.
    // The suffix ties the lines of one endpoint together.
    const std::string i = "_" + std::to_string(n);
    return "endpointname" + i + "=" + name + "\nencoder" + i + "=mp3\nbitrate" + i + "=" + std::to_string(bitrate) +
           "\nsamplerate" + i + "=44100\nchannels" + i + "=2\nmp3quality" + i + "=0\nmp3mode" + i +
           "=0\noutprotocol" + i + "=1\nserverip" + i + "=127.0.0.1\nserverport" + i + "=" + std::to_string(port) +
           "\npassword" + i + "=" + password + "\n";
}

// The reply's view of a block from endpointOptions(), with the same fixed values: mp3, 44100, two
// channels, quality and mode 0, protocol 1. A change to one needs the same change in the other.
// The password is masked, and the name is not escaped here, so it must hold no special characters.
std::string endpointXML(const std::string& name, int bitrate, int port) {
    return "<endpoint>\n<name>" + name + "</name>\n<encoder type=\"mp3\">\n<bitrate>" + std::to_string(bitrate) +
           "</bitrate><samplerate>44100</samplerate><channels>2</channels><mp3>\n<quality>0</quality><mode>0</mode>"
           "</mp3>\n</encoder>\n<network protocol=\"1\">\n<ip>127.0.0.1</ip><port>" +
           std::to_string(port) + "</port><vantor>\n<password>****</password></vantor>\n</network>\n</endpoint>\n";
}

struct listedEndpoint {
    std::string name;
    long long bytes;
    std::string status;
};

// The endpoint list of a getstatus reply.
std::vector<listedEndpoint> statusEndpoints(const std::string& reply) {
    // Needs the three fields in exactly this order and layout. An entry that differs is passed
    // over without an error, which is why callers check the number of entries.
    static const std::regex entry(
        "<endpoint>\n<name>([^<]*)</name>\n<bytessent>([0-9]+)</bytessent>\n<status>([^<]*)</status>\n</endpoint>\n");
    std::vector<listedEndpoint> out;
    const std::size_t from = reply.find("<endpointlist>\n");
    const std::size_t to = reply.find("</endpointlist>\n");
    // A reply without a list gives an empty vector, so a polling caller just tries again.
    if (from == std::string::npos || to == std::string::npos) return out;
    // 15 is the length of "<endpointlist>\n": 14 characters for the tag and one for the newline.
    const std::string list = reply.substr(from + 15, to - from - 15);
    // The iterators point into list and entry, so both must outlive the loop; a temporary from
    // substr() would not do. The default-constructed end marks the end of the matches.
    for (std::sregex_iterator it(list.begin(), list.end(), entry), end; it != end; ++it)
        out.push_back({(*it)[1], std::stoll((*it)[2]), (*it)[3]});
    return out;
}

// Runs one endpoint that can't connect and one that can, so their byte counts tell them apart: 0
// against more than 0. The unreachable one is configured first on purpose, since deleting it moves
// the other up a place, and a status matched by position would then show the wrong count.
TEST(ApiOptionsSystem, EndpointsListedSetDeletedAndTheStatusOfEach) {
    // Declared before the server and the program, and so destroyed after them: the playlist and
    // the track exist as long as the program runs.
    systest::tempDir files;
    const std::string password = "ep" + std::to_string(::getpid());
    systest::peerServer up(files / "up", password);
    const std::string wav = files / "tone.wav";
    ASSERT_TRUE(systest::makeWav(wav, 440, 60));
    // The temporary stream is closed at the end of this statement, so the list is complete on disk
    // before the program starts.
    std::ofstream(files / "list.lst") << wav << "\n";
    // Nothing listens on the first endpoint's port.
    const int downPort = testPorts::freeTcpPort(20000);
    coderRun coder("shuffle=0\nplaylistfile=" + (files / "list.lst") + "\n" +
                   endpointOptions(1, "down", 128000, downPort, password) +
                   endpointOptions(2, "up", 64000, up.port(), password));
    ASSERT_TRUE(coder.started()) << coder.failure();

    EXPECT_EQ(xmlReply(coder, "op=getendpoints&seq=1"),
              response("1", "<data>\n<endpointlist>\n" + endpointXML("down", 128000, downPort) +
                                endpointXML("up", 64000, up.port()) + "</endpointlist>\n</data>\n"));
    EXPECT_EQ(xmlReply(coder, "op=getendpoints&seq=2&name=up"),
              response("2", "<data>\n<endpointlist>\n" + endpointXML("up", 64000, up.port()) +
                                "</endpointlist>\n</data>\n"));

    // Audio must reach the server first; the status is polled separately below, as its count need
    // not have caught up at this moment.
    ASSERT_TRUE(systest::waitFor([&] { return up.audioBytes() > 0; }, 60)) << coder.failure();
    std::string status;
    ASSERT_TRUE(systest::waitFor(
        [&] {
            status = xmlReply(coder, "op=getstatus&seq=3");
            const auto listed = statusEndpoints(status);
            // The size is tested before the index. Entry 1 is "up" because the list follows the
            // order of the configuration.
            return listed.size() == 2 && listed[1].bytes > 0;
        },
        30))
        << status;
    const std::string playing = "<data>\n<status>\n<activesource source=\"playlist\">\n";
    EXPECT_TRUE(startsWith(status, opening("3") + playing)) << status;
    EXPECT_NE(status.find("<currenttrack>" + wav + "</currenttrack>\n"), std::string::npos) << status;
    auto listed = statusEndpoints(status);
    ASSERT_EQ(listed.size(), 2u) << status;
    EXPECT_EQ(listed[0].name, "down");
    EXPECT_EQ(listed[0].bytes, 0);
    EXPECT_EQ(listed[1].name, "up");

    // Covers decoding and escaping in several fields: h%22st becomes h"st and is shown as
    // h&quot;st, u%261 becomes u&1 and is shown as u&amp;1. For protocol 3 the reply has a masked
    // auth and leaves out the password sent along. This first change raises the restart flag.
    EXPECT_EQ(xmlReply(coder, "op=setendpoint&seq=4&name=new%3C1%3E&encoder=aacp&bitrate=32000&samplerate=22050&"
                              "channels=1&protocol=3&ip=h%22st&port=8010&password=pw&streamid=2&userid=u%261&auth=k&"
                              "radiometadata=1&newmetadata=0"),
              response("4",
                       "<endpoint>\n<name>new&lt;1&gt;</name>\n<encoder type=\"aacp\">\n<bitrate>32000</bitrate>"
                       "<samplerate>22050</samplerate><channels>1</channels><aacp>\n</aacp>\n</encoder>\n"
                       "<network protocol=\"3\">\n<ip>h&quot;st</ip><port>8010</port><hlx>\n<streamid>2</streamid>"
                       "<userid>u&amp;1</userid><auth>****</auth><radiometadata>1</radiometadata>"
                       "<newmetadata>0</newmetadata></hlx>\n</network>\n</endpoint>\n",
                       true));
    EXPECT_EQ(xmlReply(coder, "op=setendpoint&seq=5&name=bad&encoder=ogg"),
              response("5", "<error>Unknown encoder type ogg</error>\n", true));
    // Here the restart element follows the content, so it is written into the content and the flag
    // of response() stays off. The reply describes the endpoint just deleted.
    EXPECT_EQ(xmlReply(coder, "op=deleteendpoint&seq=6&name=down"),
              response("6", endpointXML("down", 128000, downPort) + "<restart>1</restart>\n"));
    EXPECT_EQ(xmlReply(coder, "op=deleteendpoint&seq=7&name=down"),
              response("7", "<error>Endpoint down not found</error>\n<restart>1</restart>\n"));
    const std::string after = xmlReply(coder, "op=getendpoints&seq=8");
    // One search string spanning both entries proves the order too: the new endpoint stands
    // directly after "up".
    EXPECT_NE(after.find(endpointXML("up", 64000, up.port()) + "<endpoint>\n<name>new&lt;1&gt;</name>\n"),
              std::string::npos)
        << after;
    EXPECT_EQ(after.find("<name>down</name>"), std::string::npos);

    // Until the restart both broadcasters run on; the list shows each
    // configured endpoint with its own one, and the new one not yet.
    status = xmlReply(coder, "op=getstatus&seq=9");
    EXPECT_TRUE(startsWith(status, opening("9", true) + "<data>\n<status>\n")) << status;
    listed = statusEndpoints(status);
    // One entry is left of three names: "down" is deleted, and "new<1>" has no broadcaster before
    // the restart.
    ASSERT_EQ(listed.size(), 1u) << status;
    EXPECT_EQ(listed[0].name, "up");
    EXPECT_GT(listed[0].bytes, 0) << "the name went with another endpoint's broadcaster";
}

// Reading the log empties the API's store, so each logdata reply holds just what came since the
// last one. The test first drains the start-up records, then overfills the store with a known
// number of records and checks both what was kept and what was counted as skipped.
TEST(ApiOptionsSystem, TheLogIsHandedOverOnceAndSkippedRecordsAreCounted) {
    // A long track keeps the decoder quiet: an empty playlist would add a
    // warning every 2 s between the records counted here.
    coderRun coder("shuffle=0\n", false, 30, [](coderRun& c) {
        // A failed ASSERT leaves only this lambda, not the test.
        ASSERT_TRUE(systest::makeWav(c.file("tone.wav"), 440, 120));
        std::ofstream(c.file("master.lst")) << c.file("tone.wav") << "\n";
    });
    ASSERT_TRUE(coder.started()) << coder.failure();
    // The log is handed to its elements by a thread of its own, the API's
    // element before the file: what the file shows the API has.
    ASSERT_TRUE(coder.waitLog("I [DECODE] tone.wav::")) << coder.failure();
    const std::string first = xmlReply(coder, "op=logdata&seq=1");
    EXPECT_NE(first.find("<data>\n<logdata>\n<entry date=\""), std::string::npos) << first;
    // With nothing new the data element is missing altogether, which also shows that the first
    // logdata call left no record of its own.
    EXPECT_EQ(xmlReply(coder, "op=logdata&seq=2"), response("2", ""));

    // Without seq nothing is done, but the call is logged: 150 records.
    for (int i = 0; i < 150; ++i) coder.api("op=setoptions");
    // Waits for all 150 records; reading sooner could find fewer of them and a smaller skipped
    // count.
    ASSERT_TRUE(coder.waitLog("I [API] API_setoptions called", 30, 150)) << coder.failure();
    const std::string reply = xmlReply(coder, "op=logdata&seq=3");
    static const std::regex called("<entry date=\"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\" type=\"I\">\n"
                                   "msg:\\[API\\] API_setoptions called\n</entry>");
    const std::ptrdiff_t entries =
        std::distance(std::sregex_iterator(reply.begin(), reply.end(), called), std::sregex_iterator());
    // 100 of the 150 records are kept and the other 50 appear as a number in the closing warning.
    EXPECT_EQ(entries, 100) << reply;
    static const std::regex tail("<entry date=\"[^\"]+\" type=\"W\">\nmsg:50 messages skipped\\.\n</entry>"
                                 "</logdata>\n</data>\n</response>\n$");
    // Prints at most the last 400 characters on failure; the size test keeps the unsigned
    // subtraction from wrapping on a short reply.
    EXPECT_TRUE(std::regex_search(reply, tail)) << reply.substr(reply.size() > 400 ? reply.size() - 400 : 0);
    EXPECT_TRUE(startsWith(reply, opening("3") + "<data>\n<logdata>\n"));
    // The skipped count is handed over once as well: a second warning about the 50 would make this
    // reply non-empty.
    EXPECT_EQ(xmlReply(coder, "op=logdata&seq=4"), response("4", ""));
}

} // namespace
