#include "app/vuMeter.h"

#include <algorithm>
#include <atomic>

VUPush* g_vuPush = nullptr;

namespace {
std::atomic<bool> s_streamsEnabled{true}; // true from program start
}

VUPush::VUPush(const std::string&, const std::string&, const std::string&) {}

void VUPush::reload(const std::string&, const std::string&, const std::string&) {
    stackLock guard(m_lock);
    m_left = m_right = 0;
}

void VUPush::setLevels(int left, int right) {
    stackLock guard(m_lock);
    m_left = std::max(left, 0);
    m_right = std::max(right, 0);
}

void VUPush::detach() {}

// No image streams yet: the client is closed at once.
void VUPush::attachLeft(socketOps::tSOCKET socket) { socketOps::close(socket); }
void VUPush::attachRight(socketOps::tSOCKET socket) { socketOps::close(socket); }

int VUPush::leftLevel() {
    stackLock guard(m_lock);
    return m_left;
}

int VUPush::rightLevel() {
    stackLock guard(m_lock);
    return m_right;
}

void vuMeterStream::enable() { s_streamsEnabled.store(true); }
void vuMeterStream::shutdown() { s_streamsEnabled.store(false); }
bool vuMeterStream::enabled() { return s_streamsEnabled.load(); }
void vuMeterStream::setLevels(int, int) {}

// No byte streams yet: the client is closed at once.
void vuMeterStream::start(int, socketOps::tSOCKET socket) { socketOps::close(socket); }
