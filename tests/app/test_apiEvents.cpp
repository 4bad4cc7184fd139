// The admin API's calendar operations on a real calendar manager: events
// listed, added of each type with their ids, deleted by id and aborted one
// at a time or all together, with the calendar's own errors in the reply.

#include "apiOpsSupport.h"

namespace {

using apiOps::errorElement;
using apiOps::framed;

// Fixture for the calendar operations. Tests add events through the handler, so the ids come from
// the reply as a client would see them, then compare the listing and the calendar's own ids.
// Nothing is on the air until a test calls timeSlice(), which starts the events that cover the
// test clock's time and enables the DJ of a started DJ event.
class apiEvents : public apiOps::apiOpsTest {
protected:
    // Adds an event through the operation; its id, or -1 with the reply.
    int add(const apiForm& fields) {
        // The caller's form is const and has no seq, so the copy gets one. Without it the handler
        // would refuse the request.
        apiForm form = fields;
        form["seq"] = "a";
        const std::string reply = call(API_addevent, form);
        const std::string open = "<data><id>", close = "</id></data></response>\n";
        const std::size_t at = reply.find(open);
        // The size test comes before the subtraction, which would wrap around for a reply shorter
        // than the closing text.
        if (at == std::string::npos || reply.size() < close.size() ||
            reply.compare(reply.size() - close.size(), close.size(), close) != 0) {
            // The whole reply is printed because it holds the error text, and the -1 makes the
            // caller's id comparison fail as well.
            ADD_FAILURE() << reply;
            return -1;
        }
        // Cuts out the body, for example "<data><id>1</id></data>", frames it again and compares.
        // This checks the header and the echoed seq, which the search for the id skips over.
        EXPECT_EQ(reply, framed("a", reply.substr(at, reply.size() - at - std::string("</response>\n").size())));
        // stoi stops at the "<" that follows the digits, so the rest of the reply does no harm.
        return std::stoi(reply.substr(at + open.size()));
    }
    // An event that is on the air at the test clock's time (12:00) once the schedule runs.
    apiForm runningNow(const std::string& type, const std::string& name) const {
        return {{"type", type},         {"name", name},         {"startdate", "2026/06/15"},
                {"starttime", "11:00:00"}, {"duration", "02:00:00"}};
    }
    // Reads the account anew on each call, so it can be used before and after an abort. An unknown
    // login throws.
    bool enabled(const std::string& login) { return m_dj->getDJList().at(login).enabled; }
};

TEST_F(apiEvents, anEmptyCalendarListsNothingBetweenTheListLines) {
    EXPECT_EQ(call(API_listevents, {{"seq", "1"}}), framed("1", "<data><eventlist>\n</eventlist></data>\n"));
}

TEST_F(apiEvents, eachTypeIsAddedWithItsFieldsAndListedWithItsIdAndState) {
    // Each add also sends fields that its type does not use, here url and archive. They must
    // neither cause an error nor turn up in the listing.
    EXPECT_EQ(add({{"type", "playlist"}, {"name", "rock & roll"}, {"startdate", "2026/07/01"},
                   {"starttime", "10:30:00"}, {"duration", "01:00:00"}, {"loopatend", "1"}, {"shuffle", "0"},
                   {"priority", "5"}, {"url", "ignored"}, {"archive", "1"}}),
              1);
    // The name is made of markup characters to show that the listing escapes it. The priority is
    // ignored for this type.
    EXPECT_EQ(add({{"type", "dj"}, {"name", "<dj>"}, {"starttime", "20:00:00"}, {"repeat", "2"}, {"archive", "0"},
                   {"priority", "9"}}),
              2);
    EXPECT_EQ(add({{"type", "relay"}, {"url", "http://user:pw@relay.example/stream?a=1&b=2"}, {"priority", "3"},
                   {"starttime", "08:00:00"}, {"name", "ignored"}}),
              3);
    // Compared character by character, including the two spaces after "calendar" and the one
    // before ">". Calendar fields that were not sent are left out instead of being listed empty.
    const std::string expected =
        "<data><eventlist>\n"
        "<event type=\"playlist\">\n"
        "<playlist loopatend=\"1\" shuffle=\"0\" priority=\"5\" >rock &amp; roll</playlist>\n"
        "<active>0</active>\n<id>1</id>\n"
        "<calendar  starttime=\"10:30:00\" startdate=\"2026/07/01\" duration=\"01:00:00\" />\n"
        "</event>\n"
        "<event type=\"dj\">\n"
        "<dj archive=\"0\">&lt;dj&gt;</dj>\n"
        "<active>0</active>\n<id>2</id>\n"
        "<calendar  starttime=\"20:00:00\" repeat=\"2\" />\n"
        "</event>\n"
        // The relay's password is not shown; its ampersand is escaped.
        "<event type=\"relay\">\n"
        "<relay priority=\"3\" url=\"http://***@relay.example/stream?a=1&amp;b=2\" />\n"
        "<active>0</active>\n<id>3</id>\n"
        "<calendar  starttime=\"08:00:00\" />\n"
        "</event>\n"
        "</eventlist></data>\n";
    EXPECT_EQ(call(API_listevents, {{"seq", "2"}}), framed("2", expected));
}

TEST_F(apiEvents, refusedAddsAddNothingAndAnswerNoId) {
    struct failCase {
        apiForm form;
        std::string error;
    };
    const failCase cases[] = {
        {{{"type", "Playlist"}, {"name", "master"}}, "Event type Playlist is not supported."},
        {{{"name", "master"}}, "Event type  is not supported."},
        {{{"type", "relay"}, {"url", ""}}, "Relay url cannot be empty"},
        {{{"type", "playlist"}}, "Playlist name cannot be empty"},
        {{{"type", "dj"}, {"url", "x"}}, "DJ name cannot be empty"},
        {{{"type", "<\x02>"}}, "Event type &lt;&gt; is not supported."},
        // Values the calendar file or the list could not give back as sent.
        {{{"type", "playlist"}, {"name", "a\x01" "b"}}, "The field name holds a control character (0x01) at byte 1"},
        {{{"type", "dj"}, {"name", "ann\n"}}, "The field name holds a control character (0x0A) at byte 3"},
        {{{"type", "dj"}, {"name", "Caf\xE9"}}, "The field name is not valid UTF-8 at byte 3"},
        {{{"type", "playlist"}, {"name", std::string(70000, 'n')}},
         "The field name is longer than 65280 bytes (70000)"},
        {{{"type", "relay"}, {"url", "   "}}, "Relay url cannot be empty"},
        {{{"type", "relay"}, {"url", " \t "}}, "Relay url cannot be empty"},
        {{{"type", "relay"}, {"url", "http://a/\x7F"}}, "The field url holds a control character (0x7F) at byte 9"},
        // Durations and times that do not fit an int as seconds, or are no numbers.
        {{{"type", "dj"}, {"name", "ann"}, {"duration", "999999:00:00"}},
         "The field duration is not a date (yyyy/mm/dd) or time (hh:mm:ss) that fits"},
        {{{"type", "dj"}, {"name", "ann"}, {"duration", "99999999999999999999:00:00"}},
         "The field duration is not a date (yyyy/mm/dd) or time (hh:mm:ss) that fits"},
        {{{"type", "dj"}, {"name", "ann"}, {"duration", "1:00"}},
         "The field duration is not a date (yyyy/mm/dd) or time (hh:mm:ss) that fits"},
        {{{"type", "playlist"}, {"name", "m"}, {"starttime", "ab:00:00"}},
         "The field starttime is not a date (yyyy/mm/dd) or time (hh:mm:ss) that fits"},
        {{{"type", "relay"}, {"url", "http://a/"}, {"timeoffset", "0:0:-5"}},
         "The field timeoffset is not a date (yyyy/mm/dd) or time (hh:mm:ss) that fits"},
        {{{"type", "playlist"}, {"name", "m"}, {"startdate", "99999999999/01/01"}},
         "The field startdate is not a date (yyyy/mm/dd) or time (hh:mm:ss) that fits"},
        {{{"type", "playlist"}, {"name", "m"}, {"enddate", "tomorrow"}},
         "The field enddate is not a date (yyyy/mm/dd) or time (hh:mm:ss) that fits"},
        {{{"type", "dj"}, {"name", "ann"}, {"repeat", "every"}}, "The field repeat is not a whole number that fits"},
        {{{"type", "dj"}, {"name", "ann"}, {"repeat", "99999999999"}},
         "The field repeat is not a whole number that fits"},
        {{{"type", "playlist"}, {"name", "m"}, {"priority", "high"}},
         "The field priority is not a whole number that fits"},
        {{{"type", "relay"}, {"url", "http://a/"}, {"priority", "4294967296"}},
         "The field priority is not a whole number that fits"},
    };
    // The expected texts are already escaped, as in the row with "&lt;&gt;", where the control
    // character between the brackets is dropped from the reply.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        apiForm form = c.form;
        form["seq"] = "7";
        EXPECT_EQ(call(API_addevent, form), framed("7", errorElement(c.error)));
    }
    // Checked once after the loop: a single refused form that still added an event would leave an
    // id here.
    EXPECT_TRUE(m_calendar->ids().empty());
    EXPECT_EQ(call(API_listevents, {{"seq", "8"}}), framed("8", "<data><eventlist>\n</eventlist></data>\n"));
    // Ids are not used up by refusals.
    EXPECT_EQ(add({{"type", "dj"}, {"name", "x"}}), 1);
}

