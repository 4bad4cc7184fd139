// The schedule pass on a clock the test drives: one-time, weekly and
// periodic events of each kind, their windows, failures and removals.

#include "calendarTestSupport.h"

using namespace caltest;

namespace {

typedef std::vector<std::string> calls;

} // namespace

// Events are added and passes are run by hand: passAt() runs one pass at the given time and
// returns the switch calls it made, with "+" for on and "-" for off. Days count from Monday, 2
// March 2026, so at(5, ...) is a Saturday and at(7, ...) the Monday after.
class calendarManagerTest : public calendarTest {
protected:
    // Adds a playlist event as if at m_created and returns its id. The clock is set first because
    // the creation time decides which runs already lie in the past. The parameters do not have the
    // order of addPlaylistEvent: the ones that few tests need come last, with defaults.
    int playlist(const std::string& date, const std::string& start, const std::string& duration,
                 const std::string& repeat = "", const std::string& name = "news", const std::string& end = "",
                 const std::string& offset = "") {
        m_now = m_created;
        return m_calendar.addPlaylistEvent(date, end, start, duration, offset, repeat, "", "", "", name);
    }
    // A test that needs an event created later in the day sets this before it calls playlist().
    time_t m_created = at(0, 0, 0);
};

TEST_F(calendarManagerTest, aOneTimeEventRunsInsideItsWindowAndIsThenRemoved) {
    const int id = playlist("2026/03/02", "10:00:00", "00:30:00");
    EXPECT_EQ(passAt(at(0, 9, 59, 59)), calls{});
    // The duration is passed on in seconds: 00:30:00 is 1800.
    EXPECT_EQ(passAt(at(0, 10, 0)), calls{"playlist+ 1 news loop=0 prio=1 shuffle=1 dur=1800"});
    EXPECT_TRUE(m_calendar.isActive(id));
    EXPECT_EQ(passAt(at(0, 10, 30)), calls{});  // not yet greater than start + duration
    testLog::capture log;
    // The run ends at 10:00:00 + 1800 s = 10:30:00, and that time has to be exceeded, so 10:30:01
    // is the first second that switches off. The same pass removes the event, since a one-time
    // event has no further run.
    EXPECT_EQ(passAt(at(0, 10, 30, 1)), calls{"playlist- 1"});
    EXPECT_TRUE(m_calendar.ids().empty());
    EXPECT_EQ(log.countStartingWith("I [CALENDARMGR] Removing event  m_playlist=news"), 1u);
}

TEST_F(calendarManagerTest, aOneTimeEventMissedByItsWindowStaysWithoutRunning) {
    playlist("2026/03/02", "10:00:00", "00:30:00");
    // The window closed at 10:30, so the event is not started late. On the next day 10:10 fits the
    // time of day but no longer the date.
    EXPECT_EQ(passAt(at(0, 10, 40)), calls{});
    EXPECT_EQ(passAt(at(1, 10, 10)), calls{});  // its start date is over
    // An event is removed here only after a run, so one that never ran keeps its place in the
    // list.
    EXPECT_EQ(m_calendar.ids(), std::vector<int>{1});
}

TEST_F(calendarManagerTest, withoutADateAOneTimeEventRunsTodayOrTheNextDay) {
    playlist("", "10:00:00", "");  // no duration: until aborted
    playlist("", "10:00:00", "00:30:00");
    // Without a duration the window has no end, so event 1 starts an hour late. The window of
    // event 2, 10:00 to 10:30, is over and it waits for the next day.
    EXPECT_EQ(passAt(at(0, 11, 0)), calls{"playlist+ 1 news loop=0 prio=1 shuffle=1 dur=0"});
    EXPECT_EQ(passAt(at(1, 9, 0)), calls{});
    EXPECT_EQ(passAt(at(1, 10, 0)), calls{"playlist+ 2 news loop=0 prio=1 shuffle=1 dur=1800"});
    EXPECT_EQ(passAt(at(1, 10, 31)), calls{"playlist- 2"});
    EXPECT_EQ(m_calendar.ids(), std::vector<int>{1});
    // An abort switches the target off at once but leaves the event listed. The next pass removes
    // it and makes no second off call.
    m_calendar.abortEvent(1);
    EXPECT_EQ(m_targets.take(), calls{"playlist- 1"});
    EXPECT_EQ(m_calendar.ids(), std::vector<int>{1});
    EXPECT_EQ(passAt(at(1, 10, 32)), calls{});
    EXPECT_TRUE(m_calendar.ids().empty());
}

