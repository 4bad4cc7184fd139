// The real vt_coder's control operations and control paths with their
// effects: the restart element while a restart is needed, capture, the time
// shift, next track, the configuration rewrite and its failure.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/apiTestSupport.h"

using apiTest::coderRun;
using apiTest::httpReply;

namespace {

const std::string kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

std::string okReply(const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type:" + type + "\r\nContent-Length:" + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string response(const std::string& seq, const std::string& content) {
    return okReply("text/xml", kXml + "<response seq=\"" + seq + "\">\n" + content + "</response>\n");
}

const std::string kOk = okReply("text/html", "<html><body>OK</body></html>");

bool hasLine(const std::string& text, const std::string& line) {
    for (const std::string& l : systest::splitLines(text))
        if (l == line) return true;
    return false;
}

TEST(AdminControlSystem, EveryReplyCarriesTheRestartElementUntilTheRestart) {
    coderRun coder;
    ASSERT_TRUE(coder.started()) << coder.failure();
    EXPECT_EQ(response("1", ""), coder.api("op=nexttrack&seq=1").raw);
    // screenlog takes effect only at a restart.
    const httpReply set = coder.api("op=setoptions&seq=2&screenlog=1");
    EXPECT_NE(std::string::npos, set.body.find("<restart>1</restart>\n")) << set.raw;
    EXPECT_EQ(response("3", "<restart>1</restart>\n"), coder.api("op=nexttrack&seq=3").raw);
    EXPECT_EQ(response("4", "<restart>1</restart>\n<error>Invalid state parameter x</error>\n"),
              coder.api("op=capture&seq=4&state=x").raw);
    EXPECT_EQ(response("5", "<restart>1</restart>\n"), coder.api("op=restart&seq=5").raw);
    // The new run starts with the flag cleared.
    const std::string pid = "I [MAIN] PID: " + std::to_string(coder.process().pid());
    ASSERT_TRUE(coder.waitLog(pid, 30, 2)) << coder.failure();
    ASSERT_TRUE(systest::waitFor([&] { return coder.api("op=nexttrack&seq=6").raw == response("6", ""); }, 30))
        << coder.failure();
    EXPECT_EQ(0, coder.stop());
}

// A new adminport takes effect at once: the main thread makes the server
// again once the reply has gone.
TEST(AdminControlSystem, ANewAdminPortMovesTheServer) {
    coderRun coder;
    ASSERT_TRUE(coder.started()) << coder.failure();
    const int moved = testPorts::freeTcpPort(20000);
    ASSERT_NE(0, moved);
    const httpReply set = coder.api("op=setoptions&seq=1&adminport=" + std::to_string(moved));
    EXPECT_EQ("HTTP/1.1 200 OK", set.status) << set.raw;
    EXPECT_EQ(std::string::npos, set.body.find("<error>")) << set.raw;
    const std::string request = apiTest::postRequest(
        "/api", "op=nexttrack&seq=2",
        apiTest::basicAuth(apiTest::kUser, apiTest::kPassword) + "Content-Type: application/x-www-form-urlencoded\r\n");
    ASSERT_TRUE(systest::waitFor([&] { return apiTest::httpExchange(moved, request).raw == response("2", ""); }, 30))
        << coder.failure();
    EXPECT_TRUE(coder.send(request).raw.empty());
    // The log is written by its own thread: the line may follow the new port's first answer.
    EXPECT_TRUE(coder.waitLog("I [MAIN] Admin server restart")) << coder.failure();
    EXPECT_EQ(1u, systest::countOf(coder.log(), "I [MAIN] Admin server restart"));
    EXPECT_EQ(0, coder.stop());
}

TEST(AdminControlSystem, CaptureSwitchesTheSoundCardAndRecordsTheWantedState) {
    // No sound card here: opening it fails, which shows that message 1 came.
    coderRun coder("capturedevice=@DIR@/no-such-device\n");
    ASSERT_TRUE(coder.started()) << coder.failure();
    const std::string opening = "I [captureUnix] Opening audio device " + coder.file("no-such-device");
    struct captureCase {
        const char* form;
        const char* content;
        bool opens;
    };
    static const captureCase cases[] = {
        {"state=On", "<error>Invalid state parameter On</error>\n", false},
        {"state=", "<error>Invalid state parameter </error>\n", false},
        {"mode=x", "<error>Invalid state parameter </error>\n", false},
        {"state=on&volume=", "<warning>volume parameter not yet supported</warning>", true},
        {"state=on&undervolume=1&mode=&duration=2&volume=3",
         "<warning>mode parameter not supported</warning><warning>duration parameter not yet supported</warning>"
         "<warning>volume parameter not yet supported</warning><warning>undervolume parameter not yet "
         "supported</warning>",
         true},
        {"state=on", "", true},
    };
    std::size_t opened = 0;
    for (const captureCase& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(response("c", c.content), coder.api(std::string("op=capture&seq=c&") + c.form).raw);
        if (c.opens) ++opened;
        // The reply does not wait for the sound card; the next request follows the message.
        EXPECT_TRUE(coder.waitLog(opening, 30, opened)) << coder.failure();
    }
    EXPECT_EQ(opened, systest::countOf(coder.log(), opening));
    // The wanted state goes to the configuration file.
    EXPECT_EQ(kOk, coder.get("/writeconfig").raw);
    EXPECT_TRUE(hasLine(systest::readFile(coder.file("vt.conf")), "capture=1")) << systest::readFile(coder.file("vt.conf"));
    EXPECT_EQ(response("d", ""), coder.api("op=capture&seq=d&state=off").raw);
    EXPECT_EQ(kOk, coder.get("/writeconfig").raw);
    EXPECT_FALSE(hasLine(systest::readFile(coder.file("vt.conf")), "capture=1"));
    EXPECT_EQ(opened, systest::countOf(coder.log(), opening));
    EXPECT_EQ(0, coder.stop());
}

TEST(AdminControlSystem, WriteConfigWritesBothFilesWhateverTheRewriteOptionsSay) {
    coderRun coder("configrewrite=0\ncalendarrewrite=0\nxfade=7\n");
    ASSERT_TRUE(coder.started()) << coder.failure();
    ASSERT_FALSE(systest::exists(coder.file("calendar.xml")));
    std::ofstream(coder.file("vt.conf"), std::ios::trunc) << "";
    EXPECT_EQ(kOk, coder.get("/writeconfig").raw);
    const std::string conf = systest::readFile(coder.file("vt.conf"));
    EXPECT_TRUE(hasLine(conf, "xfade=7")) << conf;
    EXPECT_TRUE(systest::exists(coder.file("calendar.xml")));
    EXPECT_EQ(0, coder.stop());
}

TEST(AdminControlSystem, AFailingPathAnswers500AndTheQueueGoesOn) {
    coderRun coder;
    ASSERT_TRUE(coder.started()) << coder.failure();
    // A folder where the configuration file was: the rewrite cannot replace it.
    ASSERT_EQ(0, ::unlink(coder.file("vt.conf").c_str()));
    ASSERT_EQ(0, ::mkdir(coder.file("vt.conf").c_str(), 0755));
    const httpReply failed = coder.get("/writeconfig");
    const std::string body =
        "<html><head><title>Internal Server Error</title></head><body>Internal Server Error<p>writeconfig The "
        "configuration file was not written: Cannot open config file " + coder.file("vt.conf") +
        " for writing because Is a directory</body></html>";
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body,
              failed.raw);
    EXPECT_EQ(kOk, coder.get("/nextsong").raw);
    EXPECT_EQ(response("1", ""), coder.api("op=nexttrack&seq=1").raw);
    EXPECT_EQ(0, coder.stop());
    // The stop has written every queued line.
    EXPECT_EQ(1u, systest::countOf(coder.log(), "E handleWebEventwriteconfig The configuration file was not written: "
                                                "Cannot open config file " + coder.file("vt.conf") +
                                                " for writing because Is a directory"))
        << coder.failure();
    ASSERT_EQ(0, ::rmdir(coder.file("vt.conf").c_str()));
}

