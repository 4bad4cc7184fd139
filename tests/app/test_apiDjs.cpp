// The admin API's DJ operations on a real DJ manager: accounts listed with
// their passwords hidden and their bans in local time, added, modified (a
// hidden password sent back keeps the password), deleted with their calendar
// events, banned for a duration and unbanned.

#include "apiOpsSupport.h"

namespace {

using apiOps::errorElement;
using apiOps::framed;
using apiOps::g_now;

// Fixture for the DJ operations. A test seeds m_dj directly, sends a form to a handler through
// call(), compares the whole reply with framed(), and then reads the managers back, since a
// correct reply does not by itself prove that the account or the calendar changed. Bans are
// measured against g_now, the clock that the tests can move.
class apiDjs : public apiOps::apiOpsTest {
protected:
    // Returns a copy, so call it again after each operation to see the new state. An unknown login
    // makes at() throw, which fails the test instead of quietly creating an empty account.
    djInfo account(const std::string& login) { return m_dj->getDJList().at(login); }
    // Adds an event with just a start time and a login, and returns its id for comparison with
    // m_calendar->ids(). No account has to exist for the login.
    int addDJEvent(const std::string& login) {
        return m_calendar->addDJEvent("", "", "20:00:00", "", "", "", "", login);
    }
};

// Builds the expected element for one account. The name goes in as given, so callers pass it
// already escaped ("a&amp;b"), and banned is either empty or a complete block ending in a newline.
std::string djElement(const std::string& name, int priority, bool enabled, const std::string& banned = "") {
    return "<dj>\n<name>" + name + "</name>\n<password>****</password>\n<priority>" + std::to_string(priority) +
           "</priority>\n<enabled>" + (enabled ? "1" : "0") + "</enabled>\n" + banned + "</dj>\n";
}

// With no elements this still yields the opening and closing list lines, which is the expected
// answer for a filter that matches nothing.
std::string djList(const std::string& elements) { return "<data>\n<djlist>\n" + elements + "</djlist>\n</data>\n"; }

TEST_F(apiDjs, listsEveryAccountInLoginOrderWithThePasswordHidden) {
    m_dj->addDJ("zed", "secret<1>", 3);
    m_dj->addDJ("a&b", "pw", -2);
    // The false does not disable the account: zed is listed with enabled 1 below, while a&b, which
    // was just added, shows 0. Adding zed before a&b also lets the expected order prove sorting
    // rather than insertion order.
    m_dj->enableDJ("zed", false);
    EXPECT_EQ(call(API_listdjs, {{"seq", "1"}}),
              framed("1", djList(djElement("a&amp;b", -2, false) + djElement("zed", 3, true))));
    // The filter is one login exactly; an unknown one lists none.
    EXPECT_EQ(call(API_listdjs, {{"seq", "2"}, {"name", "zed"}}), framed("2", djList(djElement("zed", 3, true))));
    // The match is case-sensitive, and finding nothing is a normal reply with an empty list, not
    // an error.
    EXPECT_EQ(call(API_listdjs, {{"seq", "3"}, {"name", "Zed"}}), framed("3", djList("")));
    // An empty name counts as no filter, so both accounts come back.
    EXPECT_EQ(call(API_listdjs, {{"seq", "4"}, {"name", ""}}),
              framed("4", djList(djElement("a&amp;b", -2, false) + djElement("zed", 3, true))));
}

TEST_F(apiDjs, aBanIsListedInLocalTimeUntilItExpires) {
    m_dj->addDJ("ann", "pw", 1);
    m_dj->addDJ("bob", "pw", 1);
    struct tm until {};
    // struct tm counts years from 1900 and months from 0, so 130 and 0 mean January 2030. The
    // reply must show them converted back, as 2030 and 1.
    until.tm_year = 130;
    until.tm_mon = 0;
    until.tm_mday = 1;
    until.tm_hour = 8;
    until.tm_min = 5;
    until.tm_sec = 9;
    // A negative value lets mktime work out whether daylight saving applies, so the expected hour
    // holds in whichever time zone the test runs.
    until.tm_isdst = -1;
    // banDJ takes a length in seconds, not an end time, hence the subtraction of the test clock.
    // Some three and a half years is about 112 million seconds, which fits the int.
    m_dj->banDJ("ann", static_cast<int>(std::mktime(&until) - g_now));
    m_dj->banDJ("bob", 60);
    // The numbers are not padded: five minutes past is 5, not 05.
    const std::string annBanned = "<banned>\n<year>2030</year>\n<month>1</month>\n<day>1</day>\n<hour>8</hour>\n"
                                  "<minute>5</minute>\n<second>9</second>\n</banned>\n";
    // For bob the presence of the block is enough here; its exact content is checked on ann. This
    // reply is the baseline for the one after the clock moves.
    const std::string bobReply = call(API_listdjs, {{"seq", "1"}, {"name", "bob"}});
    EXPECT_NE(bobReply.find("<banned>\n"), std::string::npos);
    EXPECT_EQ(call(API_listdjs, {{"seq", "1"}, {"name", "ann"}}),
              framed("1", djList(djElement("ann", 1, false, annBanned))));
    g_now += 61;  // bob's ban is over
    // No unban was called. Moving the clock past the 60 seconds is enough for the block to
    // disappear from the list.
    EXPECT_EQ(call(API_listdjs, {{"seq", "2"}, {"name", "bob"}}), framed("2", djList(djElement("bob", 1, false))));
}

TEST_F(apiDjs, addAndModifyCheckTheirFieldsInOrder) {
    // The one existing account. No row of the table uses this login, and the checks at the end
    // show that the refused calls left it as it was.
    m_dj->addDJ("ann", "pw", 1);
    struct failCase {
        apiForm form;
        std::string error;
    };
    // The first rows leave out several fields at once to pin the order name, password, priority: a
    // form with just a name complains about the password, not the priority. Byte positions count
    // from 0, so the newline in "x\n..." is at byte 1. 2147483648 is one more than a 32-bit int
    // can hold.
    const failCase cases[] = {
        {{}, "Name is missing"},
        {{{"password", "p"}, {"priority", "1"}}, "Name is missing"},
        {{{"name", "x"}}, "Password is missing"},
        {{{"name", "x"}, {"priority", "1"}}, "Password is missing"},
        {{{"name", "x"}, {"password", "p"}}, "Priority is missing"},
        {{{"name", "x"}, {"password", "p"}, {"priority", ""}}, "Priority is missing"},
        // A login or password that the file, the log or the list would not
        // give back as sent, and priorities that are no number.
        {{{"name", "x\ndjlogin_9=evil"}, {"password", "p"}, {"priority", "1"}},
         "The field name holds a control character (0x0A) at byte 1"},
        {{{"name", "x\x1B[2J"}, {"password", "p"}, {"priority", "1"}},
         "The field name holds a control character (0x1B) at byte 1"},
        {{{"name", "\xFFx"}, {"password", "p"}, {"priority", "1"}}, "The field name is not valid UTF-8 at byte 0"},
        {{{"name", "x"}, {"password", "p\r"}, {"priority", "1"}},
         "The field password holds a control character (0x0D) at byte 1"},
        {{{"name", "x"}, {"password", std::string(70000, 'p')}, {"priority", "1"}},
         "The field password is longer than 65280 bytes (70000)"},
        {{{"name", std::string(70000, 'n')}, {"password", "p"}, {"priority", "1"}},
         "The field name is longer than 65280 bytes (70000)"},
        {{{"name", "x"}, {"password", "p"}, {"priority", "high"}}, "The field priority is not a whole number that fits"},
        {{{"name", "x"}, {"password", "p"}, {"priority", "7th"}}, "The field priority is not a whole number that fits"},
        {{{"name", "x"}, {"password", "p"}, {"priority", "-"}}, "The field priority is not a whole number that fits"},
        {{{"name", "x"}, {"password", "p"}, {"priority", "99999999999999999999"}},
         "The field priority is not a whole number that fits"},
        {{{"name", "x"}, {"password", "p"}, {"priority", "2147483648"}},
         "The field priority is not a whole number that fits"},
        // What the configuration reader would trim, and a login no DJ could send.
        {{{"name", "   "}, {"password", "p"}, {"priority", "1"}}, "The field name is only blanks"},
        {{{"name", "x "}, {"password", "p"}, {"priority", "1"}},
         "The field name begins or ends with a blank, which the configuration file does not keep"},
        {{{"name", "x"}, {"password", " p"}, {"priority", "1"}},
         "The field password begins or ends with a blank, which the configuration file does not keep"},
        {{{"name", "a:b"}, {"password", "p"}, {"priority", "1"}},
         "The field name holds a colon, which no DJ login can carry"},
    };
    // Both operations must give the same texts. As no row names an existing account, a modify that
    // looked up the login first would answer that it could not be found, so this also pins the
    // field checks before the lookup.
    for (apiHandler op : {API_adddj, API_modifydj}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.error);
            // The table is const and shared by both operations, so seq is added to a copy.
            apiForm form = c.form;
            form["seq"] = "1";
            EXPECT_EQ(call(op, form), framed("1", errorElement(c.error)));
        }
    }
    // The manager's texts, escaped with their UTF-8 kept.
    EXPECT_EQ(call(API_adddj, {{"seq", "2"}, {"name", "ann"}, {"password", "p"}, {"priority", "2"}}),
              framed("2", errorElement("DJ `ann&apos; already exists")));
    EXPECT_EQ(call(API_modifydj, {{"seq", "3"}, {"name", "n\xC3\xB8"}, {"password", "p"}, {"priority", "2"}}),
              framed("3", errorElement("DJ `n\xC3\xB8&apos; could not be found")));
    // One account means that no refused add slipped through; the next two lines do the same for
    // the refused modifies.
    EXPECT_EQ(m_dj->getDJList().size(), 1u);
    EXPECT_EQ(account("ann").password, "pw");
    EXPECT_EQ(account("ann").priority, 1);
}