TEST_F(calendarManagerTest, aWeeklyEventRunsOnItsDaysOncePerDay) {
    m_created = at(0, 8, 30);
    // The repeat value is a sum of day bits with Sunday as 1 and Monday as 2: 2 + 4 + 8 + 16 + 32
    // = 62 is Monday to Friday.
    playlist("", "08:00:00", "01:00:00", "62");  // Monday to Friday
    EXPECT_EQ(passAt(at(0, 8, 30)).size(), 1u);  // started late: at once
    EXPECT_EQ(passAt(at(0, 9, 0, 1)), calls{"playlist- 1"});
    // The clock goes back into the window to show that the finished run, not the time of day, is
    // what holds the event off.
    EXPECT_EQ(passAt(at(0, 8, 59)), calls{});  // not again that day
    // Start and end treat the limit differently: at 09:00:00 a run can no longer start, while a
    // run in progress goes on until 09:00:01. This pass does not use up the day either, so going
    // back to 08:00 still starts the event.
    EXPECT_EQ(passAt(at(1, 9, 0)), calls{});   // 09:00:00 exactly is outside the window
    EXPECT_EQ(passAt(at(1, 8, 0)).size(), 1u);
    EXPECT_EQ(passAt(at(1, 9, 1)), calls{"playlist- 1"});
    EXPECT_EQ(passAt(at(5, 8, 0)), calls{});  // Saturday
    EXPECT_EQ(passAt(at(6, 8, 0)), calls{});  // Sunday
    EXPECT_EQ(passAt(at(7, 8, 0)).size(), 1u);
    EXPECT_EQ(m_calendar.ids(), std::vector<int>{1});
}

TEST_F(calendarManagerTest, aPeriodicEventRunsEveryPeriodFromItsAnchor) {
    m_created = at(0, 10, 20);
    // With 128 in the repeat value the start time is read as a period, here one hour, counted from
    // the offset. An empty offset puts the anchor at midnight, so runs are due on the full hour.
    playlist("", "01:00:00", "00:30:00", "128");
    // The run due at 10:00 began before the event was created at 10:20, and its half hour is over
    // as well, so the first run is at 11:00.
    EXPECT_EQ(passAt(at(0, 10, 59)), calls{});
    EXPECT_EQ(passAt(at(0, 11, 0)).size(), 1u);
    EXPECT_EQ(passAt(at(0, 11, 30)), calls{});
    EXPECT_EQ(passAt(at(0, 11, 30, 1)), calls{"playlist- 1"});
    // The 11:00 run has ended and its window is closed, so the event rests until the next multiple
    // of the period.
    EXPECT_EQ(passAt(at(0, 11, 59)), calls{});
    EXPECT_EQ(passAt(at(0, 12, 0)).size(), 1u);
    EXPECT_EQ(passAt(at(0, 12, 31)), calls{"playlist- 1"});
    // The next day starts at its anchor: midnight.
    EXPECT_EQ(passAt(at(1, 0, 0)).size(), 1u);
}

