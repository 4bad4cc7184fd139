#pragma once
// What the DJ source protocols share: the login with the DJ manager, the
// continue permission asked before each piece of a DJ's data, the logout,
// the time-out rule, the DJ ring and the recording of a DJ's stream, the
// back-off of addresses that keep failing to log in, and the limit on the
// lines a DJ (or anyone before a login) can cause.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "inputs/microServer.h"
#include "support/logLimit.h"

class djProtocol : public microProtocol {
public:
    // tag: the protocol's own. listenerLog: the limit that the lines of its
    // connections before their login share, one per protocol (so per port):
    // a flood of connections is one source. backoffLog: the limit of the
    // lines that start a back-off, apart, so that one is never hidden behind
    // the failed logins that led to it.
    djProtocol(const logTag& tag, limitedLog& listenerLog, limitedLog& backoffLog) noexcept
        : m_listenerLog(listenerLog), m_backoffLog(backoffLog), m_ownLog(tag) {}
    djProtocol(const djProtocol&) = delete;
    djProtocol& operator=(const djProtocol&) = delete;
    // Does not log out: the protocol classes do, through their KILL state.
    ~djProtocol() override = default;

    // From the first login the DJ manager did not deny (granted, or told to
    // wait for the air): the account and password were right.
    bool loginComplete() const noexcept override { return m_loginAccepted; }

protected:
    // Asks the DJ manager for the air: 0 granted (now logged in), 1 wait and
    // ask again, 2 denied. archive is set from the account. An address in
    // its back-off is denied at once, without asking (refusedQuietly); the
    // failure that starts a back-off writes its one line. A granted login
    // forgets the address's failures, unless forgive is false: then
    // loginFinished does, once the rest of the login (a header) has come.
    int login(const std::string& name, const std::string& password, const std::string& address, int port,
              bool& archive, bool forgive = true);
    static void loginFinished(const std::string& address);
    // A failure that counts as a failed login of address (a header without
    // end after the password); the one that starts a back-off writes its line.
    void failedLogin(const std::string& address);
    // Tells the DJ manager the DJ is done, once per granted login.
    void logout();
    // 0 go on (the manager records the stream type), 1 stop.
    static int continuePermission(const std::string& name, const std::string& password,
                                  const std::string& streamType);

    // Whether more than autodumpsourcetime seconds passed since lastActivity.
    static bool timedOut(std::time_t lastActivity);
    // Writes one chunk to the DJ ring; false when the ring took less (the
    // rest is dropped).
    static bool toDJFifo(const std::uint8_t* data, std::size_t length);

    bool loggedIn() const noexcept { return m_loggedIn; }
    // The last login was denied by the back-off: no line of its own.
    bool refusedQuietly() const noexcept { return m_refusedQuietly; }
    // For the denial's log line, after the login name: why a login with the
    // right password was denied (": the password is right, but ..."), empty
    // for wrong credentials. The reply to the DJ is the protocol's as ever.
    const std::string& denialNote() const noexcept { return m_denialNote; }
    // Where the lines the peer causes go: before a login the listener's
    // limit, after it the connection's own.
    limitedLog& peerLog() noexcept { return m_loggedIn ? m_ownLog : m_listenerLog; }

private:
    limitedLog& m_listenerLog;
    limitedLog& m_backoffLog;
    limitedLog m_ownLog;
    bool m_loggedIn = false;
    bool m_loginAccepted = false;
    bool m_refusedQuietly = false;
    std::string m_denialNote;
    std::string m_djName;
    std::string m_djPassword;
};

// The recording of a DJ's stream: one file, closed with the object.
class djArchive final {
public:
    djArchive() = default;
    djArchive(const djArchive&) = delete;
    djArchive& operator=(const djArchive&) = delete;

    // Creates a new file named by djArchiveFileName (with "-1", "-2" ...
    // before the extension when it exists); never opens an existing file or
    // follows a link. A failure leaves it closed, silently.
    void open(const std::string& djName, const std::string& extension);
    void write(const std::uint8_t* data, std::size_t length) noexcept;
    void close() noexcept { m_file.reset(); }
    bool isOpen() const noexcept { return m_file != nullptr; }
    const std::string& path() const noexcept { return m_path; }

private:
    struct closer {
        void operator()(std::FILE* f) const noexcept { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, closer> m_file;
    std::string m_path;
};

// The recording's path: djbroadcasts (with a trailing '/'), the DJ name, the
// local time through djfilepattern ("_baddatetime." when that formats to
// nothing) and the extension. The name's "/", "\" and NUL and a leading '.'
// become '_'; an extension other than mp3, aac, ogg or wav becomes mp3.
std::string djArchiveFileName(const std::string& djName, const std::string& extension);
