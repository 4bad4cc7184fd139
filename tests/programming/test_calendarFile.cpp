// Calendar events built from the file's strings, written back as XML, and
// the calendar file read and rewritten.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "calendarTestSupport.h"
#include "programming/calendarEntry.h"

using namespace caltest;

// The two parsers treat refused text differently, and the tables hold both to it:
// parseCalendarDate leaves a zeroed date behind, while parseCalendarTime leaves the hour, minute
// and second exactly as the caller had them.
TEST(calendarDates, parsesDatesAndTimesAsTheFileGivesThem) {
    struct dateCase {
        const char* text;
        bool ok;
        // These are struct tm values: tm_year counts from 1900 and tm_mon from 0, so 2010/1/5 is
        // 110, 0, 5. A refused date expects zeros.
        int year, mon, mday;
    };
    // Empty pieces between slashes are passed over, so "2010//01/05" still has three pieces, and a
    // blank before a number is accepted. Two pieces, four pieces or another separator are refused.
    static const dateCase dates[] = {
        {"2010/1/5", true, 110, 0, 5},  {"2010/01/05", true, 110, 0, 5}, {"2010//01/05", true, 110, 0, 5},
        {"2010-01-05", false, 0, 0, 0}, {"2010/01", false, 0, 0, 0},     {"", false, 0, 0, 0},
        {"2010/1/5/7", false, 0, 0, 0},
        // Pieces that are no number, or too long to fit an int, are refused.
        {"2010/x/5", false, 0, 0, 0},   {"99999999999/1/5", false, 0, 0, 0}, {"-5/1/5", false, 0, 0, 0},
        {"2010/ 1/5", true, 110, 0, 5},
    };
    for (const dateCase& c : dates) {
        struct tm t;
        // The fill gives every field a value no row expects, so a field the parser forgets to set,
        // on success or on refusal, fails the checks below instead of passing as a lucky zero.
        memset(&t, 0x55, sizeof t);
        EXPECT_EQ(parseCalendarDate(t, c.text), c.ok) << c.text;
        EXPECT_EQ(t.tm_year, c.year) << c.text;
        EXPECT_EQ(t.tm_mon, c.mon) << c.text;
        EXPECT_EQ(t.tm_mday, c.mday) << c.text;
        // A date that was read carries -1, which tells mktime to work out for itself whether
        // daylight saving time applies on that day. A 0 would claim standard time, and summer
        // dates could come out an hour off.
        EXPECT_EQ(t.tm_isdst, c.ok ? -1 : 0) << c.text;
    }
    struct timeCase {
        const char* text;
        bool ok;
        int h, m, s;
    };
    // Hours may pass 23 because the same parser reads durations. The limit is the total in
    // seconds: 596523 * 3600 + 14 * 60 + 7 = 2147483647, the largest 32-bit int, so one second
    // more is refused.
    static const timeCase times[] = {
        {"08:00:00", true, 8, 0, 0}, {"8:5:7", true, 8, 5, 7},   {"100:00:00", true, 100, 0, 0},
        {"8:00", false, 1, 2, 3},    {"a:b:c", false, 1, 2, 3},  {"", false, 1, 2, 3},
        {"8:x:0", false, 1, 2, 3},   {"-1:00:00", false, 1, 2, 3}, {"1:00:00x", false, 1, 2, 3},
        // As seconds a time must fit an int: the largest is 596523:14:07.
        {"596523:14:07", true, 596523, 14, 7}, {"596523:14:08", false, 1, 2, 3},
        {"999999:00:00", false, 1, 2, 3},      {"0:0:2147483648", false, 1, 2, 3},
        {"99999999999999999999:00:00", false, 1, 2, 3},
    };
    for (const timeCase& c : times) {
        struct tm t;
        memset(&t, 0, sizeof t);
        // The preset 1, 2, 3 shows whether a refusal is all or nothing. For "8:x:0" a parser that
        // stored each piece as it went would leave the hour at 8 before it met the x.
        t.tm_hour = 1;
        t.tm_min = 2;
        t.tm_sec = 3;
        EXPECT_EQ(parseCalendarTime(t, c.text), c.ok) << c.text;
        EXPECT_EQ(t.tm_hour, c.h) << c.text;
        EXPECT_EQ(t.tm_min, c.m) << c.text;
        EXPECT_EQ(t.tm_sec, c.s) << c.text;
    }
    // The hours are not wrapped into days: 360000 / 3600 is 100, which keeps a duration of several
    // days readable by parseCalendarTime. In the next case 3723 is 3600 + 2 * 60 + 3, padded to
    // two digits each.
    EXPECT_EQ(formatDuration(360000), "100:00:00");
    EXPECT_EQ(formatDuration(3723), "01:02:03");
    struct tm d;
    // Nothing has initialised d, so the test must stop here if parsing fails; the lines below
    // would read indeterminate fields.
    ASSERT_TRUE(parseCalendarDate(d, "2010/1/5"));
    EXPECT_EQ(formatDate(d), "2010/01/05");
    // The weekday and the day of the year stay 0, although 5 January 2010 was a Tuesday: the
    // parser only fills in what the text says. Code that needs them has to run mktime first.
    EXPECT_EQ(tmToString(d), "year:110,mon:0,mday:5,hour:0,min:0,sec:0,isdst:-1,wday:0,yday:0");
}