TEST_F(calendarManagerTest, periodicRunsFollowTheOffsetAndTheWeekdays) {
    // One row: the repeat value, the anchor, the day that is walked through and the hours at which
    // the relay must be switched on.
    struct scenario {
        const char* repeat;
        const char* offset;
        int day;
        std::vector<int> hoursOn;
    };
    // Eight hours from 06:00 give 6, 14 and 22; the next would be 30, which is 06:00 of the
    // following day and falls on its anchor. 129 is 128 + 1, periodic but on Sundays only, so day
    // 6 has runs and day 1, a Tuesday, has none.
    static const scenario kScenarios[] = {
        {"128", "06:00:00", 1, {6, 14, 22}},
        {"129", "06:00:00", 6, {6, 14, 22}},  // Sunday only
        {"129", "06:00:00", 1, {}},
    };
    for (const scenario& s : kScenarios) {
        recordingTargets targets;
        time_t now = at(0, 12, 0);
        // Each row has its own calendar, targets and clock, so no event or run is carried over.
        // The clock holds a reference to now, and setting the variable is enough to move it.
        calendarManager calendar(&targets, [&now] { return now; });
        calendar.addRelayEvent("", "", "08:00:00", "00:10:00", s.offset, s.repeat, "r", "");
        std::vector<int> on;
        for (int h = 0; h < 24; ++h) {
            now = at(s.day, h, 0);
            calendar.timeSlice();
            // The run lasts ten minutes, so the pass at half past ends it. Without that pass the
            // event would still be on at the next full hour and a start could go unnoticed.
            now = at(s.day, h, 30);
            calendar.timeSlice();
            for (const std::string& c : targets.take())
                if (c.compare(0, 7, "relay+ ") == 0) on.push_back(h);
        }
        EXPECT_EQ(on, s.hoursOn) << s.repeat;
    }
}

TEST_F(calendarManagerTest, aPeriodicEventWithoutAPeriodRunsOncePerMatchingDay) {
    // Created at 10:00 on Monday: past that day's anchor, so its runs are
    // Tuesday and Wednesday at 06:00, one each.
    int runs = 0;
    m_created = at(0, 10, 0);
    recordingTargets targets;
    time_t now = m_created;
    calendarManager calendar(&targets, [&now] { return now; });
    // The empty start time leaves the event without a period, and the offset 06:00:00 alone fixes
    // the time of its run.
    calendar.addPlaylistEvent("", "", "", "00:10:00", "06:00:00", "128", "", "", "", "p");
    for (int day = 0; day < 3; ++day)
        for (int m = 0; m < 24 * 60; m += 15) {
            // m counts the minutes of the whole day, so at() is given values above 59: the anchor
            // is m = 360. The pass at 06:15 ends the ten-minute run, and a wrong second run on
            // that day would raise the count.
            now = at(day, 0, m);
            calendar.timeSlice();
        }
    for (const std::string& c : targets.take()) runs += c.compare(0, 10, "playlist+ ") == 0;
    EXPECT_EQ(runs, 2);
}

TEST_F(calendarManagerTest, eventsOfEachKindSwitchTheirTargets) {
    // These values differ from those at the start of the events, so the expected shuffle=1 and
    // archive=0 show which set was read.
    options("shuffle=0\ndjcapture=1\n");
    m_calendar.addPlaylistEvent("", "", "10:00:00", "", "", "", "1", "inherit", "7", "p");
    m_calendar.addDJEvent("", "", "10:00:00", "", "", "", "inherit", "dj");
    m_calendar.addRelayEvent("", "", "10:00:00", "", "", "", "http://r/", "4");
    options("shuffle=1\ndjcapture=0\n");  // inherit reads the options when the event starts
    EXPECT_EQ(passAt(at(0, 10, 0)),
              (calls{"playlist+ 1 p loop=1 prio=7 shuffle=1 dur=0", "dj+ dj archive=0", "relay+ http://r/ 4"}));
    // Unlike deactivateByID, this switches the targets off within the call, with no further pass.
    m_calendar.deactivateAll();
    EXPECT_EQ(m_targets.take(), (calls{"playlist- 1", "dj- dj", "relay- http://r/ 4"}));
}