// The configuration file holds 1024 accounts: one more would be lost at the restart.
TEST_F(apiDjs, theAccountPastTheFileLimitIsRefused) {
    // The login is built from the current size, giving dj0, dj1 and so on. Each pass needs a new
    // login, because a repeated one would not grow the list and the loop would not end.
    while (m_dj->getDJList().size() < kMaxInstances)
        m_dj->addDJ("dj" + std::to_string(m_dj->getDJList().size()), "p", 1);
    // The form is valid in every other respect, so the limit is the one reason left to refuse it.
    EXPECT_EQ(call(API_adddj, {{"seq", "1"}, {"name", "late"}, {"password", "p"}, {"priority", "1"}}),
              framed("1", errorElement("DJ `late&apos; cannot be added: there are already 1024 DJ accounts, the most "
                                       "the configuration file holds")));
    EXPECT_EQ(m_dj->getDJList().size(), kMaxInstances);
}

TEST_F(apiDjs, addedAccountsAreDisabledWithTheirPriority) {
    // The ampersand in the password must be stored as sent. Escaping belongs to the reply, not to
    // the account.
    EXPECT_EQ(call(API_adddj, {{"seq", "1"}, {"name", "ann"}, {"password", "p&w"}, {"priority", "7"}}),
              framed("1", ""));
    // The literal is split before the last b because b is a hex digit and would otherwise be read
    // as part of the \xB8 escape.
    EXPECT_EQ(call(API_adddj, {{"seq", "2"}, {"name", "b\xC3\xB8" "b"}, {"password", "\xE2\x82\xAC"}, {"priority", "-3"}}),
              framed("2", ""));
    EXPECT_EQ(account("ann").password, "p&w");
    EXPECT_EQ(account("ann").priority, 7);
    EXPECT_FALSE(account("ann").enabled);
    EXPECT_EQ(account("b\xC3\xB8" "b").priority, -3);
    // Neither real password may appear here, and both accounts are listed as disabled until
    // something enables them.
    EXPECT_EQ(call(API_listdjs, {{"seq", "3"}}),
              framed("3", djList(djElement("ann", 7, false) + djElement("b\xC3\xB8" "b", -3, false))));
}

