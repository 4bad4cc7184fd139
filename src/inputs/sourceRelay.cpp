#include "inputs/sourceRelay.h"

sourceRelay g_sourceRelay;

bool sourceRelay::isActive() const noexcept { return false; }

void sourceRelay::start() { m_created.store(true); }

void sourceRelay::stop() { m_created.store(false); }

bool sourceRelay::isCreated() const noexcept { return m_created.load(); }

bool sourceRelay::getStatus(std::string&, int&, std::string&) { return false; }

void sourceRelay::setDecoderBusy() noexcept { m_decoderReady.store(false); }

void sourceRelay::setDecoderReady() noexcept { m_decoderReady.store(true); }

bool sourceRelay::stream(std::string& name, std::string& type) {
    int bitrate = 0;
    std::string url;
    name.clear();
    return getStatus(type, bitrate, url);
}