TEST_F(calendarManagerTest, failedActivationsRemoveOnceAndWeeklyEventsAndRetryPeriodicOnes) {
    // The recording targets refuse these two names but still note the attempt, which is why the
    // first pass below gives four calls.
    m_targets.refused = {"ghost", "nobody"};
    m_calendar.addPlaylistEvent("", "", "10:00:00", "", "", "", "", "", "", "ghost");       // 1: once
    m_calendar.addDJEvent("", "", "10:00:00", "", "", "2", "", "nobody");                   // 2: Mondays
    m_calendar.addPlaylistEvent("", "", "00:10:00", "", "", "128", "", "", "", "ghost");     // 3: periodic
    m_calendar.addRelayEvent("", "", "10:00:00", "", "", "", "http://r/", "");               // 4: always works
    EXPECT_EQ(passAt(at(0, 10, 0)).size(), 4u);
    // Event 1 loses its only run and event 2 goes although Mondays would come again. The periodic
    // event 3 stays, not active, and tries again one minute later, still inside its ten-minute
    // period. Event 4 is on and gets no second call.
    EXPECT_EQ(m_calendar.ids(), (std::vector<int>{3, 4}));
    EXPECT_FALSE(m_calendar.isActive(3));
    EXPECT_TRUE(m_calendar.isActive(4));
    EXPECT_EQ(passAt(at(0, 10, 1)), calls{"playlist+ 3 ghost loop=0 prio=1 shuffle=1 dur=0"});
}

TEST_F(calendarManagerTest, aDeferredDeactivationEndsAOneTimeEventInTheNextPass) {
    playlist("", "10:00:00", "");
    passAt(at(0, 10, 0));
    testLog::capture log;
    // This only marks the event: it counts as active until the next pass switches it off. The mark
    // is what ends it, since without a duration it would run on.
    m_calendar.deactivateByID(1);
    m_calendar.deactivateByID(-1);
    // An id without an event writes an error and does not throw, unlike removeEvent and
    // abortEvent.
    m_calendar.deactivateByID(9);
    EXPECT_TRUE(log.contains("E [CALENDARMGR] deactivateByID id 9 not found"));
    EXPECT_TRUE(m_calendar.isActive(1));
    EXPECT_EQ(passAt(at(0, 10, 1)), calls{"playlist- 1"});
    EXPECT_TRUE(m_calendar.ids().empty());
}

TEST_F(calendarManagerTest, anEndDateEndsARunAtTheFirstPassOfTheNextDay) {
    playlist("2026/03/02", "10:00:00", "", "", "news", "2026/03/03");
    passAt(at(0, 10, 0));
    // The end date itself still belongs to the event, up to its last minute. Midnight after it
    // ends the run, though no duration was given.
    EXPECT_EQ(passAt(at(1, 23, 59)), calls{});
    EXPECT_EQ(passAt(at(2, 0, 0)), calls{"playlist- 1"});
    EXPECT_TRUE(m_calendar.ids().empty());
    // An event whose end date has passed is removed at the first pass.
    m_calendar.addRelayEvent("", "2026/03/01", "", "", "", "2", "h", "");
    testLog::capture log;
    passAt(at(2, 0, 1));
    EXPECT_TRUE(m_calendar.ids().empty());
    EXPECT_EQ(log.countStartingWith("I [CALENDARMGR] Removing event  m_url=h"), 1u);
}

