// The real vt_coder's admin API against values meant to break what it
// stores: each refused with its error, nothing of it in the lists or in the
// files /writeconfig writes, and every reply well-formed XML.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/apiTestSupport.h"
#include "support/xml.h"

using apiTest::coderRun;

namespace {

// Pairs in a vector keep the fields in the order they are written here, and the loop below can
// append its seq to a copy.
typedef std::vector<std::pair<std::string, std::string>> fieldList;

// The reply's document; a failure when it is not a 200 reply of XML.
std::unique_ptr<xmlNode> document(const apiTest::httpReply& reply) {
    // EXPECT rather than ASSERT, because a gtest ASSERT can only return from a void function. A
    // wrong status is recorded and the body is still parsed, so one bad reply shows both faults.
    EXPECT_EQ("HTTP/1.1 200 OK", reply.status);
    EXPECT_EQ("text/xml", reply.header("content-type"));
    try {
        return xmlNode::parseString(reply.body);
    } catch (const std::exception& e) {
        // The first 400 bytes are enough to recognise the reply without flooding the test output.
        ADD_FAILURE() << e.what() << "\n" << reply.body.substr(0, 400);
        return std::unique_ptr<xmlNode>(new xmlNode("broken"));
    }
}

// The fallback text equals no expected error, so a reply without an error element fails the
// comparison and says why.
std::string errorText(const xmlNode& root) {
    const xmlNode* error = root.findNode("/response/error");
    return error ? error->text() : std::string("(no error element)");
}

} // namespace