// Only real dates and times are taken: mktime would move the others to
// another day (2027/13/45 to 2028/02/14) rather than refuse them.
TEST(calendarDates, onlyRealDatesAndTimesAreTaken) {
    // An empty string stands for a field that was not given and is not judged. The February rows
    // follow the leap year rule: 2028 divides by 4 and 2000 by 400, so both have a 29th, while
    // 2027 does not, and neither does 2100, which divides by 100 but not by 400.
    static const struct {
        // The repeat value decides how startTime is judged. With 128 set it may be as long as
        // 24:00:00, and 129, which is 128 + 1, is judged the same way, so the bit is tested and
        // not the whole number. The time offset stays below 24:00:00 even then.
        const char *startDate, *endDate, *startTime, *duration, *timeOffset, *repeat;
        const char* bad; // the field named, or nullptr
    } cases[] = {
        {"2027/12/31", "2028/02/29", "23:59:59", "100:59:59", "00:00:00", "", nullptr},
        {"1900/01/01", "9999/12/31", "00:00:00", "00:00:00", "23:59:59", "0", nullptr},
        {"2027/13/45", "", "", "", "", "", "startdate"},
        {"0000/01/01", "", "", "", "", "", "startdate"},
        {"2027/02/29", "", "", "", "", "", "startdate"},
        {"2000/02/29", "2100/02/29", "", "", "", "", "enddate"},
        {"2027/04/31", "", "", "", "", "", "startdate"},
        {"2027/00/10", "", "", "", "", "", "startdate"},
        {"", "2027/1/0", "", "", "", "", "enddate"},
        {"", "", "25:00:00", "", "", "", "starttime"},
        {"", "", "99:99:99", "", "", "", "starttime"},
        {"", "", "24:00:00", "", "", "", "starttime"},
        {"", "", "10:60:00", "", "", "", "starttime"},
        // A periodic event's starttime is its period, up to a day.
        {"", "", "24:00:00", "", "", "128", nullptr},
        {"", "", "24:00:01", "", "", "129", "starttime"},
        {"", "", "00:15:00", "", "06:00:00", "128", nullptr},
        {"", "", "", "01:60:00", "", "", "duration"},
        {"", "", "", "", "24:00:00", "128", "timeoffset"},
    };
    for (const auto& c : cases) {
        const char* bad = unreadableTimeField(c.startDate, c.endDate, c.startTime, c.duration, c.timeOffset, c.repeat);
        // Null means that all six fields can be used. It becomes the same word on both sides, so a
        // mismatch prints as readable text whichever side was null.
        EXPECT_STREQ(bad ? bad : "(none)", c.bad ? c.bad : "(none)")
            << c.startDate << " " << c.endDate << " " << c.startTime << " " << c.duration << " " << c.timeOffset;
    }
}