TEST_F(apiDjs, theHiddenPasswordSentBackKeepsThePassword) {
    m_dj->addDJ("ann", "old", 1);
    // What a client read from listdjs, sent back with a new priority.
    EXPECT_EQ(call(API_modifydj, {{"seq", "1"}, {"name", "ann"}, {"password", "****"}, {"priority", "4"}}),
              framed("1", ""));
    // The placeholder protects the password alone; the priority sent with it still takes effect.
    EXPECT_EQ(account("ann").password, "old");
    EXPECT_EQ(account("ann").priority, 4);
    EXPECT_EQ(call(API_modifydj, {{"seq", "2"}, {"name", "ann"}, {"password", "new"}, {"priority", "5"}}),
              framed("2", ""));
    EXPECT_EQ(account("ann").password, "new");
    EXPECT_EQ(account("ann").priority, 5);
    // Only the exact placeholder keeps it.
    EXPECT_EQ(call(API_modifydj, {{"seq", "3"}, {"name", "ann"}, {"password", "*****"}, {"priority", "5"}}),
              framed("3", ""));
    // Five asterisks are an ordinary password and replace the old one.
    EXPECT_EQ(account("ann").password, "*****");
    bool archive = false;
    // An added account starts disabled, so it is enabled before it asks to run. The granted
    // request then proves that the five asterisks really work as the login password.
    m_dj->enableDJ("ann", false);
    EXPECT_EQ(m_dj->requestRunPermission("ann", "*****", "127.0.0.1", 1, archive), djManager::runGranted);
}

