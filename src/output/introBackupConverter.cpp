#include "output/introBackupConverter.h"

#include <string>

#include "config/config.h"
#include "support/logTag.h"
#include "support/thread.h"

namespace {

inline constexpr logTag kConverterTag{"[SPECIALFILECONVERTER]"};

} // namespace

const char* specialFileTypeName(int type) noexcept {
    switch (type) {
    case 0:
        return "backup";
    case 1:
        return "intro";
    default:
        return "unknown";
    }
}

specialFileConverter::specialFileConverter(const std::vector<endpointConfig>& endpoints) : m_endpoints(endpoints) {}

void specialFileConverter::post(const specialFileRequest& request) {
    {
        stackLock guard(m_lock);
        m_requests.push_back(request);
    }
    m_wake.notify();
}

int specialFileConverter::operator()() {
    for (;;) {
        specialFileRequest request;
        const auto posted = [this] {
            stackLock guard(m_lock);
            return !m_requests.empty();
        };
        if (!m_wake.waitFor(posted, -1)) return 0; // the stop flag
        {
            stackLock guard(m_lock);
            request = m_requests.front();
            m_requests.pop_front();
        }
        if (!processRequest(request)) return 0;
    }
}

bool specialFileConverter::processRequest(const specialFileRequest& request) {
    if (request.action == 0) return false;
    if (request.action == 1 && !request.file.empty())
        kConverterTag.warning(std::string("Converting the ") + specialFileTypeName(request.type) + " file " +
                              request.file.toStdString() + " is not available yet");
    return true;
}
