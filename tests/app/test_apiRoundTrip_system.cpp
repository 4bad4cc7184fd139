// The real vt_coder keeps what its admin API accepts: every value read back
// byte for byte after /writeconfig and a restart, or refused with an error
// naming the field; past the 1,024 instances the file holds, the next one is
// refused; a hand-written file's lines the reader left out are named by the
// rewrite, and a stop that loses changes says so.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/apiTestSupport.h"
#include "support/xml.h"

using apiTest::coderRun;
using apiTest::httpReply;

namespace {

// Drives a running coder over its HTTP interface, with call() adding the seq field and errorOf()
// reducing a reply to its error text, so that an empty string means the request was accepted. The
// first test sends the refused values, then the accepted ones, and compares what six read
// operations return before and after a restart. The second starts from a file that leaves exactly
// one DJ account and one playlist free, and fills both. The steps in each test build on the state
// left by the earlier ones, so their order matters.
typedef std::vector<std::pair<std::string, std::string>> fieldList;

// Gives an empty string when the reply has no error element. The text is returned as a string of
// its own, since the node belongs to root and goes away with it.
std::string errorOf(const httpReply& reply) {
    try {
        const std::unique_ptr<xmlNode> root = xmlNode::parseString(reply.body);
        const xmlNode* error = root->findNode("/response/error");
        return error ? error->text() : std::string();
    } catch (const std::exception& e) {
        // A reply that cannot be parsed must not look like success, so it yields a text that no
        // expected error equals.
        return std::string("(not XML: ") + e.what() + ")";
    }
}

// The list is taken by value: seq is added to the copy, and the caller's list can be sent again.
std::string call(coderRun& coder, fieldList fields) {
    fields.emplace_back("seq", "1");
    return errorOf(coder.api(apiTest::form(fields)));
}

// The reply without the restart element, which only says a restart is due.
std::string withoutRestart(std::string text) {
    const std::string restart = "<restart>1</restart>\n";
    // Each search starts from the front again and each pass shortens the text, so the loop ends
    // when no such element is left. Without this step the replies taken before the restart would
    // differ from those after it by this element.
    for (std::size_t at; (at = text.find(restart)) != std::string::npos;) text.erase(at, restart.size());
    return text;
}

// The process is expected to keep its PID over the restart, so the same log line has to appear a
// second time. Waiting for the log first matters: the old run could still answer a request while
// it shuts down. The polling then covers the time between the log line and the first answered
// request.
bool waitRestarted(coderRun& coder) {
    const std::string pid = "I [MAIN] PID: " + std::to_string(coder.process().pid());
    return coder.waitLog(pid, 30, 2) &&
           systest::waitFor([&] { return coder.api("op=nexttrack&seq=w").status == "HTTP/1.1 200 OK"; }, 30);
}

// Names with characters that have a meaning in playlist files, or that a trimming reader could
// lose. The array is used to create the files, to send them as entries and to build the expected
// list, so its order has to stay the same in all three.
const char* const kOddFiles[] = {"t [x].mp3", "[playlist]", "###!EOF", "#1 hit.mp3", " blank .mp3", "what?.mp3"};

} // namespace