TEST_F(apiDjs, deleteRemovesTheAccountAndThenItsEventsOnly) {
    m_dj->addDJ("ann", "pw", 1);
    m_dj->addDJ("bob", "pw", 1);
    // Ann's two events are separated by bob's, so the delete has to pick events by login and not
    // remove a neighbouring run of ids.
    const int ann1 = addDJEvent("ann");
    const int bob = addDJEvent("bob");
    const int ann2 = addDJEvent("ann");
    const int ghost = addDJEvent("ghost");
    EXPECT_EQ(call(API_deletedj, {{"seq", "1"}, {"name", "ann"}}), framed("1", ""));
    EXPECT_EQ(m_dj->getDJList().count("ann"), 0u);
    // The order of the remaining ids is compared too, and ghost's event survives although it has
    // no account.
    EXPECT_EQ(m_calendar->ids(), (std::vector<int>{bob, ghost}));
    (void)ann1;
    (void)ann2;

    // A refused delete leaves the login's events where they are.
    EXPECT_EQ(call(API_deletedj, {{"seq", "2"}, {"name", "ghost"}}),
              framed("2", errorElement("deleteDJ `ghost&apos; does not exist.")));
    // Ghost has an event but no account. Had the events been removed before the account was
    // checked, this id would be gone.
    EXPECT_EQ(m_calendar->ids(), (std::vector<int>{bob, ghost}));
    EXPECT_EQ(call(API_deletedj, {{"seq", "3"}}), framed("3", errorElement("Name is missing")));
    EXPECT_EQ(m_dj->getDJList().count("bob"), 1u);
}

TEST_F(apiDjs, deletingTheDJOnTheAirStopsItAndEndsItsRunningEvent) {
    m_dj->addDJ("ann", "pw", 1);
    // Two hours from 11:00 on the test clock's day, so the event covers noon, the current time.
    const int id = m_calendar->addDJEvent("2026/06/15", "", "11:00:00", "02:00:00", "", "", "", "ann");
    // The event starts when the schedule runs, not when it is added. That start is also what
    // enables ann, as this test never calls enableDJ, so the permission request below depends on
    // it.
    m_calendar->timeSlice();
    ASSERT_TRUE(m_calendar->isActive(id));
    bool archive = false;
    ASSERT_EQ(m_dj->requestRunPermission("ann", "pw", "127.0.0.1", 1, archive), djManager::runGranted);
    EXPECT_EQ(call(API_deletedj, {{"seq", "1"}, {"name", "ann"}}), framed("1", ""));
    // The credentials are the ones that were granted a moment ago; the stop comes from the
    // deletion.
    EXPECT_EQ(m_dj->requestContinuePermission("ann", "pw", "mp3"), djManager::continueStop);
    EXPECT_TRUE(m_calendar->ids().empty());
}

TEST_F(apiDjs, kickBansForTheDurationOrAQuarterOfAnHour) {
    struct kickCase {
        const char* duration;  // null: no field
        long long seconds;
    };
    // A value is read from the hours down: "45" is 45 hours, 162000 seconds, and "1:30" is an hour
    // and a half. Reading ends at the first part that is no number, so "1:x:5" keeps its hour and
    // "x" gives 0. The last row must stay last, because the refusals below expect its 360000000
    // seconds to be still in force.
    static const kickCase cases[] = {
        {nullptr, 900}, {"", 900},       {"1:30", 5400},      {"45", 162000},   {"0:0:30", 30},
        {"01:02:03", 3723}, {"x", 0}, {"1:x:5", 3600}, {"100000:0:0", 360000000},
    };
    m_dj->addDJ("ann", "pw", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration ? c.duration : "(none)");
        apiForm form{{"seq", "1"}, {"name", "ann"}};
        // A null leaves the field out, while "" sends it empty. Both must fall back to 900
        // seconds.
        if (c.duration) form["duration"] = c.duration;
        EXPECT_EQ(call(API_kickdj, form), framed("1", ""));
        // Each ban replaces the one before, even when it is shorter: 162000 seconds is followed by
        // 30.
        EXPECT_EQ(account("ann").bannedUntil, g_now + c.seconds);
    }
    // A ban that does not fit an int as seconds, or runs backwards, is refused
    // and the ban in force stays.
    for (const char* duration : {"9999999:0:0", "596523:14:08", "99999999999999999999", "-1:0:0", "0:0:-1"}) {
        SCOPED_TRACE(duration);
        // The limit is the largest 32-bit int: 596523 * 3600 + 14 * 60 + 7 = 2147483647. One
        // second more, 596523:14:08, is already refused.
        EXPECT_EQ(call(API_kickdj, {{"seq", "2"}, {"name", "ann"}, {"duration", duration}}),
                  framed("2", errorElement("The field duration is out of range (0 to 596523:14:07)")));
        EXPECT_EQ(account("ann").bannedUntil, g_now + 360000000);
    }
}

