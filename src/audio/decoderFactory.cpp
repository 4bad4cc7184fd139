#include "audio/decoderFactory.h"

#include "audio/abstractDecoder.h"
#include "support/logger.h"
#include "support/stringUtils.h"

#include <map>
#include <mutex>

namespace {

struct registry {
    std::mutex m_lock;
    std::map<std::string, decoderFactory::maker> m_makers;
};

// Built on first use, so registrations from other files' static initialisers are safe.
registry& makers()
{
    static registry s_registry;
    return s_registry;
}

void logError(const std::string& text)
{
    if (g_logger) g_logger->log(logMsgError(uniString::utf8(text)));  // dropped without a logger
}

}  // namespace

void decoderFactory::registerDecoder(const std::string& type, maker m)
{
    registry& r = makers();
    std::lock_guard<std::mutex> guard(r.m_lock);
    r.m_makers[toLowerCopy(type)] = m;
}

abstractDecoder* decoderFactory::make(const uniString::utf8& type) const
{
    maker m = nullptr;
    {
        registry& r = makers();
        std::lock_guard<std::mutex> guard(r.m_lock);
        auto it = r.m_makers.find(toLowerCopy(type.toStdString()));
        if (it == r.m_makers.end() || !it->second) return nullptr;
        m = it->second;
    }
    // The maker's new frees the memory itself when the constructor throws.
    try {
        return m();
    } catch (const std::exception& e) {
        logError(std::string("make ") + e.what());
    } catch (...) {
        logError("make Unknown exception");
    }
    return nullptr;
}
