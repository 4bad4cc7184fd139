#pragma once
// The admin API's operations called as the dispatcher calls them, on the
// real playlist, calendar and DJ managers of a temporary folder: a request
// entry per call, whose reply is read back from its response text.

#include <algorithm>
#include <climits>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apiDirect.h"
#include "app/apiOperations.h"
#include "app/scheduleTargets.h"
#include "common/logCapture.h"
#include "config/config.h"
#include "programming/calendarManager.h"
#include "programming/djManager.h"
#include "programming/playlistManager.h"
#include "programming/playlistTestSupport.h"

namespace apiOps {

// The clock of the DJ bans and of the calendar: a fixed time, set per test.
inline std::time_t g_now = 0;
inline std::time_t testClock() { return g_now; }

// xmlHeader + the opening line + content + the closing line.
inline std::string framed(const std::string& seq, const std::string& content) {
    return apiDirect::opening(seq) + content + "</response>\n";
}

inline std::string errorElement(const std::string& text) { return "<error>" + text + "</error>\n"; }

class apiOpsTest : public pltest::tempDir {
protected:
    void SetUp() override {
        pltest::tempDir::SetUp();
        options("shuffle=0\nnextlookahead=0\n");
        // 2026-06-15 12:00:00 local time.
        struct tm t {};
        t.tm_year = 126;
        t.tm_mon = 5;
        t.tm_mday = 15;
        t.tm_hour = 12;
        t.tm_isdst = -1;
        g_now = std::mktime(&t);
        for (const char* f : {"a", "b", "c"}) write(std::string("music/") + f + ".mp3", "x");
        m_playlists = mkdir("playlists");
        m_archive = mkdir("archive");
        m_master = write("lists/master.lst", music("a") + "\n" + music("b") + "\n");

        m_dj.reset(new djManager);
        m_dj->setClock(&testClock);
        m_calendar.reset(new calendarManager(&m_targets, [] { return g_now; }));
        m_playlistManager.reset(new playlistManager);
        g_djManager = m_dj.get();
        g_calendarManager = m_calendar.get();
        g_playlistManager = m_playlistManager.get();
        m_playlistManager->init(uniString::utf8(m_master), uniString::utf8(m_playlists),
                                uniString::utf8(m_archive));
    }
    void TearDown() override {
        g_playlistManager = nullptr;
        g_calendarManager = nullptr;
        g_djManager = nullptr;
        m_playlistManager.reset();
        m_calendar.reset();
        m_dj.reset();
        g_restartNeeded = false;
        pltest::tempDir::TearDown();
    }

    // The body of the handler's reply to the form, which must be a 200 reply
    // of type text/xml of exactly that body.
    static std::string call(apiHandler handler, const apiForm& form) {
        const apiDirect::answer a = apiDirect::call(handler, form);
        EXPECT_EQ(a.head, "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" + std::to_string(a.body.size()) +
                              "\r\n");
        return a.body;
    }

    std::string music(const std::string& f) const { return m_dir + "/music/" + f + ".mp3"; }
    // The files of a folder, by name.
    static std::vector<std::string> filesIn(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_playlists, m_archive, m_master;
    scheduleTargets m_targets;
    std::unique_ptr<djManager> m_dj;
    std::unique_ptr<calendarManager> m_calendar;
    std::unique_ptr<playlistManager> m_playlistManager;
};

} // namespace apiOps