TEST_F(apiEvents, theLongestDurationThatFitsIsKeptAndListed) {
    // 596523:14:07 is 2147483647 seconds, the largest 32-bit int. The negative priority passes the
    // number check although a DJ event does not list it.
    EXPECT_EQ(add({{"type", "dj"}, {"name", "ann"}, {"duration", "596523:14:07"}, {"priority", "-2"}}), 1);
    // Fields that were not sent get defaults in the listing: archive becomes "inherit" and the
    // start time 00:00:00.
    EXPECT_EQ(call(API_listevents, {{"seq", "1"}}),
              framed("1", "<data><eventlist>\n<event type=\"dj\">\n<dj archive=\"inherit\">ann</dj>\n"
                          "<active>0</active>\n<id>1</id>\n"
                          "<calendar  starttime=\"00:00:00\" duration=\"596523:14:07\" />\n</event>\n"
                          "</eventlist></data>\n"));
}

TEST_F(apiEvents, deleteTakesTheLeadingNumberOfTheId) {
    // Asserted, because the rest of the test relies on the ids being exactly 1 to 8.
    for (int i = 1; i <= 8; ++i) ASSERT_EQ(add({{"type", "dj"}, {"name", "dj" + std::to_string(i)}}), i);
    EXPECT_EQ(call(API_deleteevent, {{"seq", "1"}, {"id", "7abc"}}), framed("1", ""));
    // "7abc" was read as 7, so that id is missing and its neighbours remain.
    EXPECT_EQ(m_calendar->ids(), (std::vector<int>{1, 2, 3, 4, 5, 6, 8}));

    struct failCase {
        apiForm form;
        std::string error;
    };
    // The rows fall into two groups. A missing, empty or non-numeric id is treated like one below
    // the valid range, as is -3. An id that is in range but unused is not found: 7 was deleted
    // above, and the twenty-digit number must not wrap round to an existing event.
    const failCase cases[] = {
        {{{"seq", "1"}}, "id value is out of range"},
        {{{"seq", "1"}, {"id", ""}}, "id value is out of range"},
        {{{"seq", "1"}, {"id", "abc"}}, "id value is out of range"},
        {{{"seq", "1"}, {"id", "-3"}}, "id value is out of range"},
        {{{"seq", "1"}, {"id", "7"}}, "id not found"},
        {{{"seq", "1"}, {"id", "99999999999999999999"}}, "id not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(call(API_deleteevent, c.form), framed("1", errorElement(c.error)));
    }
    EXPECT_EQ(m_calendar->ids().size(), 7u);
}

TEST_F(apiEvents, abortWithoutIdEndsEveryRunningEventAndWithAnIdOnlyThatOne) {
    // The account is needed for the DJ event to have someone to enable when it starts.
    m_dj->addDJ("ann", "pw", 1);
    const int playlist = add(runningNow("playlist", "master"));
    const int dj = add(runningNow("dj", "ann"));
    // Starts both events in one run. The asserts that follow make sure there is something to
    // abort.
    m_calendar->timeSlice();
    ASSERT_TRUE(m_calendar->isActive(playlist));
    ASSERT_TRUE(m_calendar->isActive(dj));
    ASSERT_TRUE(enabled("ann"));

    EXPECT_EQ(call(API_abortevent, {{"seq", "1"}, {"id", std::to_string(dj)}}), framed("1", ""));
    EXPECT_FALSE(m_calendar->isActive(dj));
    // Ending a DJ event takes back what its start gave: ann is disabled again. The playlist event
    // started with it keeps running.
    EXPECT_FALSE(enabled("ann"));
    EXPECT_TRUE(m_calendar->isActive(playlist));

    // An empty id is event 0, not "all".
    EXPECT_EQ(call(API_abortevent, {{"seq", "2"}, {"id", ""}}), framed("2", errorElement("id value is out of range")));
    EXPECT_TRUE(m_calendar->isActive(playlist));

    // With no id field at all, every running event ends. Just the playlist is left at this point,
    // as the DJ event was aborted above.
    EXPECT_EQ(call(API_abortevent, {{"seq", "3"}}), framed("3", ""));
    EXPECT_FALSE(m_calendar->isActive(playlist));
    // Aborted events stay in the calendar.
    EXPECT_EQ(m_calendar->ids(), (std::vector<int>{playlist, dj}));
    // Ids 1 and 2 are the ones in use, so 12 is in range but unknown.
    EXPECT_EQ(call(API_abortevent, {{"seq", "4"}, {"id", "12"}}), framed("4", errorElement("id not found")));
}

TEST_F(apiEvents, withoutSeqNothingIsDoneAndTheRestartElementLeads) {
    // The reply to a request without seq is a fixed text with no frame around it, so it is
    // compared directly.
    const std::string badSyntax =
        std::string(xmlHeader) + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>";
    EXPECT_EQ(call(API_addevent, {{"type", "dj"}, {"name", "x"}}), badSyntax);
    EXPECT_TRUE(m_calendar->ids().empty());
    // Getting id 1 shows that the refused add before it used up no id. The requests below name
    // this event.
    ASSERT_EQ(add({{"type", "dj"}, {"name", "x"}}), 1);
    EXPECT_EQ(call(API_deleteevent, {{"id", "1"}}), badSyntax);
    // Without a seq, even the form that would end all running events is refused.
    EXPECT_EQ(call(API_abortevent, {}), badSyntax);
    EXPECT_EQ(call(API_listevents, {{"seq", ""}}), badSyntax);
    // The delete without seq named this very event, so its id still being here proves that the
    // refusal came first.
    EXPECT_EQ(m_calendar->ids(), std::vector<int>{1});

    g_restartNeeded = true;
    // The same delete now succeeds; its body is otherwise empty, so the restart element is all it
    // holds.
    EXPECT_EQ(call(API_deleteevent, {{"seq", "r"}, {"id", "1"}}), framed("r", "<restart>1</restart>\n"));
    EXPECT_EQ(call(API_listevents, {{"seq", "r"}}),
              framed("r", "<restart>1</restart>\n<data><eventlist>\n</eventlist></data>\n"));
    // The restart element comes first even when the operation fails, ahead of the error.
    EXPECT_EQ(call(API_addevent, {{"seq", "r"}, {"type", "x"}}),
              framed("r", "<restart>1</restart>\n" + errorElement("Event type x is not supported.")));
}

} // namespace
