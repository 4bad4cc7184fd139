/*
 * Decides which one live DJ may stream, using a table of accounts and a single on-air slot under
 * one lock. A connection takes the slot through requestRunPermission, polls
 * requestContinuePermission while it streams and frees the slot with djDone. Nothing here cuts a
 * session off: disabling, banning, deleting or outranking the active DJ sets m_stopRequested, and
 * the connection learns of it at its next poll. The slot holds a copy of the account made when the
 * air was granted, so later account edits do not reach the running session. A session that ends
 * unprompted leaves its login and stream type behind for takeFinishedSession.
 */
#include "programming/djManager.h"

#include <climits>
#include <stdexcept>

#include "config/config.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"
#include "support/logTag.h"
#include "support/stringUtils.h"

djManager* g_djManager = nullptr;

namespace {

inline constexpr logTag kDJManagerTag{"[DJMGR]"};

// The caller builds the text before the flag is looked at, so the string work is done even with DJ
// debugging off.
void debugLine(const std::string& text) {
    if (g_config.djdebug()) kDJManagerTag.debug(text);
}

std::string quoted(const std::string& login) { return "`" + login + "'"; }
// For the log: a login may come from any peer before its password is checked.
std::string logged(const std::string& login) { return quoted(loggableText(login)); }

} // namespace

