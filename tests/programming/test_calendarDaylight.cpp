// Periodic and weekly events across the daylight-saving changes of a zone
// that has them (central European rules, given as a POSIX rule so that no
// zone database is needed), on a clock the test drives through both days.

#include <map>

#include "calendarTestSupport.h"

using namespace caltest;

namespace {

time_t utc(int year, int month, int day, int hour, int minute = 0) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return timegm(&t);
}

struct change {
    const char* what;
    time_t from, to;                 // the passes run over [from, to), every 5 s
    std::vector<time_t> midnights;   // the local midnights in between
    std::vector<time_t> weeklyRuns;  // the starts of the weekly 02:30 runs
};

} // namespace

class calendarDaylight : public calendarTest {
protected:
    void SetUp() override {
        calendarTest::SetUp();
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override {
        setenv("TZ", "UTC", 1);
        tzset();
        calendarTest::TearDown();
    }
};

TEST_F(calendarDaylight, periodicAndWeeklyEventsRunOncePerPeriodThroughBothChanges) {
    // 29 March 2026, 01:00 UTC: 02:00 CET becomes 03:00 CEST. 25 October
    // 2026, 01:00 UTC: 03:00 CEST becomes 02:00 CET again.
    const change changes[] = {
        {"spring", utc(2026, 3, 28, 12), utc(2026, 3, 30, 12),
         {utc(2026, 3, 28, 23), utc(2026, 3, 29, 22)},
         // The 02:30 the clock skips runs once, at the instant it stands for.
         {utc(2026, 3, 29, 1, 30), utc(2026, 3, 30, 0, 30)}},
        {"autumn", utc(2026, 10, 24, 12), utc(2026, 10, 26, 12),
         {utc(2026, 10, 24, 22), utc(2026, 10, 25, 23)},
         {utc(2026, 10, 25, 0, 30), utc(2026, 10, 26, 1, 30)}},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.what);
        recordingTargets targets;
        time_t now = c.from;
        calendarManager calendar(&targets, [&now] { return now; });
        calendar.addRelayEvent("", "", "01:00:00", "00:30:00", "", "128", "hourly", "");
        calendar.addRelayEvent("", "", "24:00:00", "00:30:00", "", "128", "daily", "");
        calendar.addRelayEvent("", "", "02:30:00", "00:20:00", "", "127", "weekly", "");
        std::map<std::string, std::vector<time_t>> runs;
        for (; now < c.to; now += 5) {
            calendar.timeSlice();
            for (const std::string& call : targets.take())
                if (call.compare(0, 7, "relay+ ") == 0) runs[call.substr(7, call.find(' ', 7) - 7)].push_back(now);
        }
        // Every hour the clock shows, both of the repeated one, none skipped.
        const std::vector<time_t>& hourly = runs["hourly"];
        EXPECT_EQ(hourly.size(), 47u);
        for (std::size_t i = 1; i < hourly.size(); ++i) EXPECT_EQ(hourly[i] - hourly[i - 1], 3600) << i;
        EXPECT_EQ(runs["daily"], c.midnights);
        EXPECT_EQ(runs["weekly"].size(), 2u);
        // Where the clock skips 02:30 the library picks an instant near it.
        for (std::size_t i = 0; i < runs["weekly"].size() && i < c.weeklyRuns.size(); ++i)
            EXPECT_LE(std::abs(static_cast<long>(runs["weekly"][i] - c.weeklyRuns[i])), 3600L) << i;
    }
}

TEST_F(calendarDaylight, aPeriodicEventWithAnOffsetKeepsItsTimesOfDay) {
    // Every 8 hours from 06:00: 06:00, 14:00 and 22:00 on the clock, on the
    // 23-hour and on the 25-hour day alike.
    for (const time_t day : {utc(2026, 3, 28, 23), utc(2026, 10, 24, 22)}) {
        recordingTargets targets;
        time_t now = day;
        calendarManager calendar(&targets, [&now] { return now; });
        calendar.addRelayEvent("", "", "08:00:00", "00:10:00", "06:00:00", "128", "r", "");
        std::vector<int> hoursOn;
        for (; now < day + 25 * 3600; now += 60) {
            calendar.timeSlice();
            for (const std::string& call : targets.take())
                if (call.compare(0, 7, "relay+ ") == 0) {
                    struct tm local;
                    localtime_r(&now, &local);
                    hoursOn.push_back(local.tm_hour * 100 + local.tm_min);
                }
        }
        EXPECT_EQ(hoursOn, (std::vector<int>{600, 1400, 2200})) << day;
    }
}

