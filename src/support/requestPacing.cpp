/*
 * Paces by a timestamp, the moment an allowance is whole again, rather than by counting tokens.
 * admit gets the record from recordOf, then moves that moment on by one interval or refuses and
 * leaves it untouched.
 */
#include "support/requestPacing.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/logLimit.h"

requestPacing::requestPacing(limitedLog& log, std::string listenerName, double perSecond, double burst)
    : m_log(log), m_listenerName(std::move(listenerName)), m_perSecond(perSecond),
      m_intervalUs(static_cast<std::int64_t>(std::llround(1e6 / perSecond))),
      m_toleranceUs(static_cast<std::int64_t>(std::llround(1e6 / perSecond * burst))) {}

requestPacing::record& requestPacing::recordOf(const std::string& address, std::int64_t nowUs) {
    const auto found = m_records.find(address);
    if (found != m_records.end()) return found->second;
    // An idle record equals a fresh one, so erasing it loses nothing.
    if (m_records.size() >= kMaxAddresses) {
        for (auto it = m_records.begin(); it != m_records.end();) {
            if (idle(it->second, nowUs))
                it = m_records.erase(it);
            else
                ++it;
        }
        if (m_records.size() >= kMaxAddresses) return m_overflow;
    }
    return m_records.emplace(address, record{nowUs, false}).first->second;
}

bool requestPacing::admit(const std::string& address, std::int64_t nowMs, std::int64_t& retryAtMs) {
    const std::int64_t nowUs = nowMs * 1000;
    record& r = recordOf(address, nowUs);
    // Cleared only here, so a client hovering at its limit is not logged at each refusal.
    if (idle(r, nowUs)) r.paced = false;
    const std::int64_t next = std::max(r.fullAtUs, nowUs) + m_intervalUs;
    // At the defaults, 10000 us against 2000000, 200 requests pass at once and the 201st waits 10
    // ms.
    if (next - nowUs <= m_toleranceUs) {
        r.fullAtUs = next;
        return true;
    }
    // a clock step backwards only delays the turn
    const std::int64_t turnUs = next - m_toleranceUs;
    // Rounded up: for a turn at 333333 us, a retry at 333 ms would be refused again.
    retryAtMs = (turnUs + 999) / 1000;
    if (!r.paced) {
        r.paced = true;
        m_log.warning(m_listenerName + ": requests from " + (address.empty() ? std::string("?") : address) +
                      " held to " + std::to_string(std::llround(m_perSecond)) + " a second");
    }
    return false;
}
