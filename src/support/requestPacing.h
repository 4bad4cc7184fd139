#pragma once
// How many requests one address may start on a listener: `perSecond` a
// second, `burst` of them at once. Every port is open to anyone, and a
// client that sends its next request the moment the last is answered (or
// refused) would otherwise have the server spend a core on it. An address
// past its rate waits for its turn with its bytes unread; other addresses
// are not held up. No operator reaches the rate by hand or with a panel.
//
// A pacing of an address is logged once, when it starts, through the
// owner's limitedLog. One owner thread; times are steady-clock milliseconds.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class limitedLog;

class requestPacing {
public:
    static constexpr double defaultPerSecond = 100;
    static constexpr double defaultBurst = 200;
    // Addresses kept at most; past it those with a full allowance go first,
    // and a new address then shares one allowance with the others so kept.
    static constexpr std::size_t kMaxAddresses = 4096;

    // listenerName and the log go into the line that a pacing starts:
    // "admin API port 8080: requests from 192.0.2.7 held to 100 a second".
    requestPacing(limitedLog& log, std::string listenerName, double perSecond = defaultPerSecond,
                  double burst = defaultBurst);

    // A request of the address begins at nowMs: true when it may go on;
    // otherwise false, with retryAtMs when it may.
    bool admit(const std::string& address, std::int64_t nowMs, std::int64_t& retryAtMs);
    void setListenerName(std::string name) { m_listenerName = std::move(name); }
    std::size_t addresses() const noexcept { return m_records.size(); }

private:
    // When the address's allowance will be whole again, in microseconds: a
    // request moves it one interval on from now (or from itself, when later);
    // a request may start while it lies less than the burst's worth ahead.
    struct record {
        std::int64_t fullAtUs;
        bool paced;
    };
    bool idle(const record& r, std::int64_t nowUs) const noexcept { return r.fullAtUs <= nowUs; }
    record& recordOf(const std::string& address, std::int64_t nowUs);

    limitedLog& m_log;
    std::string m_listenerName;
    const double m_perSecond;
    const std::int64_t m_intervalUs;
    const std::int64_t m_toleranceUs;
    std::map<std::string, record> m_records;
    record m_overflow{0, false};
};
