/*
 * Handles a DJ's way onto the air for the protocol classes built on it: login, continue
 * permission, logout, the DJ ring and the recording file. login first asks the shared back-off
 * about the address and then the DJ manager, and its outcome sets the flags that logout,
 * loginComplete and peerLog go by. Audio takes two separate paths, through toDJFifo to the ring
 * and through djArchive to disk. A recording has to be opened before write has any effect, and
 * opening one closes the one before.
 */
#include "inputs/djProtocol.h"

#include <fcntl.h>
#include <unistd.h>

#include "config/config.h"
#include "inputs/loginBackoff.h"
#include "programming/djManager.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"

// Both flags can differ: a wait sets m_loginAccepted alone, a grant sets m_loggedIn too, and only
// the latter makes logout call the manager.
int djProtocol::login(const std::string& name, const std::string& password, const std::string& address, int port,
                      bool& archive, bool forgive) {
    m_djName = name;
    m_djPassword = password;
    loginBackoff& backoff = djLoginBackoff();
    const loginBackoff::clock::time_point now = loginBackoff::clock::now();
    m_refusedQuietly = backoff.refused(address, now);
    m_denialNote.clear();
    if (m_refusedQuietly || !g_djManager) return djManager::runDenied;
    const int answer = g_djManager->requestRunPermission(name, password, address, port, archive);
    if (answer == djManager::runDenied) {
        const std::string reason = g_djManager->denialReason(name, password);
        if (!reason.empty()) m_denialNote = ": the password is right, but " + reason;
    }
    if (answer == djManager::runGranted) {
        m_loggedIn = true;  // the DJ manager emptied the DJ ring for the new session
        if (forgive) backoff.succeeded(address);
    } else if (answer == djManager::runDenied && !g_djManager->credentialsMatch(name, password)) {
        // Only wrong credentials count towards the back-off. A DJ denied for another reason may
        // keep trying without getting the address blocked.
        failedLogin(address);
    }
    if (answer != djManager::runDenied) m_loginAccepted = true;
    return answer;
}

void djProtocol::loginFinished(const std::string& address) { djLoginBackoff().succeeded(address); }

void djProtocol::failedLogin(const std::string& address) {
    if (djLoginBackoff().failed(address, loginBackoff::clock::now()))
        m_backoffLog.warning("Logins from " + address + " refused for " +
                             std::to_string(loginBackoff::kBlock.count()) + " s after " +
                             std::to_string(loginBackoff::kFailures) + " failed logins within a minute");
}

void djProtocol::logout() {
    // Uses the name kept by login, so a protocol may clear its own copy first.
    if (m_loggedIn && g_djManager) g_djManager->djDone(m_djName);
    m_loggedIn = false;
}

int djProtocol::continuePermission(const std::string& name, const std::string& password,
                                   const std::string& streamType) {
    if (!g_djManager) return djManager::continueStop;
    return g_djManager->requestContinuePermission(name, password, streamType);
}

bool djProtocol::timedOut(std::time_t lastActivity) {
    return std::time(nullptr) - lastActivity > g_config.autodumpsourcetime();
}

bool djProtocol::toDJFifo(const std::uint8_t* data, std::size_t length) {
    if (!g_djAudioFifo) return false;
    return g_djAudioFifo->write(data, static_cast<unsigned>(length)) == length;
}

namespace {

// The result ends a file path, so only these four spellings pass.
std::string safeExtension(const std::string& extension) {
    for (const char* allowed : {"mp3", "aac", "ogg", "wav"})
        if (extension == allowed) return extension;
    return "mp3";
}

std::string safeName(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    // Runs after the separators are replaced: "../x" becomes ".._x" and then "_._x".
    if (!out.empty() && out[0] == '.') out[0] = '_';
    return out;
}

} // namespace

std::string djArchiveFileName(const std::string& djName, const std::string& extension) {
    std::string path = g_config.djbroadcasts();
    if (!path.empty() && path.back() != '/') path += '/';
    path += safeName(djName);
    char stamp[128];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::size_t n = std::strftime(stamp, sizeof(stamp), g_config.djfilepattern().c_str(), &local);
    // strftime returns 0 when the text is empty or does not fit the 128 bytes, and stamp must not
    // be read then.
    path += n == 0 ? std::string("_baddatetime.") : std::string(stamp, n);
    return path + safeExtension(extension);
}

void djArchive::open(const std::string& djName, const std::string& extension) {
    close();
    const std::string base = djArchiveFileName(djName, extension);
    // The counter goes before the extension (and the "." the pattern ends in, if
    // it does) so that the file keeps its kind; a pattern without "." works too.
    std::size_t cut = base.size() - safeExtension(extension).size();
    // For "bob_12.mp3" cut first points at "mp3" and then at the ".", so the second try is
    // "bob_12-1.mp3".
    if (cut > 0 && base[cut - 1] == '.') --cut;
    for (int counter = 0; counter < 1000; ++counter) {
        const std::string path =
            counter == 0 ? base : base.substr(0, cut) + "-" + std::to_string(counter) + base.substr(cut);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Only a taken name moves on to the next counter; another error would meet each name
            // alike. After 1000 taken names the archive stays closed.
            if (errno == EEXIST) continue;
            return;
        }
        std::FILE* f = ::fdopen(fd, "wb");
        if (!f) {
            ::close(fd);
            return;
        }
        // From here the FILE owns the descriptor, and closing it closes both.
        m_file.reset(f);
        m_path = path;
        return;
    }
}

void djArchive::write(const std::uint8_t* data, std::size_t length) noexcept {
    // The count written is ignored, so a full disk costs the recording and not the broadcast.
    if (m_file) (void)std::fwrite(data, 1, length, m_file.get());
}
