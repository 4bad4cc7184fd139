/*
 * Stores, erases and finds path handlers under one lock; a handler fetched earlier stays usable
 * after its path is removed.
 */
#include "support/web/httpServerHandlers.h"

void httpServer_PathHandlerTable::add(const std::string& path, const httpServer_PathHandler& handler) {
    stackLock lock(m_lock);
    m_paths[path] = handler;
}

void httpServer_PathHandlerTable::remove(const std::string& path) {
    stackLock lock(m_lock);
    m_paths.erase(path);
}

httpServer_PathHandler httpServer_PathHandlerTable::lookup(const std::string& path) const {
    stackLock lock(m_lock);
    auto it = m_paths.find(path);
    // The default is not substituted here: an unknown path gives kind 0, and the caller has to ask
    // defaultHandler itself.
    return it == m_paths.end() ? httpServer_PathHandler() : it->second;
}

httpServer_PathHandler httpServer_PathHandlerTable::defaultHandler() const {
    stackLock lock(m_lock);
    return m_default;
}

void httpServer_PathHandlerTable::setDefault(const httpServer_PathHandler& handler) {
    stackLock lock(m_lock);
    m_default = handler;
}
