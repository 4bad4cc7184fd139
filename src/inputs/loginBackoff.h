#pragma once
// Failed logins by address. One table is shared by both DJ ports and the
// title server (djLoginBackoff), another serves the admin API: an address
// that has failed kFailures times within kWindow is refused at once, without
// asking the DJ manager, for kBlock, so that guessing passwords costs a
// minute per five guesses and the log gets one line for it. Any thread;
// each call takes the table's own lock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

class loginBackoff {
public:
    typedef std::chrono::steady_clock clock;
    static constexpr int kFailures = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kBlock{60};
    // Addresses kept at most; past it the stale ones go first, and a new
    // address is not counted while the table is full of live ones.
    static constexpr std::size_t kMaxAddresses = 4096;

    // Whether a login from address is refused at once.
    bool refused(const std::string& address, clock::time_point now);
    // A failed login; true when it starts the address's back-off.
    bool failed(const std::string& address, clock::time_point now);
    // A granted login forgets the address's failures.
    void succeeded(const std::string& address);
    std::size_t addresses() const;

private:
    struct record {
        std::deque<clock::time_point> failures;  // within the window, oldest first
        bool blocked = false;
        clock::time_point blockedUntil;
    };
    static void forgetOld(record& r, clock::time_point now);
    void pruneLocked(clock::time_point now);

    mutable std::mutex m_lock;
    std::map<std::string, record> m_records;
};

// The table of both DJ ports.
loginBackoff& djLoginBackoff();
