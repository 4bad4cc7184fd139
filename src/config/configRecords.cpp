// Endpoint, DJ and playlist records made from the per-instance options, and
// the endpoint changes of the admin API.

#include <mutex>
#include <stdexcept>

#include "config/config.h"
#include "config/configStorage.h"
#include "support/fieldText.h"
#include "support/sync.h"

// Turns numbered option instances into whole records, and writes endpoint records back into those
// options. Slot 0 holds no record, so the loops run from 1 to one less than what countValues
// gives. An endpoint exists when its password option is present, while m_outprotocol sets how far
// the endpoint loops go. The list, set, delete and map-returning get methods hold m_lock for a
// whole pass; m_valueLock covers only single storage steps inside it, so a method that takes it
// must be entered without it.
djInfo::djInfo()
    : priority(1), bannedUntil(0), login("dj"), password(config::default_djpassword()), enabled(false),
      cFlag(false), archive(false) {}

djInfo::djInfo(int priority_, const std::string& login_, const std::string& password_)
    : priority(priority_), bannedUntil(0), login(login_), password(password_), enabled(false), cFlag(false),
      archive(false) {}

bool config::getEndpoint(endpointConfig& out, std::size_t n) const {
    // The presence of the password alone decides whether instance n exists; on false, out is left
    // untouched.
    if (!passwordInstanceExists(n))
        return false;
    out.number = n;
    out.name = endpointname(n);
    // The fallback becomes part of the record: deleteEndpoint finds an unnamed instance 3 as
    // "endpoint3", and moving it down to slot 2 stores that name there.
    if (out.name.empty())
        out.name = "endpoint" + std::to_string(n);
    out.encoder = encoder(n);
    out.bitrate = bitrate(n);
    out.samplerate = samplerate(n);
    out.channels = channels(n);
    out.mp3quality = mp3quality(n);
    out.mp3mode = mp3mode(n);
    out.outprotocol = outprotocol(n);
    out.serverip = serverip(n);
    out.serverport = serverport(n);
    out.password = password(n);
    out.hlxstreamid = hlxstreamid(n);
    out.hlxuserid = hlxuserid(n);
    out.hlxauth = hlxauth(n);
    out.hlxradiometadata = hlxradiometadata(n) != 0;
    out.hlxnewmetadata = hlxnewmetadata(n) != 0;
    return true;
}

void config::getEndpoints(std::list<endpointConfig>& out) {
    // Keeps setEndpoint and deleteEndpoint out, so no record is read halfway through a shift.
    stackLock guard(*m_lock);
    out.clear();
    const std::size_t count = countValues(m_outprotocol);
    // A count of 4 tries 1, 2 and 3. Gaps are skipped, so a record's number, not its place in the
    // list, tells its instance.
    for (std::size_t n = 1; n < count; ++n) {
        endpointConfig record;
        if (getEndpoint(record, n))
            out.push_back(record);
    }
}

void config::getEndpoints(std::vector<endpointConfig>& out) {
    std::list<endpointConfig> records;
    getEndpoints(records);
    out.assign(records.begin(), records.end());
}

// The reverse of getEndpoint; r.number is ignored and n alone picks the slot. A field handled in
// only one of the two methods would be lost when deleteEndpoint moves records down.
void config::assignEndpoint(const endpointConfig& r, std::size_t n) {
    assign_endpointname(n, r.name);
    assign_encoder(n, r.encoder);
    assign_bitrate(n, r.bitrate);
    assign_samplerate(n, r.samplerate);
    assign_channels(n, r.channels);
    assign_mp3quality(n, r.mp3quality);
    assign_mp3mode(n, r.mp3mode);
    assign_outprotocol(n, r.outprotocol);
    assign_serverip(n, r.serverip);
    // Keeps the low 16 bits: 40000 is stored as -25536, which valueToText turns back into 40000.
    assign_serverport(n, static_cast<short>(static_cast<unsigned short>(r.serverport)));
    assign_password(n, r.password);
    assign_hlxstreamid(n, r.hlxstreamid);
    assign_hlxuserid(n, r.hlxuserid);
    assign_hlxauth(n, r.hlxauth);
    assign_hlxradiometadata(n, r.hlxradiometadata ? 1 : 0);
    assign_hlxnewmetadata(n, r.hlxnewmetadata ? 1 : 0);
}

