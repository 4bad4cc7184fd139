#pragma once
// The one configuration object g_config: every option with its built-in
// default, read through an accessor named after it (g_config.xfade(),
// g_config.bitrate(instance)); the file reader, the endpoint, DJ and playlist
// records, run-time changes by name and the rewrite of the file.
//
// Accessors may be called from any thread at any time: values are kept under
// a small lock of their own (never m_lock), so a change made by the admin API
// on the main thread is seen whole. Instance numbers count from 1.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/configProviders.h"
#include "config/configRecords.h"
#include "config/optionLimits.h"
#include "config/optionTable.h"

namespace WEX_namespace {
class event;
class mutex;
}

// Change callbacks: each posts its main-thread message codes to g_msgQueue
// (nothing when no queue exists yet).
void noChangeNotify();
void onCaptureChange();           // 2
void onAdminPortChange();         // 3
void onDJPortChange();            // 4
void onVUImageChange();           // 5
void onDJReplayGainChange();      // 6
void onCaptureReplayGainChange(); // 7
void onFlashPolicyPortChange();   // 8
void onFlashPolicyFileChange();   // 8, then 3
void onBackupFileChange();        // 9
void onIntroFileChange();         // 10

// toLowerCopy(a) == toLowerCopy(b)
bool equalsNoCase(const std::string& a, const std::string& b);

// The highest instance number the file reader takes: storing at N grows
// every value list of the option to N + 1 slots. So at most this many
// endpoints, DJ accounts and named playlists survive a rewrite.
inline constexpr std::size_t kMaxInstances = 1024;

// True when a change needs a restart to take effect; every admin reply says so.
extern std::atomic<bool> g_restartNeeded;

class config;

// Registry record of one option. The operations are members of config and
// are reached only through the maps.
struct optionEntry {
    void (config::*setText)(std::size_t instance, const std::string& text) = nullptr;
    std::string (config::*getText)(std::size_t instance) const = nullptr;
    std::size_t (config::*instanceCount)() const = nullptr;
    bool (config::*isMultiInstance)() const = nullptr;
    std::string (config::*defaultText)() const = nullptr;
    void (config::*clear)() = nullptr;
    // Instances stored since the last clear, ascending; empty for a single option.
    std::vector<std::size_t> (config::*presentInstances)() const = nullptr;
    void (*changeNotify)() = nullptr;
    bool requiresRestart = true;
    int group = 2;
    bool secret = false;   // passwords and keys: an admin view masks them
    bool pathValue = false; // backslashes in file values become slashes
    bool flag = false;      // a switch: non-zero is on (bool options and VT_OPT_FLAG ints)
    optionKind valueKind = optionKind::text;
    // The text the option's own parsing and printing make of a text: what
    // it reads back as once stored ("007" gives "7", a flag's "2" gives "1").
    std::string (*textAsRead)(const std::string& text) = nullptr;
};

#define VT_CFG_ACCESSOR_SINGLE(ident, type) type ident() const;
#define VT_CFG_ACCESSOR_HIDDEN(ident, type)
#define VT_CFG_ACCESSOR_MULTI(ident, type) type ident(std::size_t instance) const;
#define VT_CFG_ACCESSOR_ENDPOINT(ident, type) type ident(std::size_t instance) const;
#define VT_CFG_ACCESSOR(kind, ident, key, type, def, group, restart, notify, flags) \
    VT_CFG_ACCESSOR_##kind(ident, type) static const type& default_##ident();

#define VT_CFG_ASSIGN_SINGLE(ident, type)
#define VT_CFG_ASSIGN_HIDDEN(ident, type)
#define VT_CFG_ASSIGN_MULTI(ident, type)
#define VT_CFG_ASSIGN_ENDPOINT(ident, type) void assign_##ident(std::size_t instance, const type& value);
#define VT_CFG_ASSIGN(kind, ident, key, type, def, group, restart, notify, flags) VT_CFG_ASSIGN_##kind(ident, type)

#define VT_CFG_STORAGE_SINGLE(ident, type) std::vector<type> m_##ident;
#define VT_CFG_STORAGE_HIDDEN(ident, type) std::vector<type> m_##ident;
#define VT_CFG_STORAGE_MULTI(ident, type) \
    std::vector<type> m_##ident;          \
    std::map<std::size_t, bool> m_##ident##Present;
#define VT_CFG_STORAGE_ENDPOINT(ident, type) VT_CFG_STORAGE_MULTI(ident, type)
#define VT_CFG_STORAGE(kind, ident, key, type, def, group, restart, notify, flags) VT_CFG_STORAGE_##kind(ident, type)

#define VT_CFG_OPS(kind, ident, key, type, def, group, restart, notify, flags) \
    void ident##_setText(std::size_t instance, const std::string& text);      \
    std::string ident##_getText(std::size_t instance) const;                  \
    std::size_t ident##_instanceCount() const;                                \
    bool ident##_isMultiInstance() const;                                     \
    std::string ident##_defaultText() const;                                  \
    void ident##_clear();                                                     \
    std::vector<std::size_t> ident##_presentInstances() const;