TEST(calendarEntries, writeTheirXmlAndDebugText) {
    // Several arguments here cannot be used as they stand, and the constructor falls back instead
    // of failing: "8:00" lacks its seconds and gives 00:00:00, "true" does not switch loopAtEnd
    // on, "yes" gives shuffle 2, and an empty priority gives 1.
    calendarEntry_playlist p(3, "2026/03/02", "", "8:00", "100:00:00", "", "0", "true", "yes", "", "Morning & co",
                             kMonday);
    EXPECT_FALSE(p.m_loopAtEnd);
    // The value 2 is the third state beside off and on; the XML below writes it as "inherit".
    EXPECT_EQ(p.m_shuffle, 2);
    EXPECT_EQ(p.m_priority, 1);
    // With true the event has the shape the calendar file uses, without active and id. Fields that
    // were not given are left out, and so is a repeat of 0, but starttime is written even when it
    // is only the fallback.
    EXPECT_EQ(p.toXML(true),
              "<event type=\"playlist\">\n"
              "<playlist loopatend=\"0\" shuffle=\"inherit\" priority=\"1\" >Morning &amp; co</playlist>\n"
              "<calendar  starttime=\"00:00:00\" startdate=\"2026/03/02\" duration=\"100:00:00\" />\n"
              "</event>\n");
    // With false the same event also carries its active state and its id. The id belongs to the
    // running program: the file does not store it, and loading numbers the events afresh.
    EXPECT_EQ(p.toXML(false),
              "<event type=\"playlist\">\n"
              "<playlist loopatend=\"0\" shuffle=\"inherit\" priority=\"1\" >Morning &amp; co</playlist>\n"
              "<active>0</active>\n<id>3</id>\n"
              "<calendar  starttime=\"00:00:00\" startdate=\"2026/03/02\" duration=\"100:00:00\" />\n"
              "</event>\n");

    calendarEntry_dj d(4, "", "2026/12/31", "20:00:00", "", "06:00:00", "62", "1", "dj<one>", kMonday);
    EXPECT_EQ(d.toXML(true),
              "<event type=\"dj\">\n<dj archive=\"1\">dj&lt;one&gt;</dj>\n"
              "<calendar  starttime=\"20:00:00\" enddate=\"2026/12/31\" timeoffset=\"06:00:00\" repeat=\"62\" />\n"
              "</event>\n");
    // The start time lives in the clock fields of m_startDate, so that struct has hour 20 even
    // though no start date was given. Check m_hasStartDate before using its year, month or day,
    // which are just zeros here.
    EXPECT_EQ(d.toString(),
              " m_djName=dj<one>  m_archive=1  m_id=4 m_startDate=year:0,mon:0,mday:0,hour:20,min:0,sec:0,isdst:0,"
              "wday:0,yday:0 m_endDate=year:126,mon:11,mday:31,hour:0,min:0,sec:0,isdst:-1,wday:0,yday:0 "
              "m_duration=0 m_timeOffset=year:0,mon:0,mday:0,hour:6,min:0,sec:0,isdst:0,wday:0,yday:0 "
              "m_hasStartDate=0 m_hasEndDate=1 m_hasDuration=0 m_hasTimeOffset=1 m_repeat=62");

    calendarEntry_relay r(5, "", "", "", "", "", "0", "http://h:8010/live?a=1&b='2'", 7, kMonday);
    // The URL goes into an attribute, so both the ampersand and the apostrophes are escaped. The
    // debug text checked next keeps the URL unescaped.
    EXPECT_EQ(r.toXML(true), "<event type=\"relay\">\n<relay priority=\"7\" url=\"http://h:8010/live?a=1&amp;b=&apos;2&apos;\" />\n"
                             "<calendar  starttime=\"00:00:00\" />\n</event>\n");
    // The first 50 characters reach exactly to the blank after the priority. The date fields that
    // follow are compared in full for the DJ event above.
    EXPECT_EQ(r.toString().substr(0, 50), " m_url=http://h:8010/live?a=1&b='2'  m_priority=7 ");
}

TEST(calendarEntries, relayPasswordsStayOutOfTheLogAndTheList) {
    calendarEntry_relay r(1, "", "", "", "", "", "0", "http://user:s3cret@h:8000/x", 1, kMonday);
    EXPECT_EQ(r.toString().find("s3cret"), std::string::npos);
    EXPECT_EQ(r.toXML(false).find("s3cret"), std::string::npos);
    // The form meant for the file has to keep the password. If it were hidden there too, saving
    // the calendar and loading it again would lose it.
    EXPECT_NE(r.toXML(true).find("user:s3cret@h"), std::string::npos);
}