TEST(ApiRoundTripSystem, WhatTheApiAcceptsReadsBackAfterARestartAndTheRestIsRefused) {
    coderRun coder("", false, 30, [](coderRun& c) {
        systest::shell("mkdir -p " + systest::shellQuoted(c.file("archive")) + " " +
                       systest::shellQuoted(c.file("prio")));
        // The stream is a temporary, so each file is written and closed by the end of the
        // statement.
        for (const char* name : kOddFiles) std::ofstream(c.file(name)) << "x";
    });
    // Everything after this talks to the running coder, so the test stops here and shows why the
    // start failed.
    ASSERT_TRUE(coder.started()) << coder.failure();
    struct refusal {
        fieldList fields;
        std::string error;
    };
    // Starts with a blank because it is appended directly to the name of the field.
    const std::string trimmed = " begins or ends with a blank, which the configuration file does not keep";
    // Nothing listens on its port: the endpoint is stored, not reached.
    const fieldList endpoint = {{"op", "setendpoint"}, {"name", "main"},       {"encoder", "mp3"},
                                {"bitrate", "128000"}, {"samplerate", "44100"}, {"channels", "2"},
                                {"ip", "127.0.0.1"},   {"port", "1"},           {"protocol", "1"},
                                {"password", "pw"},    {"quality", "3"},        {"mode", "1"}};
    // Returns a copy of the valid endpoint with one field changed, or added if the endpoint lacks
    // it. Since the rest stays valid, the error can only come from that field:
    // endpointWith("port", "") differs from an accepted request in the port alone.
    const auto endpointWith = [&endpoint](const std::string& field, const std::string& value) {
        fieldList f = endpoint;
        bool set = false;
        for (auto& p : f)
            if (p.first == field) p.second = value, set = true;
        if (!set) f.emplace_back(field, value);
        return f;
    };
    const std::string fits = " does not fit the encoder: ";
    // The setting names show two kinds of values: public and shuffle are numbers from 0 to 1, so
    // -1 is out of range, while a flag such as calendarrewrite takes -1 as on. Numbers are kept
    // with six significant digits, so 2.1234567 would come back as 2.12346 and is refused. "1e9"
    // is understood as a number and fails on its range. For endpoints the message names the field
    // as sent, mode, and then the encoder's own setting, mp3mode.
    const refusal refusals[] = {
        // Options: words for flags, blanks the reader trims, numbers nothing can use.
        {{{"op", "setoptions"}, {"calendarrewrite", "yes"}},
         "setOptions The value of calendarrewrite is not a number (a flag is 0 for off, any other number for on)"},
        {{{"op", "setoptions"}, {"adminpassword", "secret "}}, "setOptions The value of adminpassword" + trimmed},
        {{{"op", "setoptions"}, {"streamtitle", " Radio"}}, "setOptions The value of streamtitle" + trimmed},
        {{{"op", "setoptions"}, {"genre", "   "}}, "setOptions The value of genre is only blanks"},
        {{{"op", "setoptions"}, {"shuffle", "-1"}}, "setOptions The value of shuffle is out of range (0 to 1)"},
        {{{"op", "setoptions"}, {"public", "-1"}}, "setOptions The value of public is out of range (0 to 1)"},
        {{{"op", "setoptions"}, {"capturechannels", "-1"}},
         "setOptions The value of capturechannels is out of range (1 to 2)"},
        {{{"op", "setoptions"}, {"capturesamplerate", "-1"}},
         "setOptions The value of capturesamplerate is out of range (8000 to 192000)"},
        {{{"op", "setoptions"}, {"nextlookahead", "-1"}}, "setOptions The value of nextlookahead is out of range (0 to 100)"},
        {{{"op", "setoptions"}, {"autodumpsourcetime", "-1"}},
         "setOptions The value of autodumpsourcetime is out of range (0 to 86400)"},
        {{{"op", "setoptions"}, {"replaygainrunahead", "-1"}},
         "setOptions The value of replaygainrunahead is out of range (0 to 100)"},
        {{{"op", "setoptions"}, {"djreplaygain", "1e9"}}, "setOptions The value of djreplaygain is out of range (-60 to 60)"},
        {{{"op", "setoptions"}, {"defaultreplaygain", "99999999999999999999"}},
         "setOptions The value of defaultreplaygain is out of range (-60 to 60)"},
        {{{"op", "setoptions"}, {"xfadethreshold", "2.1234567"}},
         "setOptions The value of xfadethreshold has more digits than a setting keeps (2.12346)"},
        // Endpoints.
        {endpointWith("port", ""), "setEndpoint The field port is not a whole number from 1 to 65535"},
        {endpointWith("name", " "), "setEndpoint The field name is only blanks"},
        {endpointWith("name", ""), "setEndpoint The field name is empty"},
        {endpointWith("password", " pw"), "setEndpoint The field password" + trimmed},
        {endpointWith("channels", "70000"),
         "setEndpoint The field channels" + fits + "channels=70000, an encoder takes 1 or 2 channels"},
        {endpointWith("samplerate", "70000"),
         "setEndpoint The field samplerate" + fits +
             "samplerate=70000, not a rate the mp3 encoder takes (8000, 11025, 12000, 16000, 22050, 24000, 32000, "
             "44100 or 48000)"},
        {endpointWith("mode", "-1"),
         "setEndpoint The field mode" + fits + "mp3mode=-1, the mp3 encoder takes 0 (joint stereo) or 1 (stereo)"},
        {endpointWith("mode", "70000"),
         "setEndpoint The field mode" + fits + "mp3mode=70000, the mp3 encoder takes 0 (joint stereo) or 1 (stereo)"},
        {endpointWith("quality", "-1"), "setEndpoint The field quality" + fits + "mp3quality=-1, the mp3 encoder takes 0 to 3"},
        {endpointWith("quality", "70000"),
         "setEndpoint The field quality" + fits + "mp3quality=70000, the mp3 encoder takes 0 to 3"},
        // DJ accounts.
        {{{"op", "adddj"}, {"name", "   "}, {"password", "pw"}, {"priority", "1"}}, "The field name is only blanks"},
        {{{"op", "adddj"}, {"name", "a:b"}, {"password", "pw"}, {"priority", "1"}},
         "The field name holds a colon, which no DJ login can carry"},
        {{{"op", "adddj"}, {"name", "ann"}, {"password", "pw "}, {"priority", "1"}}, "The field password" + trimmed},
        // Playlists.
        {{{"op", "addplaylist"}, {"name", " "}, {"format", "list"}, {"entry0", coder.file("t [x].mp3")}},
         "The field name is only blanks"},
        {{{"op", "addplaylist"}, {"name", "p"}, {"format", "list"}, {"entry0", coder.file("back\\slash.mp3")}},
         "writePlaylist Entry 0 holds a backslash, which a playlist file reads as /"},
        // Event dates and times.
        {{{"op", "addevent"}, {"type", "dj"}, {"name", "ann"}, {"startdate", "2027/13/45"}},
         "The field startdate is not a date (yyyy/mm/dd) or time (hh:mm:ss) that fits"},
        {{{"op", "addevent"}, {"type", "dj"}, {"name", "ann"}, {"startdate", "0000/01/01"}},
         "The field startdate is not a date (yyyy/mm/dd) or time (hh:mm:ss) that fits"},
        {{{"op", "addevent"}, {"type", "dj"}, {"name", "ann"}, {"starttime", "25:00:00"}},
         "The field starttime is not a date (yyyy/mm/dd) or time (hh:mm:ss) that fits"},
        {{{"op", "addevent"}, {"type", "dj"}, {"name", "ann"}, {"starttime", "99:99:99"}},
         "The field starttime is not a date (yyyy/mm/dd) or time (hh:mm:ss) that fits"},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.error);
        // The complete message is compared, so it must name the right field and the right limits.
        EXPECT_EQ(call(coder, r.fields), r.error);
    }
    // A number in exponent form is refused here with an HTTP status and no XML error. The log
    // check after it confirms that no time shift was carried out.
    EXPECT_EQ(coder.get("/timeshift?t=1e3").status, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(0u, systest::countOf(coder.log(), "I [MAIN] Time shift"));
    // Nothing refused was stored.
    const std::string none = coder.api("op=getoptions&seq=0").body;
    // A stored change would make the reply carry the restart element. This has to be checked
    // before the flags below, whose requests are accepted.
    EXPECT_EQ(none.find("<restart>"), std::string::npos) << none;

    // A flag takes the numbers the file takes, and shows what it reads as.
    static const struct {
        const char* text;
        // The value shown afterwards; an empty string marks a word that must be refused.
        const char* read;
    } flags[] = {{"0", "0"}, {"1", "1"}, {"2", "1"}, {"-1", "1"}, {"no", ""}, {"false", ""},
                 {"off", ""}, {"yes", ""}, {"true", ""}};
    for (const auto& f : flags) {
        SCOPED_TRACE(f.text);
        // First sets the flag to the opposite of the expected result, so a request that did
        // nothing cannot pass. For "0" it is set to 1; for "2" it is set to 0 and must then read
        // as 1.
        coder.api("op=setoptions&seq=1&djcapture=" + std::string(f.read[0] == '0' ? "1" : "0"));
        const std::string error = call(coder, {{"op", "setoptions"}, {"djcapture", f.text}});
        const std::string options = coder.api("op=getoptions&seq=1").body;
        // True when the expected value is not empty, which means the number has to be accepted.
        if (*f.read) {
            EXPECT_EQ(error, "");
            EXPECT_NE(options.find(std::string("<djcapture>") + f.read + "</djcapture>"), std::string::npos);
        } else {
            EXPECT_EQ(error, "setOptions The value of djcapture is not a number (a flag is 0 for off, any other number "
                             "for on)");
        }
    }

    // What is accepted: values at the edges, in the forms the readers keep.
    std::vector<fieldList> accepted = {
        {{"op", "setoptions"}, {"screenlog", "2"}, {"calendarrewrite", "-1"}, {"nextlookahead", "007"},
         {"djreplaygain", "1.50"}, {"public", "1"}, {"shuffle", "0"}, {"streamtitle", "Caf\xC3\xA9 <R&B> \"1\""},
         {"genre", "a  b"}, {"capturesamplerate", "48000"}, {"autodumpsourcetime", "86400"}},
        endpointWith("password", "p w:x"),
        {{"op", "setendpoint"}, {"name", "Zo\xC3\xAB's"}, {"encoder", "aacp"}, {"bitrate", "64000"},
         {"samplerate", "48000"}, {"channels", "1"}, {"ip", "127.0.0.1"}, {"port", "65535"}, {"protocol", "3"},
         {"password", "p"},
         {"streamid", "7"}, {"userid", "u s"}, {"auth", "k:k"}, {"radiometadata", "1"}, {"newmetadata", "0"}},
        {{"op", "adddj"}, {"name", "Zo\xC3\xAB"}, {"password", "p w"}, {"priority", "-5"}},
        {{"op", "adddj"}, {"name", "b&b"}, {"password", "x:y"}, {"priority", "2147483647"}},
        {{"op", "addevent"}, {"type", "dj"}, {"name", "Zo\xC3\xAB"}, {"startdate", "2096/02/29"},
         {"starttime", "23:59:59"}, {"duration", "100:00:00"}},
        {{"op", "addevent"}, {"type", "playlist"}, {"name", "odd"}, {"startdate", "2099/12/31"},
         {"enddate", "2099/12/31"}, {"starttime", "24:00:00"}, {"timeoffset", "23:59:59"}, {"repeat", "128"}},
    };
    fieldList odd = {{"op", "addplaylist"}, {"name", "odd"}, {"format", "list"}};
    // The entries are numbered from 0 without a gap, because a missing number would end the list
    // early. They are sent as full paths in the run's folder.
    for (std::size_t i = 0; i < sizeof kOddFiles / sizeof kOddFiles[0]; ++i)
        odd.emplace_back("entry" + std::to_string(i), coder.file(kOddFiles[i]));
    // Added last, after the event that already names "odd": an event is accepted before its
    // playlist exists.
    accepted.push_back(odd);
    // The lists are sent in order, and the DJ of the first event is added before that event. The
    // values sit at the edges: 2096/02/29 is a real leap day, 24:00:00 is still accepted as a
    // start time while 25:00:00 was refused above, and 2147483647 is the largest 32-bit signed
    // priority.
    for (const fieldList& a : accepted) {
        SCOPED_TRACE(a[0].second + " " + a[1].second);
        EXPECT_EQ(call(coder, a), "");
    }

    // The positions are used below: 0 holds the options and 4 the entries of "odd". The seq value
    // is the same in both rounds, since it is echoed and the replies are compared as whole texts.
    const char* const reads[] = {"op=getoptions&seq=r",  "op=getendpoints&seq=r",
                                 "op=listdjs&seq=r",     "op=listplaylists&seq=r",
                                 "op=playlistdata&seq=r&name=odd", "op=listevents&seq=r"};
    std::vector<std::string> before;
    for (const char* r : reads) {
        before.push_back(withoutRestart(coder.api(r).body));
        // An error reply would be the same before and after the restart and pass the comparison,
        // so real data is required first.
        EXPECT_NE(before.back().find("<data>"), std::string::npos) << r << "\n" << before.back();
    }
    // The odd names come back as the files they are.
    std::vector<std::string> entries, expected;
    // Parsed instead of searched as text, so that escaped characters are turned back and the names
    // can be compared with the real file names.
    const std::unique_ptr<xmlNode> listed = xmlNode::parseString(before[4]);
    for (const xmlNode* e : listed->findNodes("/response/data/playlist/entry"))
        entries.push_back(e->text());
    for (const char* name : kOddFiles) expected.push_back(coder.file(name));
    // Compares the order and the number of entries too, so a name dropped as a comment or a
    // section line would show.
    EXPECT_EQ(entries, expected) << before[4];
    // Values are shown as the coder understood them, not as they were sent: 007 becomes 7, a
    // screenlog of 2 becomes 1 and 1.50 becomes 1.5. That is why the later comparison uses the
    // replies and not the values sent.
    EXPECT_NE(before[0].find("<nextlookahead>7</nextlookahead>"), std::string::npos);
    EXPECT_NE(before[0].find("<screenlog>1</screenlog>"), std::string::npos);
    EXPECT_NE(before[0].find("<djreplaygain>1.5</djreplaygain>"), std::string::npos);

    // Has to come before the restart, because the restarted coder takes its settings from the
    // file.
    EXPECT_EQ(coder.get("/writeconfig").status, "HTTP/1.1 200 OK");
    EXPECT_EQ(errorOf(coder.api("op=restart&seq=x")), "");
    // Stops the test if the coder does not come back; the reads below would all fail for that one
    // reason.
    ASSERT_TRUE(waitRestarted(coder)) << coder.failure();
    // Reads in the same order as before, so index i belongs to the same operation in both rounds.
    for (std::size_t i = 0; i < sizeof reads / sizeof reads[0]; ++i) {
        SCOPED_TRACE(reads[i]);
        EXPECT_EQ(withoutRestart(coder.api(reads[i]).body), before[i]);
    }
    EXPECT_EQ(0, coder.stop());
    // Nothing the run wrote was refused when read again.
    const std::vector<std::string> log = coder.log();
    // Finds the second PID line by starting the search one line after the first. From there on the
    // log belongs to the restarted run, which read the file written by /writeconfig.
    const std::size_t second = systest::indexOf(log, "I [MAIN] PID: ", systest::indexOf(log, "I [MAIN] PID: ") + 1);
    // Any configuration message in this part counts as a failure, since it would mean that the
    // coder's own file was not read without remark.
    for (std::size_t i = second; i < log.size(); ++i) EXPECT_EQ(log[i].find("[CONFIG]"), std::string::npos) << log[i];
}