class config {
public:
    config();
    ~config();
    config(const config&) = delete;
    config& operator=(const config&) = delete;

    // Accessors and built-in defaults, one pair per option of optionTable.h.
    // The value at the instance (slot 0 of a single option) or the default.
    VT_OWN_OPTIONS(VT_CFG_ACCESSOR)
    VT_SERVER_OPTIONS(VT_CFG_ACCESSOR)

    // True when endpoint N exists (its password was stored).
    bool passwordInstanceExists(std::size_t instance) const;
    // The main file as named to the last top-level load; "" before any.
    std::string mainConfigFile() const;
    // The admin API's capture switch: stores capture=1 / 0 with no notification.
    void setCaptureOption();
    void clearCaptureOption();

    // --- Reading files (main thread, before the readers start) ---
    // Top-level load of the main file, its includes and an inherited server
    // file; true when the main file was read. Problems are queued as texts.
    bool load(const std::string& path);
    // Loads the first word; returns the words after it.
    std::vector<std::string> loadFromCommandLine(const std::vector<std::string>& words);
    // Offers "./*.conf" and loads the file chosen on standard input (or in,
    // or inputFd). The wait for input also ends once quit is set (a manual-
    // reset event; standard input's wait ends with g_quitEvent).
    bool chooseConfigFile();
    bool chooseConfigFile(std::istream& in);
    bool chooseConfigFile(int inputFd, WEX_namespace::event& quit);
    // Clears every value of the own options, the queued texts and the pending values.
    void reset();
    // True when loadFile would read the path (a regular file within the size
    // limit that opens). The second form says why not, and whether the path
    // names nothing at all.
    static bool fileReadable(const std::string& path);
    static bool fileReadable(const std::string& path, std::string& why, bool& missing);
    std::string getLogFileName();
    bool getScreenLogEnabled();
    // Warnings queued while loading, for the log once the logger runs.
    std::vector<std::string> deferredMessages();

    // --- Standard options by name (admin API, main thread) ---
    // Per name: the pending text when there is one, else the value at instance 0.
    // Throws "Unknown option <name>" or "The option <name> is not a standard option".
    std::vector<std::pair<std::string, std::string>> getOptions(const std::vector<std::string>& names);
    // One element per name, built by element(name, text), concatenated.
    std::string getOptionsXML(const std::vector<std::string>& names,
                              const std::function<std::string(const std::string&, const std::string&)>& element);
    // Applies a batch in order; restart-requiring options become pending values
    // and set g_restartNeeded, others are stored and their distinct callbacks run
    // once at the end. Throws as getOptions on a bad name, and on a value holding
    // CR, LF or NUL; every pair is checked first, so a refused batch changes nothing.
    void setOptions(const std::vector<std::pair<std::string, std::string>>& pairs);
    template <typename It>
    void setOptions(It first, It last) {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (; first != last; ++first)
            pairs.emplace_back(std::string(first->first.begin(), first->first.end()),
                               std::string(first->second.begin(), first->second.end()));
        setOptions(pairs);
    }
    std::map<std::string, std::string> pendingValues();
    // True for passwords, cipher keys and hlxauth (own or inherited-server key).
    bool isSecretOption(const std::string& name) const;

    // --- Records ---
    void getEndpoints(std::list<endpointConfig>& out);
    void getEndpoints(std::vector<endpointConfig>& out);
    // Replaces the endpoint with the record's stored name, or adds it after the
    // last one; sets g_restartNeeded. Throws when a text holds CR, LF or NUL.
    // A password or hlxauth equal to unchangedSecret (when given) keeps the
    // replaced endpoint's value; a new endpoint stores the text as it is.
    void setEndpoint(const endpointConfig& record, const char* unchangedSecret = nullptr);
    // Removes the endpoint reported under the name, moving later ones down.
    bool deleteEndpoint(const std::string& name, endpointConfig& removed);
    std::map<std::string, djInfo> getDJs();
    std::map<std::string, std::string> getPlaylists();

    // --- Rewrite ---
    // Where the rewrite takes the live DJ accounts and named playlists from;
    // null (the default) writes the configured ones. Not owned.
    void setRewriteSources(djListProvider* djs, playlistRegistryProvider* playlists);
    // Writes the configuration back into the main file through a work file
    // beside it (owner-only: it holds passwords); on failure the original
    // stays and the error, naming the file and the cause, is logged and put
    // in *why. True when the file was replaced.
    bool rewriteConfigFile(std::string* why = nullptr);
    // Remembers what a rewrite would write now, as the file's state; a
    // successful rewrite does the same. hasUnsavedChanges: whether a rewrite
    // would now write anything else (a value that cannot be written counts).
    void noteSavedState();
    bool hasUnsavedChanges();
    // What a rewrite would now change against the noted state, counted as
    // the operator made the changes: options, endpoints (by name), DJ
    // accounts (by login) and named playlists (by name). known is false when
    // no state was noted (every count is then 0).
    struct unsavedCounts {
        bool known = false;
        std::size_t options = 0, endpoints = 0, djAccounts = 0, playlists = 0;
        std::size_t total() const { return options + endpoints + djAccounts + playlists; }
    };
    unsavedCounts unsavedChanges();

