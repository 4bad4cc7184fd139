// The real vt_coder's admin server over HTTP on 127.0.0.1: the credential
// check, the "/api" dispatcher's refusals, the control operations and the
// control paths, each reply compared byte for byte.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/apiTestSupport.h"

using apiTest::coderRun;
using apiTest::httpReply;

namespace {

// okXml measures the whole body it is given, so callers put this in front of the content
// themselves, and its newline counts toward Content-Length.
const std::string kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
// Carries its own CRLF, so it can be joined straight onto an Authorization line to form one block
// of headers.
const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

// Expects no blank after the header colons, whereas page() expects one. The replies are compared
// byte for byte, so the two spellings must not be merged. The length comes from the body, so a
// wrong Content-Length from the server fails the comparison as well.
std::string okXml(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string okHtml(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:" + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// extra goes between the status line and Content-Type, so it must be empty or consist of whole
// header lines, each ending in CRLF.
std::string page(const std::string& status, const std::string& extra, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + extra + "Content-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The tests expect these same bytes for missing credentials, wrong ones, an address under
// temporary refusal and an API without a password, so the reply alone does not tell these apart.
const std::string kUnauthorized =
    page("401 Unauthorized", "WWW-Authenticate: Basic realm=\"vt_coder\"\r\n",
         "<html><head><title>Unauthorized</title></head><body>Unauthorized</body></html>");

// shown is inserted as it stands, so callers pass the text already escaped: for a sent type of
// text/<b> that is text/&lt;b&gt;.
std::string badContentType(const std::string& shown) {
    return page("415 Unsupported Media Type", "",
                "<html><head><title>Bad Content Type</title></head><body>Bad Content Type<p>" + shown + "</body></html>");
}

// message must already be escaped too, as in the a=&lt;b&gt;=c case below.
std::string badRequest(const std::string& message) {
    return page("400 Bad Request", "",
                "<html><head><title>Bad Request</title></head><body>Bad Request<p>" + message + "</body></html>");
}

// seq must be in its escaped form: a request with seq=%3C1%3E is matched by passing &lt;1&gt;. The
// newlines after both tags belong to the reply. The badsyntax replies have neither them nor a seq,
// so those tests call okXml directly.
std::string emptyResponse(const std::string& seq) { return okXml(kXml + "<response seq=\"" + seq + "\">\n</response>\n"); }

const std::string kOk = okHtml("<html><body>OK</body></html>");

// One program for the requests that change nothing lasting.
class AdminApiSystem : public ::testing::Test {
protected:
    // shuffle=1 fixes the starting state that the "/toggleshuffle" cases rely on, where the first
    // toggle must log "off". policy.xml is not written here but by the test that fetches it.
    // Whether the program came up is checked in SetUp.
    static void SetUpTestSuite() { s_coder = new coderRun("flashpolicyfile=@DIR@/policy.xml\nshuffle=1\n"); }
    static void TearDownTestSuite() {
        delete s_coder;
        s_coder = nullptr;
    }
    // A fatal failure in SetUp makes gtest skip the test body, so no test sends requests to a
    // program that did not start.
    void SetUp() override { ASSERT_TRUE(s_coder->started()) << s_coder->failure(); }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s\n", s_coder->failure().c_str());
    }
    coderRun& coder() { return *s_coder; }
    // Static because gtest makes a new fixture object for each test, while the program has to
    // outlive them all. Log lines and login failures therefore carry over from one test to the
    // next.
    static coderRun* s_coder;
};
coderRun* AdminApiSystem::s_coder = nullptr;

TEST_F(AdminApiSystem, OnlyTheRightCredentialsPass) {
    struct credentialCase {
        const char* what;
        std::string authorization;
        bool passes;
    };
    // The bare token, without a scheme word, lets the cases below vary the word and the blanks
    // around credentials that are themselves right.
    const std::string good = apiTest::base64(apiTest::kUser + ":" + apiTest::kPassword);
    const credentialCase cases[] = {
        {"none", "", false},
        {"wrong password", apiTest::basicAuth(apiTest::kUser, "api:secreT"), false},
        {"wrong user", apiTest::basicAuth("apiusr", apiTest::kPassword), false},
        {"password cut short", apiTest::basicAuth(apiTest::kUser, "api:secre"), false},
        {"scheme word only", "Authorization: Basic\r\n", false},
        {"right", apiTest::basicAuth(apiTest::kUser, apiTest::kPassword), true},
        {"another scheme word", "Authorization: Other " + good + "\r\n", true},
        {"blanks around", "Authorization:   Basic    " + good + "  \r\n", true},
    };
    int n = 0;
    // From one shared address, the three wrong-login cases would send two requests each. Those six
    // failures would pass the limit of five, and the later cases with the right password would
    // then get a 401. With separate addresses, a case adds two at most.
    for (const credentialCase& c : cases) {
        SCOPED_TRACE(c.what);
        // each case from an address of its own: failures count per address
        const std::string from = "127.0.1." + std::to_string(++n);
        const httpReply r = apiTest::httpExchange(
            coder().adminPort(), apiTest::postRequest("/api", "op=nexttrack&seq=5", c.authorization + kForm), 15,
            from.c_str());
        EXPECT_EQ(c.passes ? emptyResponse("5") : kUnauthorized, r.raw);
        // The control paths are guarded alike.
        const httpReply p = apiTest::httpExchange(
            coder().adminPort(), apiTest::getRequest("/loadplaylist", c.authorization), 15, from.c_str());
        EXPECT_EQ(c.passes ? kOk : kUnauthorized, p.raw);
    }
}

// Five wrong passwords within a minute: the address gets the 401 for the
// right one too, for a minute, and the log one line; other addresses and
// requests without credentials are not counted.
TEST_F(AdminApiSystem, WrongPasswordsRefuseTheirAddressForAWhile) {
    const std::string right = apiTest::basicAuth(apiTest::kUser, apiTest::kPassword) + kForm;
    const std::string wrong = apiTest::basicAuth(apiTest::kUser, "guess") + kForm;
    const auto from = [this](const char* address, const std::string& headers) {
        return apiTest::httpExchange(coder().adminPort(), apiTest::postRequest("/api", "op=nexttrack&seq=7", headers),
                                     15, address)
            .raw;
    };
    // Ten is twice the limit, so if requests without credentials counted, the right password on
    // the next line would be refused.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(kUnauthorized, from("127.0.2.1", kForm)); // no credentials
    EXPECT_EQ(emptyResponse("7"), from("127.0.2.1", right));
    // Four is one below the limit, so the right password must still pass afterwards.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kUnauthorized, from("127.0.2.2", wrong));
    EXPECT_EQ(emptyResponse("7"), from("127.0.2.2", right)); // forgets the four
    // The fifth failure starts the refusal; from then on even the right password gets the 401.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(kUnauthorized, from("127.0.2.2", wrong));
    EXPECT_EQ(kUnauthorized, from("127.0.2.2", right));
    // Further attempts during the refusal must not log again: the count below still expects a
    // single line.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(kUnauthorized, from("127.0.2.2", wrong));
    EXPECT_EQ(kUnauthorized, from("127.0.2.2", right));
    EXPECT_EQ(emptyResponse("7"), from("127.0.2.3", right));
    const std::string line = "W [API] Admin logins from 127.0.2.2 refused for 60 s after 5 failed logins within a minute";
    // The reply can arrive before its line is in the log, so wait for the line first and count
    // afterwards.
    EXPECT_TRUE(coder().waitLog(line));
    EXPECT_EQ(1u, systest::countOf(coder().log(), line));
    EXPECT_EQ(0u, systest::countOf(coder().log(), "W [API] Admin logins from 127.0.2.1"));
}

TEST_F(AdminApiSystem, OnlyTheFormContentTypeIsRead) {
    struct typeCase {
        const char* header; // nullptr: no content type at all
        bool accepted;
        const char* shown; // in the 415 page
    };
    // The media type is matched without regard to case or surrounding blanks, and unknown
    // parameters are ignored. A charset of iso-8859-1 is refused when written without blanks
    // around the equals sign, while the spelling with blanks is accepted. A refused type is shown
    // in full, parameters included and escaped.
    static const typeCase cases[] = {
        {nullptr, false, ""},
        {"text/plain", false, "text/plain"},
        {"multipart/form-data; boundary=x", false, "multipart/form-data; boundary=x"},
        {"application/x-www-form-urlencoded; charset=iso-8859-1", false,
         "application/x-www-form-urlencoded; charset=iso-8859-1"},
        {"text/<b>", false, "text/&lt;b&gt;"},
        {";", false, ";"},
        {"application/x-www-form-urlencoded", true, ""},
        {"Application/X-WWW-Form-Urlencoded; charset=UTF-8", true, ""},
        {"application/x-www-form-urlencoded; charset = iso-8859-1", true, ""},
        {"  application/x-www-form-urlencoded  ;; foo=bar", true, ""},
    };
    for (const typeCase& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        // A null header leaves the Content-Type line out altogether instead of sending it with an
        // empty value.
        const std::string headers = apiTest::basicAuth(apiTest::kUser, apiTest::kPassword) +
                                    (c.header ? "Content-Type: " + std::string(c.header) + "\r\n" : "");
        const httpReply r = coder().send(apiTest::postRequest("/api", "op=nexttrack&seq=6", headers));
        EXPECT_EQ(c.accepted ? emptyResponse("6") : badContentType(c.shown), r.raw);
    }
    // No body and no content type: 415, not 400.
    const httpReply empty = coder().send(
        apiTest::postRequest("/api", "", apiTest::basicAuth(apiTest::kUser, apiTest::kPassword)));
    EXPECT_EQ(badContentType(""), empty.raw);
}

TEST_F(AdminApiSystem, BadFormDataGets400WithTheDecodersText) {
    struct formCase {
        std::string body;
        std::string reply;
    };
    // A second equals sign in one field makes it badly formed, but a field without any, or with an
    // empty name, passes. Positions count from 0 within the value: in %zz the first z is at 1, and
    // next%7 has six characters, so the missing digit is reported at 6. When a name is repeated
    // the last one wins, so getstatus followed by nexttrack runs nexttrack.
    const formCase cases[] = {
        {"op=nexttrack&a=b=c&seq=1", badRequest("badly formed POST data (a=b=c)")},
        {"op=nexttrack&==&seq=1", badRequest("badly formed POST data (==)")},
        {"op=nexttrack&seq=%zz", badRequest("Bad data encoding. Expected hex digit at position 1")},
        {"op=next%7", badRequest("Bad data encoding. Incomplete escape sequence at position 6")},
        {"op=nexttrack&a=<b>=c", badRequest("badly formed POST data (a=&lt;b&gt;=c)")},
        // What decodes well goes on to the operation.
        {"op=nexttrack&seq=a%20b+c&flag", emptyResponse("a b c")},
        {"=op&seq=1&op=nexttrack", emptyResponse("1")},
        {"seq=%3C1%3E&op=nexttrack", emptyResponse("&lt;1&gt;")},
        {"op=getstatus&op=nexttrack&seq=2", emptyResponse("2")},
    };
    for (const formCase& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(c.reply, coder().api(c.body).raw);
    }
}

TEST_F(AdminApiSystem, MissingOpAndMissingSeqAreBadSyntax) {
    struct syntaxCase {
        const char* body;
        std::string response;
    };
    // op is checked before seq, so an empty body is answered with the op error. Operation names
    // are case-sensitive, an unknown one is echoed with its markup characters escaped, and an
    // empty seq counts as missing.
    const syntaxCase cases[] = {
        {"seq=1", "<response badsyntax=\"1\"><error>Missing or unknown op parameter ()</error></response>"},
        {"", "<response badsyntax=\"1\"><error>Missing or unknown op parameter ()</error></response>"},
        {"op=NextTrack&seq=1",
         "<response badsyntax=\"1\"><error>Missing or unknown op parameter (NextTrack)</error></response>"},
        {"op=%3Cx%26%22%27&seq=1",
         "<response badsyntax=\"1\"><error>Missing or unknown op parameter (&lt;x&amp;&quot;&apos;)</error></response>"},
        {"op=nexttrack", "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>"},
        {"op=nexttrack&seq=", "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>"},
        {"op=quit", "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>"},
    };
    for (const syntaxCase& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(okXml(kXml + c.response), coder().api(c.body).raw);
    }
    // The quit without seq did nothing.
    EXPECT_EQ(emptyResponse("9"), coder().api("op=nexttrack&seq=9").raw);
}

TEST_F(AdminApiSystem, ControlPathsAnswerOkAndAct) {
    struct pathCase {
        const char* path;
        const char* line;
    };
    // The order matters for the two toggles: starting from shuffle=1 they log off, then on, which
    // leaves the shared program as it was.
    static const pathCase cases[] = {
        {"/nextsong", "I [MAIN] SIGWINCH; Next Song"},
        {"/loadplaylist", "I [MAIN] SIGUSR1; Reload Playlist"},
        {"/rotatelogs", "I [MAIN] SIGHUP; Rotating Log File"},
        {"/toggleshuffle", "I [MAIN] SIGUSR2; Toggle Shuffle off"},
        {"/toggleshuffle", "I [MAIN] SIGUSR2; Toggle Shuffle on"},
        {"/kickdj", "I [MAIN] DJ Kick"},
        {"/kickdj?duration=01:00:30", "I [MAIN] DJ Kick"},
    };
    for (const pathCase& c : cases) {
        SCOPED_TRACE(c.path);
        // The log is shared by the whole suite, and both "/kickdj" cases log the same text.
        // Waiting for one more line than before keeps an older line from passing as the effect of
        // this request.
        const std::size_t before = systest::countOf(coder().log(), c.line);
        EXPECT_EQ(kOk, coder().get(c.path).raw);
        EXPECT_TRUE(coder().waitLog(c.line, 30, before + 1));
    }
}

TEST_F(AdminApiSystem, OtherPathsAreNotFoundAndThePolicyFileIsServed) {
    const httpReply missing = coder().get("/apis");
    EXPECT_NE(std::string::npos, missing.body.find("Not Found")) << missing.raw;
    const std::string policy = "<?xml version=\"1.0\"?><cross-domain-policy/>\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the request below asks for it.
    std::ofstream(coder().file("policy.xml")) << policy;
    // Served by the HTTP server itself, without credentials.
    const httpReply served = coder().send(apiTest::getRequest("/crossdomain.xml", ""));
    EXPECT_EQ("HTTP/1.1 200 OK", served.status);
    EXPECT_EQ("text/xml", served.header("content-type"));
    EXPECT_EQ(policy, served.body);
}

// An empty password does not open the API, whatever the user name: every
// request is refused, even one with exactly the configured credentials. A
// password alone is a login.
TEST(AdminApiDisabledSystem, AnEmptyPasswordRefusesEverything) {
    struct credentialCase {
        const char* user;
        const char* password;
        bool open;
    };
    static const credentialCase cases[] = {
        {"", "", false},
        {"admin", "", false},  // the user name's default
        {"operator", "", false},
        {"", "pw", true},
    };
    // The credentials are part of the configuration, so each case needs a program of its own.
    for (const credentialCase& k : cases) {
        SCOPED_TRACE(std::string(k.user) + ":" + k.password);
        coderRun coder(std::string("adminuser=") + k.user + "\nadminpassword=" + k.password + "\n");
        ASSERT_TRUE(coder.started()) << coder.failure();
        // Sends exactly the configured pair, so a 401 here cannot come from a mismatch.
        const httpReply answer = coder.api("op=nexttrack&seq=1", k.user, k.password);
        if (k.open) {
            EXPECT_EQ(emptyResponse("1"), answer.raw);
        } else {
            EXPECT_EQ(kUnauthorized, answer.raw);
            EXPECT_EQ(kUnauthorized, coder.send(apiTest::postRequest("/api", "op=nexttrack&seq=1", kForm)).raw);
            EXPECT_EQ(kUnauthorized, coder.send(apiTest::getRequest("/quit", "")).raw);
        }
        // One line is expected although three requests were refused, so the warning is not
        // repeated per request. With a password set it must not appear.
        EXPECT_EQ(k.open ? 0u : 1u,
                  systest::countOf(coder.log(), "W [API] The admin API is disabled until a password is set "
                                                "(adminpassword is empty)"))
            << coder.failure();
        EXPECT_EQ(0, coder.stop());
    }
}

TEST(AdminApiControlSystem, QuitAnswersThenTheProgramEnds) {
    // Either way of quitting ends the program, so each gets a fresh one. The full reply is
    // compared before the exit is awaited, which shows that the answer is sent before the program
    // goes.
    for (bool api : {true, false}) {
        SCOPED_TRACE(api ? "op=quit" : "/quit");
        coderRun coder;
        ASSERT_TRUE(coder.started()) << coder.failure();
        if (api)
            EXPECT_EQ(emptyResponse("q1"), coder.api("op=quit&seq=q1").raw);
        else
            EXPECT_EQ(kOk, coder.get("/quit").raw);
        EXPECT_EQ(0, coder.process().waitExit(30)) << coder.failure();
        EXPECT_EQ(1u, systest::countOf(coder.log(), "I [MAIN] Exiting loop"));
    }
}

TEST(AdminApiControlSystem, RestartRunsTheMainBodyAgainInTheSameProcess) {
    coderRun coder;
    ASSERT_TRUE(coder.started()) << coder.failure();
    // The line contains the process id, so seeing it again proves that the main body ran anew in
    // the same process; a new process would log another number.
    const std::string pid = "I [MAIN] PID: " + std::to_string(coder.process().pid());
    // Without seq nothing restarts, the restart operation included.
    EXPECT_EQ(okXml(kXml + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>"),
              coder.api("op=restart").raw);
    EXPECT_EQ(kOk, coder.get("/nextsong").raw);
    EXPECT_EQ(emptyResponse("r1"), coder.api("op=restart&seq=r1").raw);
    // The first line came from the start, so the second one marks the restart.
    ASSERT_TRUE(coder.waitLog(pid, 30, 2)) << coder.failure();
    // The new run's server answers, and the path restarts as well.
    ASSERT_TRUE(systest::waitFor([&] { return coder.api("op=nexttrack&seq=n").raw == emptyResponse("n"); }, 30));
    EXPECT_EQ(kOk, coder.get("/restart").raw);
    ASSERT_TRUE(coder.waitLog(pid, 30, 3)) << coder.failure();
    // Polls because the PID line does not guarantee that the new run's server already answers. The
    // new seq value keeps this reply distinct from the earlier one.
    ASSERT_TRUE(systest::waitFor([&] { return coder.api("op=nexttrack&seq=m").raw == emptyResponse("m"); }, 30));
    EXPECT_EQ(0, coder.stop());
    const std::vector<std::string> log = coder.log();
    // Three runs: the start, op=restart and "/restart". Had the request without seq restarted the
    // program, there would be four. Each run also leaves its loop once, the last one through
    // stop(), and the log is read after that so the counts are final.
    EXPECT_EQ(3u, systest::countOf(log, pid)) << coder.failure();
    EXPECT_EQ(3u, systest::countOf(log, "I [MAIN] Exiting loop")) << coder.failure();
    EXPECT_EQ(3u, systest::countOf(log, "I [MAIN] Loaded config from"));
}

} // namespace
