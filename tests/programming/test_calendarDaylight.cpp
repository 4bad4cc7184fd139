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