    // --- Registry (filled by the constructor, never changed) ---
    const std::map<std::string, optionEntry>& optionMap() const { return m_optionMap; }
    const std::map<std::string, optionEntry>& serverOptionMap() const { return m_serverOptionMap; }

private:
    // The chooser over any source of words: next gives the next word and
    // false at the end; *quit says whether the end was a quit request.
    bool chooseFrom(const std::function<bool(std::string&)>& next, const bool* quit);

    VT_OWN_OPTIONS(VT_CFG_OPS)
    VT_SERVER_OPTIONS(VT_CFG_OPS)
    // Typed setters of the endpoint options; the caller holds m_lock.
    VT_OWN_OPTIONS(VT_CFG_ASSIGN)

    template <typename T>
    T fetchOption(const std::vector<T>& values, std::size_t instance, const T& def) const;
    template <typename T>
    void setIndexedValue(std::vector<T>& values, std::map<std::size_t, bool>* present, std::size_t instance,
                         const T& value, const T& def);
    template <typename T>
    std::size_t countValues(const std::vector<T>& values) const;
    template <typename T>
    void clearValues(std::vector<T>& values, std::map<std::size_t, bool>* present);
    std::vector<std::size_t> presentOf(const std::map<std::size_t, bool>& present) const;

    void registerOptions();
    bool loadFile(const std::string& path, bool prompt);
    bool loadServerConfig(const std::string& path, bool prompt);
    void makeInheritedEndpoints();
    void settleLogSwitch(bool mainFileRead);
    void warnDefaultSecrets();
    void warnIncompleteEndpoints();
    void fillEndpointNames();
    // Keeps a serverport=65535 statement until the endpoint's protocol is known.
    void noteServerPort(const std::string& statement, long long instance, const std::string& value,
                        const std::string& line, const std::string& file);
    void warnSkippedRecords();
    // Logs, for a rewrite of the main file, the statements of the files read
    // that the new file does not hold.
    void reportDroppedStatements(const std::string& path);
    void refuseTopPortsOfV1();
    const optionEntry& standardOption(const std::string& name) const;
    bool getEndpoint(endpointConfig& out, std::size_t instance) const;
    void assignEndpoint(const endpointConfig& record, std::size_t instance);
    void dropEndpointInstance(std::size_t instance);
    std::map<std::string, djInfo> configuredDJs() const;
    std::map<std::string, std::string> configuredPlaylists() const;
    // report: log the DJ accounts and playlists that the file cannot hold.
    void writeConfig(std::FILE* file, const std::string& path, bool report = true);
    // What writeConfig writes, as text; the caller holds m_lock. report: the
    // entries left out are logged (for a real rewrite).
    std::string rewriteText(bool report = false);

    std::unique_ptr<WEX_namespace::mutex> m_lock; // guards the members below, not the values
    // Guards the option values and instance maps below; a leaf lock, taken
    // for single reads and writes, also while m_lock is held.
    mutable std::shared_mutex m_valueLock;
    std::map<std::string, optionEntry> m_optionMap;
    std::map<std::string, optionEntry> m_serverOptionMap;
    std::vector<std::string> m_deferredMessages;
    std::map<std::string, std::string> m_pendingValues;
    std::string m_savedText;  // rewriteText() when noted or last written
    std::vector<std::string> m_configFiles;
    std::vector<std::string> m_readingFiles; // include chain of the load in progress
    std::vector<topPortStatement> m_topPorts; // serverport=65535 statements of the load in progress
    // A statement of the files read that the configuration does not hold, so
    // that the rewrite of a hand-written file can say what it leaves out.
    struct droppedStatement {
        std::string file;
        unsigned line = 0; // 0 when not known
        std::string text;  // as the log may show it (secrets masked)
        std::string why;
    };
    std::vector<droppedStatement> m_dropped;
    std::size_t m_commentLines = 0; // comment lines of the files read
    // Where the login and playlist statements came from (key, instance).
    std::map<std::pair<std::string, std::size_t>, droppedStatement> m_listLines;
    djListProvider* m_djProvider = nullptr;
    playlistRegistryProvider* m_playlistProvider = nullptr;

    VT_OWN_OPTIONS(VT_CFG_STORAGE)
    VT_SERVER_OPTIONS(VT_CFG_STORAGE)
};

extern config g_config;

// "2.0.0.48"
std::string getVersionString();
// "vt_coder"
const std::string& getProgramName();
// Empty; logged at start-up.
std::string getBuildNote();