// Instance n of every endpoint option back to its default and no longer present.
void config::dropEndpointInstance(std::size_t n) {
    // A shared_mutex cannot be locked twice by one thread, so nothing that locks m_valueLock may
    // be called below; the default functions take no lock.
    std::unique_lock<std::shared_mutex> guard(m_valueLock);
#define VT_CFG_DROP_SINGLE(ident)
#define VT_CFG_DROP_HIDDEN(ident)
#define VT_CFG_DROP_MULTI(ident)
// The size test is needed because the slots of one option may end before n; erasing an absent n
// does nothing.
#define VT_CFG_DROP_ENDPOINT(ident)          \
    if (n < m_##ident.size())                \
        m_##ident[n] = default_##ident();    \
    m_##ident##Present.erase(n);
#define VT_CFG_DROP(kind, ident, key, type, def, group, restart, notify, flags) VT_CFG_DROP_##kind(ident)
    VT_OWN_OPTIONS(VT_CFG_DROP)
#undef VT_CFG_DROP
}

void config::setEndpoint(const endpointConfig& record, const char* unchangedSecret) {
    // Each text is written back into the file as it is.
    const std::pair<const char*, const std::string*> texts[] = {
        {"name", &record.name},         {"encoder", &record.encoder},   {"ip", &record.serverip},
        {"password", &record.password}, {"userid", &record.hlxuserid}, {"auth", &record.hlxauth}};
    // All texts are checked before the lock and before the first assignment, so a refused record
    // changes nothing.
    for (const auto& text : texts) {
        const std::string fault = settingTextFault(*text.second);
        if (!fault.empty())
            throw std::runtime_error(std::string("setEndpoint The field ") + text.first + " " + fault);
    }
    stackLock guard(*m_lock);
    std::size_t count = countValues(m_outprotocol);
    // Slot 0 is reserved, so the first endpoint goes to 1 even when nothing is stored yet.
    if (count == 0)
        count = 1;
    // Without a match the record goes just past the last slot: a count of 3 means instance 3 is
    // new.
    std::size_t target = count;
    for (std::size_t n = 1; n < count; ++n) {
        if (endpointname(n) == record.name) {
            target = n;
            break;
        }
    }
    if (target > kMaxInstances)
        throw std::runtime_error("setEndpoint There are already " + std::to_string(kMaxInstances) +
                                 " endpoints, the most the configuration file holds");
    endpointConfig stored = record;
    // Only an existing endpoint has stored secrets to keep. They are read before assignEndpoint
    // overwrites the slot.
    if (unchangedSecret && target < count) {
        if (stored.password == unchangedSecret)
            stored.password = password(target);
        if (stored.hlxauth == unchangedSecret)
            stored.hlxauth = hlxauth(target);
    }
    assignEndpoint(stored, target);
    g_restartNeeded = true;
}

bool config::deleteEndpoint(const std::string& name, endpointConfig& removed) {
    stackLock guard(*m_lock);
    const std::size_t count = countValues(m_outprotocol);
    if (count <= 1)
        return false;
    // 0 can stand for "not found" because instances start at 1; it also ends the loop at the first
    // match.
    std::size_t found = 0;
    for (std::size_t n = 1; n < count && !found; ++n) {
        endpointConfig record;
        if (getEndpoint(record, n) && record.name == name) {
            removed = record;
            found = n;
        }
    }
    if (!found)
        return false;
    // Closes the hole from the bottom up: with a count of 4 and found 1, 2 moves to 1, then 3 to
    // 2. The reverse order would overwrite records before they were moved.
    for (std::size_t j = found; j + 1 < count; ++j) {
        endpointConfig next;
        if (getEndpoint(next, j + 1))
            assignEndpoint(next, j);
        else
            dropEndpointInstance(j); // a gap moves down as a gap, not as a new endpoint
    }
    // The old last instance no longer holds an endpoint.
    dropEndpointInstance(count - 1);
    {
        // Locked in its own block, after dropEndpointInstance has released the same lock. Only
        // m_outprotocol is shortened, as its length is the endpoint count.
        std::unique_lock<std::shared_mutex> values(m_valueLock);
        m_outprotocol.pop_back();
    }
    g_restartNeeded = true;
    return true;
}

std::map<std::string, djInfo> config::configuredDJs() const {
    std::map<std::string, djInfo> out;
    const std::size_t count = countValues(m_djlogin);
    for (std::size_t n : djlogin_presentInstances()) {
        // An empty login is skipped (the reader said so): no DJ could use it.
        if (n < 1 || n >= count || djlogin(n).empty())
            continue;
        djInfo dj(djpriority(n), djlogin(n), djpassword(n));
        // A later instance replaces an earlier one with the same login: with "anna" at 1 and 4,
        // instance 4 is kept.
        out.erase(dj.login);
        out.emplace(dj.login, dj);
    }
    return out;
}

std::map<std::string, djInfo> config::getDJs() {
    stackLock guard(*m_lock);
    return configuredDJs();
}

std::map<std::string, std::string> config::configuredPlaylists() const {
    std::map<std::string, std::string> out;
    const std::size_t count = countValues(m_playlistfilename);
    for (std::size_t n = 1; n < count; ++n) {
        const std::string name = playlistfilename(n);
        const std::string path = playlistfilepath(n);
        // Skipped, not the end of the list: every later playlist would be lost.
        if (name.empty() || path.empty())
            continue;
        out[name] = path;
    }
    return out;
}

std::map<std::string, std::string> config::getPlaylists() {
    stackLock guard(*m_lock);
    return configuredPlaylists();
}