// Event 1 fails first, and the pass goes on: event 3 is still removed for its past end date, and
// event 2 still waits for its start date. The failing event keeps its place and is not switched
// on.
TEST_F(calendarManagerTest, oneEventThatCannotBeEvaluatedDoesNotBlockTheOthers) {
    m_calendar.addPlaylistEvent("", "", "10:00:00", "", "", "", "", "", "", "early");  // 1: today, 10:00
    m_calendar.addRelayEvent("1970/01/05", "", "", "", "", "", "later", "");           // 2: not due yet
    m_calendar.addRelayEvent("", "1969/12/01", "", "", "", "2", "gone", "");           // 3: ended
    testLog::capture log;
    // 31 December 1969, 23:00 UTC: today's 10:00 is before the epoch, which
    // mktime cannot give.
    m_now = -3600;
    m_calendar.timeSlice();
    EXPECT_TRUE(log.contains("E [CALENDARMGR] timeSlice Fatal date/time conversion error"));
    EXPECT_EQ(m_calendar.ids(), (std::vector<int>{1, 2}));
    EXPECT_EQ(m_targets.take(), calls{});
}

TEST_F(calendarManagerTest, theAdminOperationsCheckTheirIds) {
    struct idCase {
        int id;
        const char* error;
    };
    static const idCase kCases[] = {{0, "id value is out of range"}, {-3, "id value is out of range"},
                                    {5, "id not found"}};
    m_calendar.addDJEvent("", "", "", "", "", "", "", "a");
    // Ids start at 1, so 0 and negative values are refused before a search; 5 is in range but does
    // not exist. Both operations must give the same texts.
    for (const idCase& c : kCases) {
        for (int op = 0; op < 2; ++op) {
            try {
                op ? m_calendar.removeEvent(c.id) : m_calendar.abortEvent(c.id);
                // Reached only when the call did not throw. It records a failure and lets the
                // remaining cases run.
                ADD_FAILURE() << c.id;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
    static const char* const kEmpty[] = {"Playlist name cannot be empty", "DJ name cannot be empty",
                                         "Relay url cannot be empty"};
    // k selects both the kind of event and its message in kEmpty.
    for (int k = 0; k < 3; ++k) {
        try {
            if (k == 0) m_calendar.addPlaylistEvent("", "", "", "", "", "", "", "", "", "");
            if (k == 1) m_calendar.addDJEvent("", "", "", "", "", "", "", "");
            if (k == 2) m_calendar.addRelayEvent("", "", "", "", "", "", "", "");
            ADD_FAILURE() << k;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kEmpty[k]);
        }
    }
    m_calendar.addDJEvent("", "", "", "", "", "", "", "b");
    m_calendar.addDJEvent("", "", "", "", "", "", "", "a");
    // The name matches events 1 and 3. No pass has run, so neither was ever on, yet removal sends
    // an off call for each. That "b" has id 2 shows that the refused additions above used up no
    // id.
    m_calendar.removeEventsFor("a");
    EXPECT_EQ(m_targets.take(), (calls{"dj- a", "dj- a"}));
    EXPECT_EQ(m_calendar.ids(), std::vector<int>{2});
}

TEST_F(calendarManagerTest, theDebugLinesTraceOneEvaluation) {
    options("calendardebug=1\n");
    playlist("", "10:00:00", "00:30:00");
    // The capture begins after the event was added, so only the lines of the pass are compared.
    testLog::capture log;
    passAt(at(0, 10, 0));
    const std::vector<std::string> lines = log.lines();
    static const char* const kExpected[] = {
        "D [CALENDARMGR] timeSlice",
        "D [CALENDARMGR] id=1 is not active. running activation check.",
        "D [CALENDARMGR] id=1 start date range is ok",
        "D [CALENDARMGR] id=1 end date range is ok",
        "D [CALENDARMGR] id=1 is a non-repeating event",
        "D [CALENDARMGR] id=1 start date is today",
        "D [CALENDARMGR] id=1 has not yet run",
        "D [CALENDARMGR] id=1 non-repeating event activating.",
    };
    // The lengths are checked with ASSERT because the loop indexes kExpected by the number of
    // lines written; a longer log would read past its end.
    ASSERT_EQ(lines.size(), sizeof kExpected / sizeof kExpected[0]);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], kExpected[i]);
}
