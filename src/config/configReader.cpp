// Reading the configuration file, its includes and an inherited server
// configuration; the log switch and the warnings about built-in secrets.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "config/config.h"
#include "config/configLog.h"
#include "config/configStorage.h"
#include "config/optionLimits.h"
#include "support/daemonMode.h"
#include "support/fieldText.h"
#include "support/fileUtils.h"
#include "support/stringUtils.h"
#include "support/sync.h"

namespace {

const long long kMaxInstance = static_cast<long long>(kMaxInstances);
// Files open at once through include, the main file counted.
const std::size_t kMaxIncludeDepth = 16;

const char kBOM[] = "\xEF\xBB\xBF";

// Files and lines past these sizes are refused: a configuration is a few
// kilobytes, and a device or a runaway file must not stall the start.
const std::uint64_t kMaxFileBytes = 16u << 20;
const std::size_t kMaxLineBytes = kMaxStoredLineBytes;

// One line of a file with its end-of-line bytes removed, up to a NUL as the C
// library reads text. False at end of file; tooLong for a line over the limit.
bool readLine(std::FILE* file, std::string& text, bool& tooLong) {
    if (!readLimitedLine(file, kMaxLineBytes, text, tooLong))
        return false;
    text.resize(std::strlen(text.c_str()));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return true;
}

// Nothing at the path, as opposed to something there that cannot be read.
bool nothingThere(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// The file, or null with the warning queued; missingEnd follows the
// could-not-find text.
filePtr openConfigFile(const std::string& path, const char* missingEnd, std::vector<std::string>& messages) {
    openedFile opened = openRegularFile(uniString::utf8(path), kMaxFileBytes);
    if (!opened.file) {
        if (nothingThere(opened.error))
            messages.push_back(kConfigTag.line("Could not find `" + path + "'" + missingEnd));
        else
            messages.push_back(kConfigTag.line("Could not read `" + path + "': " + opened.why));
    }
    return std::move(opened.file);
}

std::string tooLongText(unsigned line, const std::string& path) {
    return kConfigTag.line("Line " + std::to_string(line) + " of `" + path + "' is longer than " +
                           std::to_string(kMaxLineBytes) + " bytes and was skipped");
}

std::string skipBlanks(const std::string& text) {
    std::size_t p = text.find_first_not_of(" \t");
    return p == std::string::npos ? std::string() : text.substr(p);
}

bool isComment(const std::string& text) {
    return text.empty() || text[0] == ';' || text[0] == '[' || text[0] == '#';
}

// atoi's reading of a leading decimal number, without its overflow: the value
// is clamped far above any accepted instance.
long long leadingNumber(const std::string& text) {
    std::size_t p = 0;
    while (p < text.size() && isSpace(text[p]))
        ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-'))
        negative = text[p++] == '-';
    long long value = 0;
    for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p)
        value = std::min<long long>(value * 10 + (text[p] - '0'), LLONG_MAX / 100);
    return negative ? -value : value;
}

// The statement's name split into option name and instance number.
struct statementName {
    bool valid = false;   // false: the name begins with "_" or is nothing but "_"
    std::string name;     // text before the first "_"
    long long instance = 1;
};

statementName splitName(const std::string& raw) {
    statementName out;
    if (raw.find('_') == std::string::npos) {
        out.valid = true;
        out.name = raw;
        return out;
    }
    std::vector<std::string> pieces = splitNonEmpty(raw, '_');
    if (raw[0] == '_' || pieces.empty())
        return out;
    out.valid = true;
    out.name = pieces[0];
    // A name ending in "_" has no instance piece; it reads as 0 and is refused.
    out.instance = pieces.size() > 1 ? leadingNumber(trimCopy(pieces[1])) : 0;
    return out;
}

// The name under which a file is recognised in the include chain.
std::string fileIdentity(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Parts of a name that may name a secret, misspelt ones too.
const char* const kSecretParts[] = {"pas", "pw", "key", "auth", "cipher", "secret"};

// A statement as the log may show it: a secret's value masked, and the
// value of a name no option has when the name looks like one of a secret
// (a misspelt password is still a password).
std::string shownStatement(const std::string& raw, const std::string& value, bool secret) {
    std::string lower = toLowerCopy(raw);
    for (const char* part : kSecretParts)
        secret = secret || lower.find(part) != std::string::npos;
    return loggableText(raw + "=" + (secret ? std::string("****") : value));
}

// A line that is no statement, masked whole when it may hold a secret.
std::string shownLine(const std::string& text) {
    const std::string lower = toLowerCopy(text);
    for (const char* part : kSecretParts)
        if (lower.find(part) != std::string::npos) return "(a line that may hold a password or key)";
    return loggableText(text);
}

struct serverStreamInfo {
    serverStreamInfo(unsigned streamid_, unsigned port_, const std::string& password_, serverProtocol outprotocol_,
                     const std::string& streampassword_, const std::string& srcip_)
        : streamid(streamid_), port(port_), password(password_), outprotocol(outprotocol_),
          streampassword(streampassword_), srcip(srcip_) {}
    unsigned streamid;
    unsigned port;
    std::string password;
    serverProtocol outprotocol;
    std::string streampassword;
    std::string srcip;
};

} // namespace

bool config::load(const std::string& path) {
    stackLock guard(*m_lock);
    m_configFiles.clear();
    m_configFiles.push_back(path);
    m_readingFiles.clear();
    // Each load inherits afresh: streams of an earlier load must not become
    // endpoints again once the server file dropped them.
    for (auto& e : m_serverOptionMap)
        (this->*e.second.clear)();
    m_topPorts.clear();
    m_dropped.clear();
    m_listLines.clear();
    m_commentLines = 0;
    // A daemon has nobody at the console to ask.
    bool result = loadFile(path, !g_daemonMode);
    refuseTopPortsOfV1();
    const std::string inherit = fromStartDirectory(inheritconfig());
    if (!inherit.empty() && loadServerConfig(inherit, true))
        makeInheritedEndpoints();
    settleLogSwitch(result);
    warnDefaultSecrets();
    warnIncompleteEndpoints();
    warnSkippedRecords();
    return result;
}

bool config::loadFile(const std::string& path, bool prompt) {
    const filePtr opened = openConfigFile(path, prompt ? " - will now prompt for a config file to load" : "",
                                          m_deferredMessages);
    if (!opened) {
        fillEndpointNames();
        return false;
    }
    std::FILE* file = opened.get();
    m_readingFiles.push_back(fileIdentity(path));
    std::string text;
    unsigned line = 0;
    bool tooLong = false;
    while (readLine(file, text, tooLong)) {
        ++line;
        // Each refusal is a warning now and a line the rewrite will not keep.
        const auto refuse = [&](const std::string& warning, const std::string& shown, const std::string& why) {
            m_deferredMessages.push_back(warning);
            m_dropped.push_back({path, line, shown, why});
        };
        if (tooLong) {
            refuse(tooLongText(line, path), "", "longer than " + std::to_string(kMaxLineBytes) + " bytes");
            continue;
        }
        const std::string at = std::to_string(line);
        text = skipBlanks(text);
        if (isComment(text)) {
            ++m_commentLines;
            continue;
        }
        std::size_t sep = text.find_first_of("=\r");
        if (sep == std::string::npos) {
            refuse(kConfigTag.line("Invalid statement on line " + at), shownLine(text), "no option=value statement");
            continue;
        }
        std::string raw = text.substr(0, sep);
        if (raw.size() > 2 && raw.compare(0, 3, kBOM) == 0)
            raw.erase(0, 3);
        const std::string rawValue = trimCopy(text.substr(sep + 1));
        statementName sn = splitName(raw);
        if (!sn.valid) {
            refuse(kConfigTag.line("Invalid item on line " + at), shownStatement(raw, rawValue, false),
                   "not an option");
            continue;
        }
        if (sn.instance <= 0) {
            refuse(kConfigTag.line("Deprecated statement found on line " + at + " -> " + raw + " (use " + sn.name +
                                   "_1 and higher."),
                   shownStatement(raw, rawValue, false), "instance numbers start at 1");
            continue;
        }
        if (sn.instance > kMaxInstance) {
            refuse(kConfigTag.line("Instance number out of range on line " + at + " -> " + raw + " (use " + sn.name +
                                   "_1 to " + sn.name + "_1024)"),
                   shownStatement(raw, rawValue, false), "instance numbers go up to 1024");
            continue;
        }
        const std::string key = toLowerCopy(trimCopy(sn.name));
        auto entry = m_optionMap.find(key);
        if (entry == m_optionMap.end()) {
            refuse(kConfigTag.line("Invalid item on line " + at), shownStatement(raw, rawValue, false),
                   "not an option");
            continue;
        }
        uniString::utf8 value(rawValue);
        if (entry->second.pathValue)
            toForwardSlashes(value);
        const std::string valueText(value.begin(), value.end());
        const std::string shown = shownStatement(raw, valueText, entry->second.secret);
        if (key == "include") {
            const std::string includePath = fromStartDirectory(valueText);
            // Read in place, so that its statements count where this line stands.
            if (std::find(m_readingFiles.begin(), m_readingFiles.end(), fileIdentity(includePath)) !=
                m_readingFiles.end())
                refuse(kConfigTag.line("Include of `" + valueText + "' on line " + at +
                                       " refused: the file is already being read"),
                       shown, "the file is already being read");
            else if (m_readingFiles.size() >= kMaxIncludeDepth)
                refuse(kConfigTag.line("Include of `" + valueText + "' on line " + at +
                                       " refused: includes nest deeper than 16 files"),
                       shown, "includes nest deeper than 16 files");
            else if (!loadFile(includePath, false))
                m_dropped.push_back({path, line, shown, "the file could not be read"});
            continue;
        }
        // Names, titles, logins and URLs must read as the API and the rewrite
        // show and write them. Paths and secrets are bytes the system compares.
        const optionEntry& option = entry->second;
        std::string limited = valueText;
        if (option.flag && !valueText.empty()) {
            // A flag is a number; a word reads as 0 as it always did, said once
            // here since "yes" and "true" read as off too.
            if (!readFlagText(valueText, limited))
                m_deferredMessages.push_back(kConfigTag.line(
                    "Flag value on line " + at + " -> " + raw + "=" + valueText + " is not a number and reads as " +
                    limited + (limited == "0" ? " (off)" : " (on)") + "; write 0 for off or 1 for on"));
            (this->*option.setText)(static_cast<std::size_t>(sn.instance), limited);
            continue;
        }
        // A number that is none would read as 0 (djport=abc closes the DJ ports).
        std::string fault = fileNumberFault(key, option.valueKind, valueText);
        if (fault.empty() && option.valueKind == optionKind::text && !option.pathValue && !option.secret)
            fault = fieldTextFault(valueText, kMaxStoredLineBytes);
        if (!fault.empty()) {
            refuse(kConfigTag.line("Value refused on line " + at + " -> " + raw + ": the value " + fault), shown,
                   "the value " + fault);
            continue;
        }
        if (!limitOptionValue(key, raw, sn.instance, limited, at, m_deferredMessages)) {
            m_dropped.push_back({path, line, shown, "the value is out of range"});
            continue;
        }
        if (key == "serverport")
            noteServerPort(raw, sn.instance, limited, at, path);
        if (key == "djlogin" || key == "playlistfilename" || key == "playlistfilepath")
            m_listLines[{key, static_cast<std::size_t>(sn.instance)}] = {path, line, shown, ""};
        (this->*entry->second.setText)(static_cast<std::size_t>(sn.instance), limited);
    }
    m_readingFiles.pop_back();
    fillEndpointNames();
    return true;
}

void config::noteServerPort(const std::string& statement, long long instance, const std::string& value,
                            const std::string& line, const std::string& file) {
    short previous = serverport(static_cast<std::size_t>(instance));
    for (topPortStatement& t : m_topPorts)
        if (t.instance == instance && t.latest) {
            previous = t.previous;
            t.latest = false;
        }
    if (isTopPort(value))
        m_topPorts.push_back({statement, instance, value, line, previous, true, file});
}

void config::refuseTopPortsOfV1() {
    for (const topPortStatement& t : m_topPorts) {
        const std::size_t n = static_cast<std::size_t>(t.instance);
        if (portFitsProtocol(t, outprotocol(n), m_deferredMessages))
            continue;
        m_dropped.push_back({t.file, static_cast<unsigned>(std::strtoul(t.line.c_str(), nullptr, 10)),
                             shownStatement(t.statement, t.value, false),
                             "port 65535 is only for a version-2 endpoint"});
        if (t.latest)
            assign_serverport(n, t.previous);
    }
    m_topPorts.clear();
}

void config::fillEndpointNames() {
    const std::size_t count = countValues(m_outprotocol);
    for (std::size_t i = 1; i < count; ++i)
        if (endpointname(i).empty())
            endpointname_setText(i, "endpoint" + std::to_string(i));
}

bool config::loadServerConfig(const std::string& path, bool prompt) {
    const filePtr opened = openConfigFile(path, prompt ? " - loading will be aborted" : "", m_deferredMessages);
    if (!opened)
        return false;
    std::FILE* file = opened.get();
    std::string text;
    unsigned line = 0;
    bool tooLong = false;
    unsigned physicalLine = 0;
    while (readLine(file, text, tooLong)) {
        ++physicalLine;
        if (tooLong) {
            m_deferredMessages.push_back(tooLongText(physicalLine, path));
            continue;
        }
        text = skipBlanks(text);
        if (isComment(text)) {
            ++line;
            continue;
        }
        std::size_t sep = text.find_first_of("=\r");
        if (sep == std::string::npos)
            continue;
        ++line;
        std::string raw = text.substr(0, sep);
        if (raw.size() > 2 && raw.compare(0, 3, kBOM) == 0)
            raw.erase(0, 3);
        statementName sn = splitName(raw);
        if (!sn.valid)
            continue;
        auto entry = m_serverOptionMap.find(toLowerCopy(trimCopy(sn.name)));
        if (entry == m_serverOptionMap.end())
            continue;
        // Instance 0 is a stream of its own here; negative numbers are not.
        if (sn.instance < 0 || sn.instance > kMaxInstance) {
            m_deferredMessages.push_back(kConfigTag.line("Instance number out of range on line " +
                                                         std::to_string(line) + " of `" + path + "' -> " + raw +
                                                         " (use 0 to 1024)"));
            continue;
        }
        (this->*entry->second.setText)(static_cast<std::size_t>(sn.instance), trimCopy(text.substr(sep + 1)));
    }
    return true;
}

void config::makeInheritedEndpoints() {
    std::string source = trimCopy(toLowerCopy(srcip()));
    if (source == "any")
        source.clear();
    const std::string serverPassword = server_password();
    std::map<unsigned, serverStreamInfo> streams;
    for (std::size_t n : streamid_presentInstances()) {
        const unsigned id = streamid(n);
        // The stream id becomes the endpoint's instance number.
        if (id == 0 || id > kMaxInstance) {
            m_deferredMessages.push_back(kConfigTag.line("Stream id " + std::to_string(id) + " of streamid_" +
                                                         std::to_string(n) + " refused (use 1 to 1024)"));
            continue;
        }
        const std::string own = streampassword(n);
        streams.erase(id);
        streams.emplace(id, serverStreamInfo(id, static_cast<unsigned>(portbase()), serverPassword,
                                             yp2() ? serverProtocol_v21 : serverProtocol_v1,
                                             own.empty() ? serverPassword : own, source));
    }
    if (streams.empty())
        streams.emplace(1u, serverStreamInfo(1, static_cast<unsigned>(portbase()), serverPassword, serverProtocol_v1,
                                             "", source));
    for (const auto& s : streams) {
        const std::size_t k = s.first;
        assign_hlxstreamid(k, static_cast<int>(k));
        assign_password(k, s.second.password);
        assign_serverport(k, static_cast<short>(static_cast<unsigned short>(s.second.port)));
        assign_outprotocol(k, s.second.outprotocol);
        assign_hlxauth(k, s.second.streampassword);
        assign_serverip(k, s.second.srcip);
    }
    // Only a key the server file gives replaces djcipher; the built-in
    // default of hlxcipherkey must not override the main file's key.
    if (countValues(m_hlxcipherkey) > 0 && !hlxcipherkey().empty())
        djcipher_setText(0, hlxcipherkey());
}

void config::settleLogSwitch(bool mainFileRead) {
    if (countValues(m_log) == 0)
        log_setText(0, "1");
    if (!mainFileRead)
        return;
    if (countValues(m_logfile) == 0) {
        log_setText(0, "1");
        return;
    }
    const std::string file = logfile();
    if (file.empty() || equalsNoCase(file, "none") || equalsNoCase(file, "/dev/null"))
        log_setText(0, "0");
}

// An endpoint needs its own `password` and an `outprotocol` at its instance
// or above; one that has other settings but lacks either is skipped, and the
// station would stream nothing without saying why.
void config::warnIncompleteEndpoints() {
    std::set<std::size_t> configured;
#define VT_CFG_CONFIGURED_SINGLE(ident)
#define VT_CFG_CONFIGURED_HIDDEN(ident)
#define VT_CFG_CONFIGURED_MULTI(ident)
#define VT_CFG_CONFIGURED_ENDPOINT(ident)                                                  \
    for (std::size_t n : ident##_presentInstances())                                      \
        if (std::strcmp(#ident, "endpointname") != 0 || endpointname(n) != "endpoint" + std::to_string(n)) \
            configured.insert(n);
#define VT_CFG_CONFIGURED(kind, ident, key, type, def, group, restart, notify, flags) VT_CFG_CONFIGURED_##kind(ident)
    VT_OWN_OPTIONS(VT_CFG_CONFIGURED)
#undef VT_CFG_CONFIGURED
#undef VT_CFG_CONFIGURED_ENDPOINT
#undef VT_CFG_CONFIGURED_MULTI
#undef VT_CFG_CONFIGURED_HIDDEN
#undef VT_CFG_CONFIGURED_SINGLE
    const std::size_t count = countValues(m_outprotocol);
    for (std::size_t n : configured) {
        const bool noPassword = !passwordInstanceExists(n);
        const bool noProtocol = n >= count;
        if (!noPassword && !noProtocol)
            continue;
        const std::string missing = noPassword && noProtocol ? "`password' and `outprotocol'"
                                    : noPassword             ? "`password'"
                                                             : "`outprotocol'";
        const std::string name = endpointname(n).empty() ? "endpoint" + std::to_string(n) : endpointname(n);
        m_deferredMessages.push_back(kConfigTag.line("Endpoint " + std::to_string(n) + " (" + name +
                                                     ") is skipped: it has no " + missing));
    }
}

// Named playlists and DJ accounts that the records leave out: without a
// name, a path or a login, or replaced by a later one of the same name. Each
// is said now, and the rewrite says it leaves them out.
void config::warnSkippedRecords() {
    const auto skip = [this](const std::string& key, std::size_t n, const std::string& warning,
                             const std::string& why) {
        m_deferredMessages.push_back(kConfigTag.line(warning));
        const auto at = m_listLines.find({key, n});
        droppedStatement d = at != m_listLines.end() ? at->second : droppedStatement{mainConfigFile(), 0, "", ""};
        if (d.text.empty()) d.text = key + "_" + std::to_string(n) + "=";
        d.why = why;
        m_dropped.push_back(d);
    };
    std::map<std::string, std::size_t> seen;
    const std::size_t playlists = std::max(countValues(m_playlistfilename), countValues(m_playlistfilepath));
    for (std::size_t n = 1; n < playlists; ++n) {
        const bool named = !playlistfilename(n).empty(), pathed = !playlistfilepath(n).empty();
        const std::string id = "Named playlist " + std::to_string(n);
        if (named && pathed) {
            const auto earlier = seen.find(playlistfilename(n));
            if (earlier != seen.end())
                skip("playlistfilename", earlier->second,
                     "Named playlist " + std::to_string(earlier->second) + " (" + playlistfilename(n) +
                         ") is replaced by playlist " + std::to_string(n) + " of the same name",
                     "a later playlist has the same name");
            seen[playlistfilename(n)] = n;
        } else if (named) {
            skip("playlistfilename", n, id + " (" + playlistfilename(n) + ") is skipped: it has no playlistfilepath",
                 "the playlist has no playlistfilepath");
        } else if (pathed) {
            // A name of blanks was read as none: that line is the one to name.
            const bool blankName = m_listLines.count({"playlistfilename", n}) != 0;
            skip(blankName ? "playlistfilename" : "playlistfilepath", n,
                 id + " is skipped: it has no playlistfilename",
                 blankName ? "the playlist name is empty" : "the playlist has no playlistfilename");
        }
    }
    seen.clear();
    for (std::size_t n : djlogin_presentInstances()) {
        if (djlogin(n).empty()) {
            skip("djlogin", n, "DJ account " + std::to_string(n) + " is skipped: its djlogin is empty",
                 "the DJ account has no login");
            continue;
        }
        const auto earlier = seen.find(djlogin(n));
        if (earlier != seen.end())
            skip("djlogin", earlier->second,
                 "DJ account " + std::to_string(earlier->second) + " (" + djlogin(n) + ") is replaced by account " +
                     std::to_string(n) + " of the same login",
                 "a later DJ account has the same login");
        seen[djlogin(n)] = n;
    }
}

void config::warnDefaultSecrets() {
    auto warn = [this](const char* name) {
        m_deferredMessages.push_back(
            kConfigTag.line(std::string("The option `") + name +
                            "' still has its built-in default value; set a value of your own"));
    };
    if (adminport() != 0 && adminpassword() == default_adminpassword())
        warn("adminpassword");

    // The endpoint password is sent only by the version-1 protocol.
    bool endpointDefault = false;
    const std::size_t endpoints = countValues(m_outprotocol);
    for (std::size_t n = 1; n < endpoints; ++n) {
        const serverProtocol p = outprotocol(n);
        if (passwordInstanceExists(n) && p != serverProtocol_v2 && p != serverProtocol_v21 &&
            password(n) == default_password())
            endpointDefault = true;
    }
    if (endpointDefault)
        warn("password");

    if (djport() != 0 || djport2() != 0) {
        bool djDefault = false;
        for (std::size_t n : djlogin_presentInstances())
            djDefault = djDefault || djpassword(n) == default_djpassword();
        if (djDefault)
            warn("djpassword");
    }

    // The cipher key of the version-2 DJ listener; when an inherited server
    // file gave it, name the option the user has to change.
    if (djport2() != 0 && djcipher() == default_djcipher())
        warn(countValues(m_hlxcipherkey) > 0 && hlxcipherkey() == djcipher() ? "hlxcipherkey" : "djcipher");
}

std::vector<std::string> config::loadFromCommandLine(const std::vector<std::string>& words) {
    if (words.empty())
        return std::vector<std::string>();
    load(words.front());
    return std::vector<std::string>(words.begin() + 1, words.end());
}

void config::reset() {
    stackLock guard(*m_lock);
    for (auto& e : m_optionMap)
        (this->*e.second.clear)();
    m_deferredMessages.clear();
    m_pendingValues.clear();
}

bool config::fileReadable(const std::string& path) {
    std::string why;
    bool missing = false;
    return fileReadable(path, why, missing);
}

bool config::fileReadable(const std::string& path, std::string& why, bool& missing) {
    const openedFile opened = openRegularFile(uniString::utf8(path), kMaxFileBytes);
    why = opened.why;
    missing = !opened.file && nothingThere(opened.error);
    return opened.file != nullptr;
}

std::string config::getLogFileName() {
    stackLock guard(*m_lock);
    return log() ? logfile() : std::string();
}

bool config::getScreenLogEnabled() {
    stackLock guard(*m_lock);
    return screenlog() && log();
}

std::vector<std::string> config::deferredMessages() {
    stackLock guard(*m_lock);
    return m_deferredMessages;
}

std::string getVersionString() {
    static const std::string version = [] {
        const int numbers[] = {2, 0, 0, 48};
        std::string text;
        for (int n : numbers)
            text += (text.empty() ? "" : ".") + std::to_string(n);
        return text;
    }();
    return version;
}

const std::string& getProgramName() {
    static const std::string name("vt_coder");
    return name;
}

std::string getBuildNote() {
    return std::string();
}
