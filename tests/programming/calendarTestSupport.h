/*
 * Runs a calendar manager one pass at a time and compares the calls it makes on its targets. A
 * test sets the clock through passAt, which runs a single time slice and returns the calls made
 * since the last take. The fixture also sets the process time zone and reloads the global
 * configuration, so both are state shared with whatever runs in the same process.
 */
#pragma once
// A calendar manager on a clock the test drives, in UTC, with targets that
// record every call and refuse the playlists and DJs they are told to.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../common/logCapture.h"
#include "../common/tempDir.h"
#include "config/config.h"
#include "programming/calendarManager.h"
#include "programming/calendarTargets.h"

namespace caltest {

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Monday 2 March 2026, 00:00:00 UTC.
const time_t kMonday = 1772409600;
// Days count from Monday as 0, so at(1, 2, 30) is Tuesday 02:30. Adding 86400 seconds per day is
// exact because the fixture runs in UTC.
inline time_t at(int day, int h, int m, int s = 0) { return kMonday + day * 86400 + h * 3600 + m * 60 + s; }

class recordingTargets : public calendarTargets {
public:
    // The start time is left out of the record, and flags appear as 0 or 1.
    bool activatePlaylist(int id, const uniString::utf8& name, bool loop, int priority, bool shuffle, int duration,
                          time_t) override {
        calls.push_back("playlist+ " + std::to_string(id) + " " + name.toStdString() + " loop=" +
                        std::to_string(loop) + " prio=" + std::to_string(priority) + " shuffle=" +
                        std::to_string(shuffle) + " dur=" + std::to_string(duration));
        // The call is recorded before the answer is given, so a refused activation still shows up
        // in the list.
        return refused.count(name.toStdString()) == 0;
    }
    void deactivatePlaylist(int id) override { calls.push_back("playlist- " + std::to_string(id)); }
    bool enableDJ(const std::string& login, bool archive) override {
        calls.push_back("dj+ " + login + " archive=" + std::to_string(archive));
        return refused.count(login) == 0;
    }
    void disableDJ(const std::string& login) override { calls.push_back("dj- " + login); }
    void addRelayEvent(const std::string& url, int priority) override {
        calls.push_back("relay+ " + url + " " + std::to_string(priority));
    }
    void removeRelayEvent(const std::string& url, int priority) override {
        calls.push_back("relay- " + url + " " + std::to_string(priority));
    }
    // Swapping empties the record, so each take returns only what happened since the one before.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

    std::vector<std::string> calls;
    // Holds playlist names and DJ logins alike; one entry refuses both if they are spelled the
    // same.
    std::set<std::string> refused;
};

class calendarTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        // Leaves each test with only logging configured until it loads options of its own.
        options("");
    }
    void TearDown() override { g_config.reset(); }

    void options(const std::string& lines) {
        const std::string p = m_dir.file("options.conf");
        FILE* f = fopen(p.c_str(), "w");
        fputs(("log=0\n" + lines).c_str(), f);
        fclose(f);
        // Resetting before the load keeps values from an earlier options call from lingering.
        g_config.reset();
        ASSERT_TRUE(g_config.load(p));
    }
    // One pass at time t.
    std::vector<std::string> passAt(time_t t) {
        // The clock must move first, since the calendar reads m_now through its callback during
        // the pass.
        m_now = t;
        m_calendar.timeSlice();
        return m_targets.take();
    }

    testFiles::tempDir m_dir;
    time_t m_now = kMonday;
    recordingTargets m_targets;
    // Declared last because it uses the targets and the clock: members are built in this order and
    // destroyed in reverse.
    calendarManager m_calendar{&m_targets, [this] { return m_now; }};
};

} // namespace caltest
