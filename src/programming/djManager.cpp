#include "programming/djManager.h"

djManager* g_djManager = nullptr;

bool djManager::getActiveDJ(djInfo&, std::string&, std::string&, int&) { return false; }

bool djManager::isDJActive() { return false; }

void djManager::setDJs(const std::map<std::string, djInfo>& accounts) {
    stackLock guard(m_lock);
    m_accounts = accounts;
}

std::map<std::string, djInfo> djManager::getDJList() {
    stackLock guard(m_lock);
    return m_accounts;
}

void djManager::disallowTransition() {
    stackLock guard(m_lock);
    m_transitionAllowed = false;
}

void djManager::allowTransition() {
    stackLock guard(m_lock);
    m_transitionAllowed = true;
}

bool djManager::onAir(std::string& login) {
    std::string type;
    return stream(login, type);
}

bool djManager::stream(std::string& login, std::string& type) {
    djInfo dj;
    std::string address;
    int port = 0;
    if (!getActiveDJ(dj, type, address, port)) return false;
    login = dj.login;
    return true;
}

void djManager::endDecoding() noexcept {
    try {
        allowTransition();
    } catch (...) {
        // Only a broken mutex throws here; nothing is left to undo.
    }
}