TEST_F(apiDjs, kickWithoutNameBansTheDJOnTheAirAndOnlyLogsWhenThereIsNone) {
    // The capture has to exist before the calls. These replies are plain successes, so the log is
    // the one place where the missing target shows.
    testLog::capture log;
    EXPECT_EQ(call(API_kickdj, {{"seq", "1"}}), framed("1", ""));
    EXPECT_TRUE(log.contains("W [DJMGR] No active DJ available to ban."));
    // A login without account: a normal reply, a warning in the log.
    EXPECT_EQ(call(API_kickdj, {{"seq", "2"}, {"name", "nobody"}}), framed("2", ""));
    EXPECT_TRUE(log.contains("W [DJMGR] DJ nobody cannot be banned because they are not in the system anymore."));

    m_dj->addDJ("ann", "pw", 1);
    m_dj->enableDJ("ann", false);
    bool archive = false;
    // The granted request puts ann on the air, which gives the nameless kick below a target.
    ASSERT_EQ(m_dj->requestRunPermission("ann", "pw", "127.0.0.1", 1, archive), djManager::runGranted);
    EXPECT_EQ(call(API_kickdj, {{"seq", "3"}, {"duration", "0:1:0"}}), framed("3", ""));
    EXPECT_EQ(account("ann").bannedUntil, g_now + 60);
    // The ban also reaches the running session: the next request to continue is told to stop.
    EXPECT_EQ(m_dj->requestContinuePermission("ann", "pw", "mp3"), djManager::continueStop);
}

TEST_F(apiDjs, unkickLiftsTheBan) {
    m_dj->addDJ("ann", "pw", 1);
    m_dj->banDJ("ann", 600);
    EXPECT_EQ(call(API_unkickdj, {{"seq", "1"}, {"name", "ann"}}), framed("1", ""));
    // Lifting a ban resets the time to 0, rather than leaving an end time that has passed.
    EXPECT_EQ(account("ann").bannedUntil, 0);
    EXPECT_EQ(call(API_unkickdj, {{"seq", "2"}}), framed("2", errorElement("No name provided")));
    // Unlike kickdj, which answers normally for an unknown login, unkickdj reports an error, with
    // the name escaped.
    EXPECT_EQ(call(API_unkickdj, {{"seq", "3"}, {"name", "a<b"}}), framed("3", errorElement("DJ a&lt;b was not found")));
}

TEST_F(apiDjs, withoutSeqNothingIsDoneAndTheRestartElementLeads) {
    // This reply is complete in itself and does not go through framed(), as there is no seq to
    // echo.
    const std::string badSyntax =
        std::string(xmlHeader) + "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>";
    m_dj->addDJ("ann", "pw", 1);
    EXPECT_EQ(call(API_adddj, {{"name", "bob"}, {"password", "p"}, {"priority", "1"}}), badSyntax);
    EXPECT_EQ(call(API_modifydj, {{"name", "ann"}, {"password", "p"}, {"priority", "2"}}), badSyntax);
    // An empty seq counts as a missing one.
    EXPECT_EQ(call(API_deletedj, {{"seq", ""}, {"name", "ann"}}), badSyntax);
    EXPECT_EQ(call(API_kickdj, {{"name", "ann"}}), badSyntax);
    EXPECT_EQ(call(API_unkickdj, {{"name", "ann"}}), badSyntax);
    EXPECT_EQ(call(API_listdjs, {}), badSyntax);
    // The account count covers the refused add and delete together with the password check below:
    // bob is absent and ann is still there.
    EXPECT_EQ(m_dj->getDJList().size(), 1u);
    EXPECT_EQ(account("ann").password, "pw");
    EXPECT_EQ(account("ann").bannedUntil, 0);

    // Raised after the seq checks, so those replies are compared without the restart element.
    g_restartNeeded = true;
    EXPECT_EQ(call(API_listdjs, {{"seq", "r"}}), framed("r", "<restart>1</restart>\n" + djList(djElement("ann", 1, false))));
    // A successful kick has an empty body, so the restart element stands alone.
    EXPECT_EQ(call(API_kickdj, {{"seq", "r"}, {"name", "ann"}}), framed("r", "<restart>1</restart>\n"));
}

} // namespace