TEST(calendarEntries, periodicEventsCountFromTheirCreation) {
    // With 128 set, m_lastRun starts at the creation time, so the one-hour period is counted from
    // 10:20 and not from a zeroed time.
    calendarEntry_relay periodic(1, "", "", "01:00:00", "", "", "128", "h", 1, at(0, 10, 20));
    EXPECT_EQ(periodic.m_lastRun.tm_hour, 10);
    EXPECT_EQ(periodic.m_lastRun.tm_min, 20);
    calendarEntry_relay weekly(2, "", "", "01:00:00", "", "", "2", "h", 1, at(0, 10, 20));
    EXPECT_EQ(weekly.m_lastRun.tm_hour, 0);
    // A real date has a tm_mday from 1 to 31, so 0 shows that m_lastRun was left empty for an
    // event that is not periodic.
    EXPECT_EQ(weekly.m_lastRun.tm_mday, 0);
}

// TEST_F takes the suite name from a class, so this empty one gives the file tests a name of their
// own while calendarTest supplies the temporary folder and the calendar.
class calendarFile : public calendarTest {};

TEST_F(calendarFile, isReadAndWrittenBackByteForByte) {
    // The text is spelled just as the writer spells it, down to the two blanks after "<calendar"
    // and the order of the attributes, because the comparison is by bytes. Any change to the
    // writer's layout has to be made here as well.
    static const char kFile[] =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
        "<eventlist>\n"
        "<event type=\"playlist\">\n"
        "<playlist loopatend=\"1\" shuffle=\"0\" priority=\"5\" >Morning</playlist>\n"
        "<calendar  starttime=\"08:00:00\" startdate=\"2026/03/02\" enddate=\"2026/04/01\" duration=\"01:30:00\" "
        "repeat=\"62\" />\n"
        "</event>\n"
        "<event type=\"dj\">\n"
        "<dj archive=\"inherit\">night&amp;day</dj>\n"
        "<calendar  starttime=\"22:00:00\" duration=\"100:00:00\" />\n"
        "</event>\n"
        "<event type=\"relay\">\n"
        "<relay priority=\"3\" url=\"http://remote:9000/s?a=1&amp;b=2\" />\n"
        "<calendar  starttime=\"02:00:00\" timeoffset=\"06:00:00\" repeat=\"128\" />\n"
        "</event>\n"
        "</eventlist>\n";
    const std::string path = m_dir.file("calendar.xml");
    writeFile(path, kFile);
    testLog::capture log;
    ASSERT_TRUE(m_calendar.loadCalendarFile(path));
    EXPECT_EQ(m_calendar.ids(), (std::vector<int>{1, 2, 3}));
    // Only the beginning of each line is compared, since the event's date fields follow. The names
    // and the URL appear unescaped: night&amp;day in the file is night&day in the log.
    EXPECT_EQ(log.countStartingWith("I [CALENDARMGR] Adding playlist event  m_playlist=Morning"), 1u);
    EXPECT_EQ(log.countStartingWith("I [CALENDARMGR] Adding DJ event  m_djName=night&day"), 1u);
    EXPECT_EQ(log.countStartingWith("I [CALENDARMGR] Adding relay event  m_url=http://remote:9000/s?a=1&b=2"), 1u);

    const std::string out = m_dir.file("out.xml");
    m_calendar.writeCalendarFile(out);
    EXPECT_EQ(readFile(out), kFile);
    // Rewriting in place replaces the file whole.
    m_calendar.writeCalendarFile(path);
    EXPECT_EQ(readFile(path), kFile);
}

