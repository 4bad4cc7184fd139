/*
 * Every access to an option's values goes through m_valueLock, shared for reads and exclusive for
 * writes, so a vector and its map of set instances change together.
 */
#pragma once
// The generic storage operations behind every option: included by the
// configuration's own sources only.

#include <mutex>
#include <shared_mutex>

#include "config/config.h"

// Returns a copy, since a reference could dangle once the lock is released.
template <typename T>
T config::fetchOption(const std::vector<T>& values, std::size_t instance, const T& def) const {
    std::shared_lock<std::shared_mutex> guard(m_valueLock);
    return instance < values.size() ? T(values[instance]) : def;
}

template <typename T>
void config::setIndexedValue(std::vector<T>& values, std::map<std::size_t, bool>* present, std::size_t instance,
                             const T& value, const T& def) {
    std::unique_lock<std::shared_mutex> guard(m_valueLock);
    if (!present)
        instance = 0; // a single option has one slot whatever the instance
    // Storing instance 3 in an empty vector fills slots 0 to 2 with def, but marks just 3 as
    // present.
    if (values.size() <= instance)
        values.resize(instance + 1, def);
    values[instance] = value;
    if (present)
        (*present)[instance] = true;
}

template <typename T>
std::size_t config::countValues(const std::vector<T>& values) const {
    std::shared_lock<std::shared_mutex> guard(m_valueLock);
    return values.size();
}

template <typename T>
void config::clearValues(std::vector<T>& values, std::map<std::size_t, bool>* present) {
    std::unique_lock<std::shared_mutex> guard(m_valueLock);
    values.clear();
    if (present)
        present->clear();
}
