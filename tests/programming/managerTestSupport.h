#pragma once
// A playlist manager over a temporary folder with music files, a master list,
// the playlists and archive folders, and a calendar that records what it is told.

#include "playlistTestSupport.h"

#include "programming/calendarDeactivation.h"
#include "programming/playlistManager.h"
#include "support/sync.h"

#include <mutex>

namespace pltest {

// Records the ids; asks the manager for its status from inside the call, which
// would never return if the manager still held its lock.
class calendarRecorder : public calendarDeactivation {
public:
    explicit calendarRecorder(playlistManager& m) : m_manager(m) {}
    void deactivateByID(int id) override {
        uniString::utf8 a, b, c, d;
        m_manager.getStatus(a, b, c, d);
        std::lock_guard<std::mutex> guard(m_lock);
        m_ids.push_back(id);
    }
    std::vector<int> ids() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_ids;
    }

private:
    playlistManager& m_manager;
    std::mutex m_lock;
    std::vector<int> m_ids;
};

class managerTest : public tempDir {
protected:
    void SetUp() override {
        tempDir::SetUp();
        options("shuffle=0\nnextlookahead=0\n");
        for (const char* f : {"a", "b", "c", "d", "e", "f", "g", "h"}) write(std::string("music/") + f + ".mp3", "x");
        m_playlists = mkdir("playlists");
        m_archive = mkdir("archive");
        m_manager.setCalendar(&m_calendar);
    }
    void TearDown() override {
        m_manager.setCalendar(nullptr);
        tempDir::TearDown();
    }

    std::string music(const std::string& f) const { return m_dir + "/music/" + f + ".mp3"; }
    // A list file of the named music files, one a line.
    std::string list(const std::string& name, const std::vector<std::string>& files) {
        std::string text;
        for (const auto& f : files) text += (f[0] == '#' ? f : music(f)) + "\n";
        return write(name, text);
    }
    void initMaster(const std::vector<std::string>& files) {
        m_master = list("master.lst", files);
        m_manager.init(uniString::utf8(m_master), uniString::utf8(m_playlists), uniString::utf8(m_archive));
    }
    // Path of the next entry ("" when none).
    std::string next() { return m_manager.getNextEntry().m_entry.path().toStdString(); }
    std::vector<std::string> next(int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.push_back(next());
        return out;
    }
    std::vector<std::string> musics(const std::vector<std::string>& names) const {
        std::vector<std::string> out;
        for (const auto& n : names) out.push_back(n.empty() ? n : music(n));
        return out;
    }
    void activate(int id, const std::string& name, const std::vector<std::string>& files, int priority,
                  bool loop = false, int duration = 0) {
        const std::string p = list(name + ".lst", files);
        m_manager.registerPlaylist(uniString::utf8(name), uniString::utf8(p), false);
        ASSERT_TRUE(m_manager.activatePlaylist(id, uniString::utf8(name), loop, priority, false, duration,
                                               time(nullptr)));
    }
    std::map<std::string, std::string> registry() { return m_manager.getRegisteredPlaylists(); }
    static std::vector<std::string> dirEntries(const std::string& dir) {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    testLog::capture m_log;
    playlistManager m_manager;
    calendarRecorder m_calendar{m_manager};
    std::string m_playlists, m_archive, m_master;
};

} // namespace pltest