TEST_F(calendarFile, skipsBadEntriesWithTheirLinesAndNumbersTheRest) {
    const std::string path = m_dir.file("calendar.xml");
    // Two counts run side by side. Log lines number the entries from 0 and include the bad ones;
    // ids start at 1 and go only to events that were kept. Entry 9 therefore becomes id 2 and
    // entry 10 id 3.
    writeFile(path,
              "<eventlist>"
              "<event type=\"playlist\"><playlist>a</playlist><calendar/></event>"                // 0: id 1
              "<event type=\"playlist\"><playlist>a</playlist></event>"                           // 1
              "<event type=\"playlist\"><calendar/></event>"                                      // 2
              "<event type=\"playlist\"><playlist>  \n </playlist><calendar/></event>"            // 3
              "<event type=\"dj\"><calendar/></event>"                                            // 4
              "<event type=\"dj\"><dj> </dj><calendar/></event>"                                  // 5
              "<event type=\"relay\"><calendar/></event>"                                         // 6
              "<event type=\"Playlist\"><playlist>a</playlist><calendar/></event>"                // 7
              "<event><calendar/></event>"                                                        // 8
              "<event type=\"dj\"><dj>  bob </dj><calendar/></event>"                             // 9: id 2
              "<event type=\"relay\"><relay url=\"h\"/><calendar/></event>"                       // 10: id 3
              "</eventlist>");
    testLog::capture log;
    // Loading succeeds although eight of the eleven entries are dropped; false is for a file that
    // could not be read as a whole.
    ASSERT_TRUE(m_calendar.loadCalendarFile(path));
    EXPECT_EQ(m_calendar.ids(), (std::vector<int>{1, 2, 3}));
    static const char* const kLines[] = {
        "E [CALENDARMGR] Bad entry. missing calendar node. Entry number 1",
        "E [CALENDARMGR] Bad entry. Missing playlist subtag for entry number 2",
        "E [CALENDARMGR] Bad entry. playlist is empty. Entry number 3",
        "E [CALENDARMGR] Bad entry. Missing dj subtag for entry number 4",
        "E [CALENDARMGR] Bad entry. dj name is empty for entry number 5",
        "E [CALENDARMGR] Bad entry. Missing relay subtag for entry number 6",
        "E [CALENDARMGR] Bad entry type (Playlist) for entry number 7",
        "E [CALENDARMGR] Bad entry type () for entry number 8",
    };
    for (const char* line : kLines) EXPECT_TRUE(log.contains(line)) << line;
    // The blanks around the name are trimmed, which is also why a name of blanks alone counts as
    // empty above. A dj element without an archive attribute is listed as "inherit".
    EXPECT_NE(m_calendar.listEvents().find("<dj archive=\"inherit\">bob</dj>"), std::string::npos);
    // The next event added gets the next id, and removed ids are not reused.
    EXPECT_EQ(m_calendar.addRelayEvent("", "", "", "", "", "", "x", ""), 4);
    // Removing an event leaves a gap and does not renumber the others, so an id that a caller
    // holds goes on naming the same event.
    m_calendar.removeEvent(2);
    EXPECT_EQ(m_calendar.ids(), (std::vector<int>{1, 3, 4}));
}

// Values the reader could not keep as written (a duration past an int's
// seconds, controls in a name, a URL of blanks, numbers that overflow) cost
// only their entry.
TEST_F(calendarFile, valuesThatDoNotFitSkipOnlyTheirEntry) {
    const std::string path = m_dir.file("calendar.xml");
    // Each entry but the last has one value that does not fit. 999999 hours come to 3599996400
    // seconds, past 2147483647, and the character reference in entry 2 becomes a newline at byte 1
    // of the name, just after the "a".
    writeFile(path,
              "<eventlist>"
              "<event type=\"dj\"><dj>ann</dj><calendar duration=\"999999:00:00\"/></event>"             // 0
              "<event type=\"dj\"><dj>ann</dj><calendar duration=\"99999999999999999999:0:0\"/></event>" // 1
              "<event type=\"dj\"><dj>a&#10;nn</dj><calendar/></event>"                                   // 2
              "<event type=\"relay\"><relay url=\"   \"/><calendar/></event>"                             // 3
              "<event type=\"relay\"><relay url=\"h\" priority=\"99999999999\"/><calendar/></event>"      // 4
              "<event type=\"dj\"><dj>ann</dj><calendar repeat=\"99999999999\"/></event>"                 // 5
              "<event type=\"dj\"><dj>bob</dj><calendar duration=\"596523:14:07\"/></event>"              // 6: id 1
              "</eventlist>");
    testLog::capture log;
    m_calendar.loadCalendarFile(path);
    EXPECT_EQ(m_calendar.ids(), (std::vector<int>{1}));
    // These are logged as warnings, whereas the entries with missing parts or a wrong type in the
    // test before are logged as errors.
    static const char* const kLines[] = {
        "W [CALENDARMGR] Bad entry. duration \"999999:00:00\" cannot be read for entry number 0",
        "W [CALENDARMGR] Bad entry. duration \"99999999999999999999:0:0\" cannot be read for entry number 1",
        "W [CALENDARMGR] Bad entry. The field name holds a control character (0x0A) at byte 1 for entry number 2",
        "W [CALENDARMGR] Bad entry. Relay url cannot be empty for entry number 3",
        "W [CALENDARMGR] Bad entry. The field priority is not a whole number that fits for entry number 4",
        "W [CALENDARMGR] Bad entry. The field repeat is not a whole number that fits for entry number 5",
    };
    for (const char* line : kLines) EXPECT_TRUE(log.contains(line)) << line;
    // The largest duration that is accepted comes back unchanged after being read and formatted
    // again, so nothing overflows on the way.
    EXPECT_NE(m_calendar.listEvents().find("duration=\"596523:14:07\""), std::string::npos);
}