TEST(ApiHostileSystem, HostileValuesAreRefusedStoredNowhereAndEveryReplyIsXml) {
    coderRun coder;
    ASSERT_TRUE(coder.started()) << coder.failure();
    // 70000 bytes exceed both limits met below, 4096 for adminpassword and 65280 for a DJ's
    // password.
    const std::string big(70000, 'e');
    struct hostile {
        fieldList fields;
        std::string error;
    };
    // Many of the values hold the word "evil", so a single search finds them later in lists and
    // files. Byte positions count from 0: in "evil\n" the line feed is at byte 4. The limit
    // 596523:14:07 is 2147483647 seconds, the largest signed 32-bit number: 596523 * 3600 + 14 *
    // 60 + 7.
    const hostile cases[] = {
        {{{"op", "setoptions"}, {"djport", "abc"}}, "setOptions The value of djport is not a whole number"},
        {{{"op", "setoptions"}, {"adminport", "0"}}, "setOptions The value of adminport is out of range (1 to 65535)"},
        {{{"op", "setoptions"}, {"adminpassword", big}},
         "setOptions The value of adminpassword is longer than 4096 bytes (70000)"},
        {{{"op", "setoptions"}, {"streamtitle", "evil\nadminpassword=x"}},
         "setOptions The value of streamtitle holds a control character (0x0A) at byte 4"},
        {{{"op", "setendpoint"}, {"name", "evil1"}, {"encoder", "mp3"}, {"port", "70000"}},
         "setEndpoint The field port is not a whole number from 1 to 65535"},
        {{{"op", "setendpoint"}, {"name", "evil\x01"}, {"encoder", "mp3"}, {"port", "8000"}, {"bitrate", "128000"},
          {"samplerate", "44100"}, {"channels", "2"}},
         "setEndpoint The field name holds a control character (0x01) at byte 4"},
        {{{"op", "addplaylist"}, {"name", "evil\n"}, {"format", "list"}, {"entry0", "/x.mp3"}},
         "The field name holds a control character (0x0A) at byte 4"},
        {{{"op", "addplaylist"}, {"name", "evilp"}, {"format", "list"}, {"entry0", "/a\x02.mp3"}},
         "The field entry0 holds a control character (0x02) at byte 2"},
        {{{"op", "addevent"}, {"type", "dj"}, {"name", "evil\nx"}},
         "The field name holds a control character (0x0A) at byte 4"},
        {{{"op", "addevent"}, {"type", "playlist"}, {"name", "evil\xE9"}}, "The field name is not valid UTF-8 at byte 4"},
        {{{"op", "addevent"}, {"type", "dj"}, {"name", "evildj"}, {"duration", "999999:00:00"}},
         "The field duration is not a date (yyyy/mm/dd) or time (hh:mm:ss) that fits"},
        {{{"op", "addevent"}, {"type", "relay"}, {"url", "   "}}, "Relay url cannot be empty"},
        {{{"op", "adddj"}, {"name", "evil\nI [MAIN] forged"}, {"password", "p"}, {"priority", "1"}},
         "The field name holds a control character (0x0A) at byte 4"},
        {{{"op", "adddj"}, {"name", "evildj"}, {"password", big}, {"priority", "1"}},
         "The field password is longer than 65280 bytes (70000)"},
        {{{"op", "adddj"}, {"name", "evildj"}, {"password", "p"}, {"priority", "abc"}},
         "The field priority is not a whole number that fits"},
        {{{"op", "kickdj"}, {"name", "evildj"}, {"duration", "9999999:00:00"}},
         "The field duration is out of range (0 to 596523:14:07)"},
        {{{"op", "playlistdata"}, {"name", "master"}, {"max", "-1"}, {"page", "0"}},
         "(master) The field max is not a number of 0 or more"},
        // Error texts quote what was sent: controls left out, UTF-8 kept.
        {{{"op", "addevent"}, {"type", "Caf\xC3\xA9\x01"}}, "Event type Caf\xC3\xA9 is not supported."},
    };
    int seq = 0;
    for (const hostile& c : cases) {
        SCOPED_TRACE(c.error);
        fieldList fields = c.fields;
        // The table is const, so the seq goes into the copy; counting it up gives the requests
        // different numbers.
        fields.emplace_back("seq", std::to_string(++seq));
        const std::unique_ptr<xmlNode> root = document(coder.api(apiTest::form(fields)));
        EXPECT_EQ(c.error, errorText(*root));
        // A stored endpoint or restart option makes replies carry a restart element. No request
        // before these asked for one, so its presence would mean that a refused value got in.
        EXPECT_EQ(nullptr, root->findNode("/response/restart")) << "a refusal stored something";
    }

    // Nothing of them in the lists.
    for (const char* op : {"listevents", "listdjs", "listplaylists", "getendpoints", "getoptions"}) {
        SCOPED_TRACE(op);
        const apiTest::httpReply r = coder.api(std::string("op=") + op + "&seq=50");
        // Called for its checks of status, type and XML; the returned document is not needed.
        document(r);
        EXPECT_EQ(std::string::npos, r.body.find("evil")) << r.body.substr(0, 400);
    }
    // The search for "evil" cannot see every refused event: the relay with a blank url does not
    // hold the word. Only an empty list rules those out.
    EXPECT_EQ(nullptr, document(coder.api("op=listevents&seq=51"))->findNode("/response/data/eventlist/event"));
    // The echo of controls and UTF-8 is well-formed too.
    const std::unique_ptr<xmlNode> echo =
        document(coder.api(apiTest::form({{"op", "test"}, {"seq", "52"}, {"k\x01", "Caf\xC3\xA9\x1B"}})));
    // The key sent as "k" plus a control comes before op and seq, so the first value found is the
    // one under test.
    const xmlNode* value = echo->findNode("/response/data/param/value");
    ASSERT_NE(nullptr, value);
    EXPECT_EQ("Caf\xC3\xA9", value->text());

    // Nor in the files written back.
    EXPECT_EQ("HTTP/1.1 200 OK", coder.get("/writeconfig").status);
    const std::string conf = systest::readFile(coder.file("vt.conf"));
    EXPECT_EQ(std::string::npos, conf.find("evil")) << conf;
    // These two lines prove that the configuration was really written with its valid settings.
    // Without them an empty file would pass the search for "evil".
    EXPECT_NE(std::string::npos, conf.find("adminport=" + std::to_string(coder.adminPort()))) << conf;
    EXPECT_NE(std::string::npos, conf.find("adminpassword=" + apiTest::kPassword)) << conf;
    EXPECT_EQ(std::string::npos, systest::readFile(coder.file("calendar.xml")).find("evil"));
    // The refused DJ name held a line feed followed by this text. Logged raw, it would have looked
    // like a record of the program's own.
    EXPECT_EQ(0u, systest::countOf(coder.log(), "I [MAIN] forged"));
    EXPECT_EQ(0, coder.stop());
}