// 25 October 2026 in central Europe: the clock goes from 02:59:59 CEST back
// to 02:00:00 CET at 01:00 UTC, and shows 02:00 to 02:59 twice.
TEST_F(calendarDaylight, periodicEventsRunOncePerSlotThroughTheRepeatedHour) {
    struct periodicCase {
        const char* period;
        const char* offset;
        long spacing;                 // seconds between runs, the same everywhere
        std::vector<time_t> exactly;  // or: the runs themselves
    };
    const periodicCase cases[] = {
        {"00:01:00", "", 60, {}},
        {"00:02:00", "", 120, {}},
        {"00:15:00", "", 900, {}},
        {"01:00:00", "", 3600, {}},
        // Longer than the hour the clock repeats: the first pass only.
        {"02:00:00", "", 0, {utc(2026, 10, 24, 22), utc(2026, 10, 25, 0), utc(2026, 10, 25, 3)}},
        {"24:00:00", "02:30:00", 0, {utc(2026, 10, 25, 0, 30)}},
    };
    for (const periodicCase& c : cases) {
        SCOPED_TRACE(c.period);
        recordingTargets targets;
        // From 23:30 CEST the evening before to 05:00 CET.
        time_t now = utc(2026, 10, 24, 21, 30);
        const time_t to = utc(2026, 10, 25, 4);
        calendarManager calendar(&targets, [&now] { return now; });
        calendar.addRelayEvent("", "", c.period, "00:00:30", c.offset, "128", "r", "");
        std::vector<time_t> runs;
        for (; now < to; now += 5) {
            calendar.timeSlice();
            for (const std::string& call : targets.take())
                if (call.compare(0, 7, "relay+ ") == 0) runs.push_back(now);
        }
        if (!c.exactly.empty()) {
            EXPECT_EQ(runs, c.exactly);
            continue;
        }
        // Every slot from the first after the creation to the end, each once.
        ASSERT_FALSE(runs.empty());
        EXPECT_EQ(runs.front(), (utc(2026, 10, 24, 21, 30) / c.spacing + 1) * c.spacing);
        EXPECT_EQ(runs.size(), static_cast<std::size_t>((to - 1 - runs.front()) / c.spacing + 1));
        for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i] - runs[i - 1], c.spacing) << i;
    }
}

// A one-time or weekly event at 02:03 runs once, in the pass of the repeated
// hour in which it is due: the first for an event added before the hour,
// or added in the first pass while its window is open; the second for one
// added once the first window has closed.
TEST_F(calendarDaylight, anEventDueInTheRepeatedHourRunsOnceWhenEverItWasAdded) {
    const time_t firstPass = utc(2026, 10, 25, 0, 3);  // 02:03 CEST
    const time_t secondPass = utc(2026, 10, 25, 1, 3); // 02:03 CET
    struct addedCase {
        const char* what;
        time_t added;
        time_t runsAt;
    };
    const addedCase cases[] = {
        {"before the hour", utc(2026, 10, 24, 22), firstPass},
        {"in the first pass, before its time", utc(2026, 10, 25, 0, 1), firstPass},
        {"in the first pass, in its window", utc(2026, 10, 25, 0, 8), utc(2026, 10, 25, 0, 8)},
        {"in the first pass, after its window", utc(2026, 10, 25, 0, 30), secondPass},
        {"in the second pass, before its time", utc(2026, 10, 25, 1, 1), secondPass},
        {"in the second pass, in its window", utc(2026, 10, 25, 1, 8), utc(2026, 10, 25, 1, 8)},
    };
    for (const char* repeat : {"0", "127"}) {
        for (const addedCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", repeat " + repeat);
            recordingTargets targets;
            time_t now = c.added;
            calendarManager calendar(&targets, [&now] { return now; });
            calendar.addRelayEvent(repeat[0] == '0' ? "2026/10/25" : "", "", "02:03:00", "00:10:00", "", repeat,
                                   "once", "");
            std::vector<time_t> runs;
            for (; now < utc(2026, 10, 25, 4); now += 5) {
                calendar.timeSlice();
                for (const std::string& call : targets.take())
                    if (call.compare(0, 7, "relay+ ") == 0) runs.push_back(now);
            }
            EXPECT_EQ(runs, std::vector<time_t>{c.runsAt});
        }
    }
}

// A time of day the repeated hour does not touch is read in its own offset,
// whatever the offset when the pass looks at it.
TEST_F(calendarDaylight, aStartOutsideTheRepeatedHourKeepsItsOffset) {
    recordingTargets targets;
    time_t now = utc(2026, 10, 24, 22);  // 00:00 CEST
    calendarManager calendar(&targets, [&now] { return now; });
    calendar.addRelayEvent("", "", "10:00:00", "00:10:00", "", "", "ten", "");
    std::vector<time_t> runs;
    for (; now < utc(2026, 10, 25, 12); now += 5) {
        calendar.timeSlice();
        for (const std::string& call : targets.take())
            if (call.compare(0, 7, "relay+ ") == 0) runs.push_back(now);
    }
    EXPECT_EQ(runs, std::vector<time_t>{utc(2026, 10, 25, 9)});  // 10:00 CET
}