TEST(AdminControlSystem, TimeShiftWaitsUntilTheLastOneIsApplied) {
    // The empty playlist runs the road on silence, whose next block takes a pending shift. A
    // shift of a minute back puts the road a minute ahead of the clock: no block comes for
    // the rest of the test, so the next shift stays pending.
    coderRun coder;
    ASSERT_TRUE(coder.started()) << coder.failure();
    EXPECT_EQ(kOk, coder.get("/timeshift").raw);
    EXPECT_TRUE(coder.waitLog("I [MAIN] Time shift 0"));
    EXPECT_EQ(kOk, coder.get("/timeshift?t=-60").raw);
    // Refused ("-60") until the minute is taken.
    ASSERT_TRUE(systest::waitFor([&] { return coder.get("/timeshift?t=2").raw == kOk; }, 30));
    EXPECT_TRUE(coder.waitLog("I [MAIN] Time shift 2"));
    EXPECT_EQ(okReply("text/html", "<html><body>2</body></html>"), coder.get("/timeshift?t=-5").raw);
    // Shifts past an hour are refused, pending or not; 0 takes the pending one back.
    for (const char* t : {"3601", "-3601", "-100000", "abc", "99999999999999999999", "1e3", "2.9", "5x", "0x10"})
        EXPECT_EQ(0u, coder.get(std::string("/timeshift?t=") + t).raw.find("HTTP/1.1 400 Bad Request\r\n")) << t;
    EXPECT_EQ(kOk, coder.get("/timeshift?t=0").raw);
    EXPECT_TRUE(coder.waitLog("I [MAIN] Time shift 0", 30, 2));
    EXPECT_EQ(kOk, coder.get("/timeshift?t=-3600").raw);
    EXPECT_TRUE(coder.waitLog("I [MAIN] Time shift -3600"));
    EXPECT_EQ(0, coder.stop());
    const std::vector<std::string> log = coder.log();
    EXPECT_EQ(1u, systest::countOf(log, "I [MAIN] Time shift 2"));
    EXPECT_EQ(0u, systest::countOf(log, "I [MAIN] Time shift -5"));
    EXPECT_EQ(0u, systest::countOf(log, "I [MAIN] Time shift -100000"));
}