bool secretsEqual(const std::string& a, const std::string& b) noexcept {
    // Every byte of the longer text is looked at whatever the contents, so the
    // time taken tells nothing about where the first difference is.
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    // Differing lengths must count as a difference from the start, because the loop reads a
    // missing byte as 0: "ab" and "ab" followed by a zero byte would otherwise compare equal.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differences pile up in diff and are never cleared: 'a' against 'c' gives 0x61 ^ 0x63 =
        // 0x02, and later equal bytes leave that bit set. Leaving the loop at the first difference
        // would make the time depend on the contents.
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

// The checks run in a fixed order: account exists, is enabled, is not banned, password matches,
// and only then the state of the air. A wait answer reserves nothing; the caller has to ask again
// and passes every check anew, so another DJ may get the air first.
int djManager::requestRunPermission(const std::string& login, const std::string& password,
                                    const std::string& address, int port, bool& archive) {
    stackLock guard(m_lock);
    debugLine("DJ " + logged(login) + " requesting run permission");
    const auto it = m_accounts.find(login);
    if (it == m_accounts.end()) {
        debugLine("DJ " + logged(login) + " not found. Run permission denied.");
        return runDenied;
    }
    djInfo& account = it->second;
    // Set before the remaining checks, so archive is filled in on a denial too; for an unknown
    // login it keeps the caller's value.
    archive = account.archive;
    if (!account.enabled) {
        debugLine("DJ " + logged(login) + " not enabled. Run permission denied.");
        return runDenied;
    }
    if (account.bannedUntil != 0) {
        // The last second still counts: with bannedUntil 1000 the DJ is denied at 1000 and let
        // through at 1001. 0 means no ban.
        if (m_now() <= account.bannedUntil) {
            debugLine("DJ " + logged(login) + " is banned. Run permission denied.");
            return runDenied;
        }
        account.bannedUntil = 0;
    }
    if (!secretsEqual(password, account.password)) {
        debugLine("DJ " + logged(login) + " bad password.  Run permission denied.");
        return runDenied;
    }
    if (!m_djActive) {
        // The slot is empty but the decode thread is between disallowTransition and
        // allowTransition. Granting here would change the DJ and clear the fifo while it is still
        // handling the source.
        if (!m_transitionAllowed) {
            debugLine("No DJ currently active, but transitioning not yet allowed for " + logged(login));
            return runWait;
        }
        // A copy, not a reference: the account may be edited or erased while the DJ is on the air,
        // and the login and priority are still needed then.
        m_activeDJ = account;
        m_address = address;
        m_port = port;
        m_streamType.clear();
        m_djActive = true;
        // Nothing of an earlier session plays in this one. Under the lock, so
        // that the decode thread, which asks who is on the air under it too,
        // never reads the old bytes as the new DJ's.
        m_finished = false;
        if (g_djAudioFifo) g_djAudioFifo->clear();
        kDJManagerTag.info("No DJ currently active. Run permission granted for " + logged(login));
        return runGranted;
    }
    // An equal priority does not displace another DJ: against an active 5, a 5 is denied and a 6
    // gets the stop under way. The same login skips the comparison, so a DJ who connects again can
    // replace their own earlier session.
    if (login != m_activeDJ.login && account.priority <= m_activeDJ.priority) {
        debugLine("DJ " + logged(login) + " does not have greater priority than " + logged(m_activeDJ.login) +
                  ". Run permission denied.");
        return runDenied;
    }
    // The newcomer still waits, since the slot is freed only when the active connection calls
    // djDone.
    m_stopRequested = true;
    debugLine("DJ " + logged(login) + " has permission to run, but we must stop DJ " + logged(m_activeDJ.login) +
              " first.");
    return runWait;
}

bool djManager::credentialsMatch(const std::string& login, const std::string& password) {
    stackLock guard(m_lock);
    const auto it = m_accounts.find(login);
    return it != m_accounts.end() && secretsEqual(password, it->second.password);
}

// Follows the order of requestRunPermission but changes nothing, not even an expired ban. The lock
// is released between the two calls, so the state may have moved on since the denial and the
// answer can be empty.
std::string djManager::denialReason(const std::string& login, const std::string& password) {
    stackLock guard(m_lock);
    const auto it = m_accounts.find(login);
    if (it == m_accounts.end() || !secretsEqual(password, it->second.password)) return std::string();
    const djInfo& account = it->second;
    if (!account.enabled) return "no dj calendar event for this DJ is running now";
    if (account.bannedUntil != 0 && m_now() <= account.bannedUntil) return "the DJ is banned";
    if (m_djActive && login != m_activeDJ.login && account.priority <= m_activeDJ.priority)
        return "DJ " + logged(m_activeDJ.login) + " of equal or higher priority is on the air";
    return std::string();
}

int djManager::requestContinuePermission(const std::string& login, const std::string&,
                                         const std::string& streamType) {
    stackLock guard(m_lock);
    if (!m_djActive) {
        kDJManagerTag.error("DJ " + logged(login) +
                            " requested continue permission, but no DJ is registered as active.");
        return continueStop;
    }
    if (login != m_activeDJ.login) {
        kDJManagerTag.error("DJ " + logged(login) + " requested continue permission, but DJ " +
                            logged(m_activeDJ.login) + " is the one registered as active.");
        return continueStop;
    }
    if (m_stopRequested) {
        debugLine("DJ " + logged(login) + " is being told to stop.");
        return continueStop;
    }
    // Recorded only on a go-on answer. Until the first one, the type is the empty string set when
    // the air was granted.
    m_streamType = streamType;
    return continueGoOn;
}

void djManager::djDone(const std::string& login) {
    stackLock guard(m_lock);
    if (!m_djActive) {
        kDJManagerTag.error("DJ " + logged(login) + " said it was done, but no DJ is registered as active.");
        return;
    }
    if (login != m_activeDJ.login) {
        kDJManagerTag.error("DJ " + logged(login) + " said it was done, but DJ " + m_activeDJ.login +
                            " is the one registered as active.");
        return;
    }
    // Has to be read before m_stopRequested is reset below. A DJ who was told to stop leaves no
    // finished session behind.
    m_finished = !m_stopRequested;
    m_finishedLogin = login;
    m_finishedType = m_streamType;
    m_djActive = false;
    m_stopRequested = false;
    kDJManagerTag.info("DJ " + logged(login) + " is done.");
}

bool djManager::getActiveDJ(djInfo& dj, std::string& streamType, std::string& address, int& port) {
    stackLock guard(m_lock);
    dj = m_activeDJ;
    streamType = m_streamType;
    address = m_address;
    port = m_port;
    return m_djActive;
}

bool djManager::isDJActive() {
    stackLock guard(m_lock);
    return m_djActive;
}

void djManager::disallowTransition() {
    stackLock guard(m_lock);
    m_transitionAllowed = false;
}

void djManager::allowTransition() {
    stackLock guard(m_lock);
    m_transitionAllowed = true;
}

// Enabling does not withdraw a stop already requested for a session on the air.
bool djManager::enableDJ(const std::string& login, bool archive) {
    stackLock guard(m_lock);
    const auto it = m_accounts.find(login);
    if (it == m_accounts.end()) {
        kDJManagerTag.error("Enable request for DJ " + logged(login) +
                            " failed because the DJ is not registered with the system.");
        return false;
    }
    it->second.enabled = true;
    it->second.archive = archive;
    debugLine("DJ " + logged(login) + " enabled. Archive flag is " + (archive ? "true" : "false"));
    return true;
}

void djManager::disableDJ(const std::string& login) {
    stackLock guard(m_lock);
    const auto it = m_accounts.find(login);
    if (it == m_accounts.end()) {
        kDJManagerTag.error("Disable request for DJ " + logged(login) +
                            " failed because the DJ is not registered with the system.");
        return;
    }
    it->second.enabled = false;
    // The account is shut at once, but the session runs on until its next continue request.
    if (m_djActive && m_activeDJ.login == login) m_stopRequested = true;
    debugLine("DJ " + logged(login) + " disabled");
}

void djManager::addDJ(const std::string& login, const std::string& password, int priority) {
    stackLock guard(m_lock);
    if (m_accounts.count(login)) throw std::runtime_error("DJ " + quoted(login) + " already exists");
    // One more would not come back from the configuration file.
    if (m_accounts.size() >= kMaxInstances)
        throw std::runtime_error("DJ " + quoted(login) + " cannot be added: there are already " +
                                 std::to_string(kMaxInstances) + " DJ accounts, the most the configuration file holds");
    m_accounts[login] = djInfo(priority, login, password);
    kDJManagerTag.info("Adding DJ " + logged(login) + ":(" + std::to_string(priority) + ")");
}

void djManager::modifyDJ(const std::string& login, const std::string& password, int priority) {
    modify(login, &password, priority);
}

void djManager::modifyDJPriority(const std::string& login, int priority) { modify(login, nullptr, priority); }

// Both public edits end here. Only the priority and, when given, the password are written, so the
// enabled state and a running ban survive. A DJ on the air is still compared by the priority held
// when the air was granted.
void djManager::modify(const std::string& login, const std::string* password, int priority) {
    stackLock guard(m_lock);
    const auto it = m_accounts.find(login);
    if (it == m_accounts.end()) throw std::runtime_error("DJ " + quoted(login) + " could not be found");
    if (password) it->second.password = *password;
    it->second.priority = priority;
    kDJManagerTag.info("Modifying DJ " + logged(login) + ":(" + std::to_string(priority) + ")");
}

void djManager::deleteDJ(const std::string& login) {
    stackLock guard(m_lock);
    const auto it = m_accounts.find(login);
    if (it == m_accounts.end()) throw std::runtime_error("deleteDJ " + quoted(login) + " does not exist.");
    // Erasing the account does not free the slot; the active copy keeps the login, so the session
    // can still be told to stop and report djDone.
    if (m_djActive && m_activeDJ.login == login) m_stopRequested = true;
    m_accounts.erase(it);
    kDJManagerTag.info("Deleting DJ " + logged(login));
}

std::vector<djInfo> djManager::listDJs() {
    stackLock guard(m_lock);
    const std::time_t now = m_now();
    std::vector<djInfo> out;
    for (const auto& entry : m_accounts) {
        out.push_back(entry.second);
        // Changes only the copy handed out; the stored ban stays until requestRunPermission or
        // unbanDJ resets it. The strict comparison matches the check at login, where a ban ending
        // exactly now still holds.
        if (out.back().bannedUntil != 0 && out.back().bannedUntil < now) out.back().bannedUntil = 0;
    }
    return out;
}

// The caller must hold m_lock. The stop request comes before the account lookup, so a DJ on the
// air whose account is already gone is stopped as well.
void djManager::banLocked(const std::string& login, int seconds) {
    kDJManagerTag.info("Banning DJ " + login);
    if (m_djActive && m_activeDJ.login == login) m_stopRequested = true;
    const auto it = m_accounts.find(login);
    if (it == m_accounts.end()) {
        kDJManagerTag.warning("DJ " + login + " cannot be banned because they are not in the system anymore.");
        return;
    }
    // The account keeps the time as an int: a ban past its range lasts to
    // the range's end rather than wrapping into the past.
    const long long until = static_cast<long long>(m_now()) + seconds;
    // For example, a clock of 2147483000 plus 1000 seconds is 2147484000, above the int maximum of
    // 2147483647, and is stored as that maximum.
    it->second.bannedUntil = until > INT_MAX ? INT_MAX : until < INT_MIN ? INT_MIN : static_cast<int>(until);
}

void djManager::banDJ(const std::string& login, int seconds) {
    stackLock guard(m_lock);
    banLocked(login, seconds);
}

void djManager::banActiveDJ(int seconds) {
    stackLock guard(m_lock);
    if (!m_djActive) {
        kDJManagerTag.warning("No active DJ available to ban.");
        return;
    }
    banLocked(m_activeDJ.login, seconds);
}

void djManager::unbanDJ(const std::string& login) {
    stackLock guard(m_lock);
    kDJManagerTag.info("Unbanning " + login);
    const auto it = m_accounts.find(login);
    if (it == m_accounts.end()) throw std::runtime_error("DJ " + login + " was not found");
    it->second.bannedUntil = 0;
}

// Replaces the whole table and leaves the on-air slot and its flags as they are.
void djManager::setDJs(const std::map<std::string, djInfo>& accounts) {
    stackLock guard(m_lock);
    m_accounts = accounts;
    if (g_config.djdebug()) dumpDJsLocked();
}

// The caller must hold m_lock. Passwords are left out of the output.
void djManager::dumpDJsLocked() const {
    kDJManagerTag.debug("DJ Information");
    for (const auto& entry : m_accounts) {
        const djInfo& d = entry.second;
        kDJManagerTag.debug(entry.first + " - L:" + d.login + " R:" + std::to_string(d.priority) +
                            " B:" + std::to_string(d.bannedUntil) + " E:" + (d.enabled ? "1" : "0") +
                            " C:" + (d.cFlag ? "1" : "0"));
    }
}

std::map<std::string, djInfo> djManager::getDJList() {
    stackLock guard(m_lock);
    return m_accounts;
}

bool djManager::onAir(std::string& login) {
    stackLock guard(m_lock);
    if (!m_djActive) return false;
    login = m_activeDJ.login;
    return true;
}

bool djManager::stream(std::string& login, std::string& type) {
    stackLock guard(m_lock);
    if (!m_djActive) return false;
    login = m_activeDJ.login;
    type = m_streamType;
    return true;
}

// Hands a finished session over once: the flag is cleared under the same lock, so a second call
// returns false and leaves both strings alone. finishedSessionWaiting looks without taking it.
bool djManager::takeFinishedSession(std::string& login, std::string& type) {
    stackLock guard(m_lock);
    if (!m_finished) return false;
    m_finished = false;
    login = m_finishedLogin;
    type = m_finishedType;
    return true;
}

bool djManager::finishedSessionWaiting() {
    stackLock guard(m_lock);
    return m_finished;
}

// Declared noexcept, so an exception leaving it would end the program; hence the catch.
void djManager::endDecoding() noexcept {
    try {
        allowTransition();
    } catch (...) {
        // Only a broken mutex throws here; nothing is left to undo.
    }
}

// A plain function, so that its address can be the initial value of m_now.
std::time_t djManagerClock() noexcept { return std::time(nullptr); }