TEST_F(calendarFile, loadFailuresKeepWhatWasReadBefore) {
    testLog::capture log;
    // A missing file still returns false, so a caller cannot tell it from a broken one by the
    // result; only the level of the log line differs.
    EXPECT_FALSE(m_calendar.loadCalendarFile(m_dir.file("calendar.xml")));
    // No calendar at all is a normal set-up, not an error.
    EXPECT_TRUE(log.contains("I [CALENDARMGR] Could not load calendar file (" + m_dir.file("calendar.xml") +
                             ") could not open file."));
    const std::string folder = m_dir.file("folder.xml");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_FALSE(m_calendar.loadCalendarFile(folder));
    EXPECT_TRUE(log.contains('E', "[CALENDARMGR] Could not load calendar file (" + folder + ")"));

    const std::string broken = m_dir.file("broken.xml");
    // Neither element is closed, so the text is not well-formed and the parser refuses it as a
    // whole, not entry by entry.
    writeFile(broken, "<eventlist><event>");
    EXPECT_FALSE(m_calendar.loadCalendarFile(broken));
    EXPECT_TRUE(log.contains('E', "[CALENDARMGR] Could not load calendar file (" + broken + ") XML parser error"));
    // The calendar was empty before the three attempts, and none of them may leave a partly read
    // event in it.
    EXPECT_TRUE(m_calendar.ids().empty());
}

TEST_F(calendarFile, aFailedWriteIsLoggedAndLeavesNothingBehind) {
    m_calendar.addDJEvent("", "", "", "", "", "", "", "a");
    testLog::capture log;
    // The parent folder does not exist and is not created, so the write ends with the system's own
    // error text and the event remains only in memory.
    m_calendar.writeCalendarFile(m_dir.file("missing/calendar.xml"));
    EXPECT_TRUE(log.contains("E [CALENDARMGR] Could not open file " + m_dir.file("missing/calendar.xml") +
                             " because No such file or directory; the calendar's changes were not saved"));
    // A target that cannot be replaced keeps what it held, and no temporary file stays.
    const std::string folder = m_dir.file("taken");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The file inside makes it visible if the writer were to remove or empty the folder that
    // stands in its way.
    writeFile(folder + "/keep", "x");
    m_calendar.writeCalendarFile(folder);
    EXPECT_TRUE(log.contains("E [CALENDARMGR] Could not open file " + folder +
                             " because Is a directory; the calendar's changes were not saved"));
    EXPECT_EQ(readFile(folder + "/keep"), "x");
    int entries = 0;
    // The fixture's options.conf is left out of the count, so the folder "taken" is the one entry
    // expected. A temporary file from either failed write, or a newly made "missing" folder, would
    // raise the count to 2.
    for (const auto& e : std::filesystem::directory_iterator(m_dir.path())) entries += e.path().filename() != "options.conf";
    EXPECT_EQ(entries, 1);
}

TEST_F(calendarFile, anEmptyCalendarWritesAnEmptyList) {
    const std::string path = m_dir.file("new.xml");
    // Nothing was loaded or added before this call. The root element is written all the same,
    // since XML text without one is not well-formed.
    m_calendar.writeCalendarFile(path);
    EXPECT_EQ(readFile(path), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<eventlist>\n</eventlist>\n");
}