// A hand-written file past the limits: the reader takes 1,024 of each, the
// first /writeconfig names what it leaves out, the 1,025th account or
// playlist sent is refused, and a stop with configrewrite=0 says what it loses.
TEST(ApiRoundTripSystem, PastTheInstanceLimitNothingIsLostWithoutAWord) {
    std::string lines;
    for (int n = 1; n <= 1030; ++n) {
        // Number 1024 is left free. The file then holds 1,023 accounts within the limit and six
        // beyond it, 1025 to 1030, with two lines each.
        if (n == 1024) continue;
        lines += "djlogin_" + std::to_string(n) + "=dj" + std::to_string(n) + "\ndjpassword_" + std::to_string(n) +
                 "=pw" + std::to_string(n) + "\n";
    }
    // With "late" and the master playlist, 1,023 names.
    for (int n = 1; n <= 1021; ++n)
        lines += "playlistfilename_" + std::to_string(n) + "=p" + std::to_string(n) + "\nplaylistfilepath_" +
                 std::to_string(n) + "=@DIR@/p.lst\n";
    // The name of playlist 1022 is only blanks and 1023 is absent, while "late" uses 1024, the
    // highest number allowed. It is found only if the reader goes on past a skipped number and a
    // gap.
    lines += "playlistfilename_1022=  \nplaylistfilepath_1022=@DIR@/p.lst\nplaylistfilename_1024=late\n"
             "playlistfilepath_1024=@DIR@/late.lst\n";
    // The callback creates the files that the playlist paths name through @DIR@. The numbered
    // playlists all point to the same empty p.lst, so one file serves all of them.
    coderRun coder(lines, false, 60, [](coderRun& c) {
        systest::shell("mkdir -p " + systest::shellQuoted(c.file("archive")));
        std::ofstream(c.file("p.lst")) << "";
        std::ofstream(c.file("late.lst")) << "";
    });
    ASSERT_TRUE(coder.started()) << coder.failure();
    // The blank name cost only its own playlist: the one after it is there.
    EXPECT_NE(coder.api("op=listplaylists&seq=1").body.find("<name>late</name>"), std::string::npos);
    EXPECT_TRUE(coder.waitLog("W [CONFIG] Named playlist 1022 is skipped: it has no playlistfilename"));

    EXPECT_EQ(coder.get("/writeconfig").status, "HTTP/1.1 200 OK");
    const std::string conf = coder.file("vt.conf");
    // The six accounts past 1024 give 12 statements, and the skipped playlist 1022 adds one, its
    // path without a usable name.
    EXPECT_TRUE(coder.waitLog("W [CONFIG] The rewrite of " + conf + " leaves out 13 statement(s) of the file(s) it "
                              "read that were not taken:"));
    const std::vector<std::string> log = coder.log();
    // Each statement left out gets a line of its own, so the count has to agree with the 13
    // announced above.
    EXPECT_EQ(13u, systest::countOf(log, "W [CONFIG] Left out: " + conf + " line ")) << coder.failure();
    EXPECT_EQ(1u, systest::countOf(log, "W [CONFIG] Left out: " + conf + " line 2047 `djlogin_1025=dj1025' "
                                        "(instance numbers go up to 1024)"));
    // The value is replaced by asterisks: a password that is left out must be reported without
    // being written to the log.
    EXPECT_EQ(1u, systest::countOf(log, "W [CONFIG] Left out: " + conf + " line 2048 `djpassword_1025=****' "
                                        "(instance numbers go up to 1024)"));

    const fieldList dj = {{"op", "adddj"}, {"password", "pw"}, {"priority", "1"}};
    fieldList first = dj, second = dj;
    first.emplace_back("name", "one more");
    second.emplace_back("name", "too many");
    // Takes the one free place and becomes account 1,024. The limit counts accounts, and those
    // past the limit in the file were never taken, so they do not use up a place.
    EXPECT_EQ(call(coder, first), "");
    EXPECT_EQ(call(coder, second), "DJ `too many' cannot be added: there are already 1024 DJ accounts, the most the "
                                   "configuration file holds");
    // The master playlist counts as well: with the 1,021 numbered ones and "late" that makes
    // 1,023, and "fits" is the last one possible.
    EXPECT_EQ(call(coder, {{"op", "addplaylist"}, {"name", "fits"}, {"format", "list"}, {"entry0", coder.file("p.lst")}}),
              "");
    EXPECT_EQ(call(coder, {{"op", "addplaylist"}, {"name", "over"}, {"format", "list"}, {"entry0", coder.file("p.lst")}}),
              "writePlaylist There are already 1024 named playlists, the most the configuration file holds");
    // Losing unsaved changes is reported as a warning and does not change the exit status.
    EXPECT_EQ(0, coder.stop());
    // Only the two accepted additions count. They were made after /writeconfig and so are not in
    // the file, while the refused "too many" and "over" changed nothing.
    EXPECT_EQ(1u, systest::countOf(coder.log(), "W [MAIN] 2 change(s) made through the admin API (1 DJ account, 1 named "
                                                "playlist) are not in the configuration file " + conf +
                                                " and are lost with this stop, since configrewrite is 0; to keep such "
                                                "changes, call /writeconfig before the stop or set configrewrite=1"))
        << coder.failure();
}
