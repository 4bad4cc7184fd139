/*
 * Keeps, for each address, its recent failure times and, after enough of them, a time until which
 * it is refused. No timer runs: forgetOld ages a record when its address is looked up or when a
 * full table is pruned, so both paths see the same expiry rules.
 */
#include "inputs/loginBackoff.h"

void loginBackoff::forgetOld(record& r, clock::time_point now) {
    if (r.blocked && now >= r.blockedUntil) r.blocked = false;
    while (!r.failures.empty() && now - r.failures.front() >= kWindow) r.failures.pop_front();
}

bool loginBackoff::refused(const std::string& address, clock::time_point now) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto it = m_records.find(address);
    if (it == m_records.end()) return false;
    forgetOld(it->second, now);
    return it->second.blocked;
}

bool loginBackoff::failed(const std::string& address, clock::time_point now) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_records.find(address);
    if (it == m_records.end()) {
        // Pruning walks the whole map, so it waits until a new address meets a full table.
        if (m_records.size() >= kMaxAddresses) pruneLocked(now);
        if (m_records.size() >= kMaxAddresses) return false;
        it = m_records.emplace(address, record()).first;
    }
    record& r = it->second;
    forgetOld(r, now);
    // A failure reported during the block neither counts nor extends it.
    if (r.blocked) return false;
    r.failures.push_back(now);
    if (r.failures.size() < static_cast<std::size_t>(kFailures)) return false;
    // Emptied so that counting restarts after the block: failures at 0, 10, 20, 30 and 40 s block
    // until 100 s, and five new ones are then needed.
    r.failures.clear();
    r.blocked = true;
    r.blockedUntil = now + kBlock;
    return true;
}

void loginBackoff::succeeded(const std::string& address) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_records.erase(address);
}

std::size_t loginBackoff::addresses() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_records.size();
}

void loginBackoff::pruneLocked(clock::time_point now) {
    for (auto it = m_records.begin(); it != m_records.end();) {
        forgetOld(it->second, now);
        if (!it->second.blocked && it->second.failures.empty())
            it = m_records.erase(it);
        else
            ++it;
    }
}

loginBackoff& djLoginBackoff() {
    // Never destroyed: listener threads may still log in while the process ends.
    static loginBackoff* table = new loginBackoff();
    return *table;
}