TEST(AdminControlSystem, NextTrackEndsThePlayingTrack) {
    // Long tracks: only a skip brings the next one within the wait.
    coderRun coder("shuffle=0\n", false, 60, [](coderRun& c) {
        ASSERT_TRUE(systest::makeWav(c.file("a.wav"), 440, 120));
        ASSERT_TRUE(systest::makeWav(c.file("b.wav"), 880, 120));
        ASSERT_TRUE(systest::makeWav(c.file("c.wav"), 660, 120));
        std::ofstream(c.file("master.lst")) << c.file("a.wav") << "\n" << c.file("b.wav") << "\n" << c.file("c.wav") << "\n";
    });
    ASSERT_TRUE(coder.started()) << coder.failure();
    ASSERT_TRUE(coder.waitLog("I [DECODE] Next file is " + coder.file("a.wav"), 60)) << coder.failure();
    EXPECT_EQ(response("n", ""), coder.api("op=nexttrack&seq=n").raw);
    EXPECT_TRUE(coder.waitLog("I [DECODE] Next file is " + coder.file("b.wav"), 60)) << coder.failure();
    EXPECT_EQ(kOk, coder.get("/nextsong").raw);
    EXPECT_TRUE(coder.waitLog("I [DECODE] Next file is " + coder.file("c.wav"), 60)) << coder.failure();
    EXPECT_EQ(0, coder.stop());
}

} // namespace
