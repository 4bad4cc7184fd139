#include "audio/capture.h"

#include <string>

#include "support/logger.h"

capture* g_capture = nullptr;

capture::~capture() { close(); }

bool capture::open(const uniString::utf8& device, const uniString::utf8& input, std::uint32_t sampleRate,
                   std::uint32_t channels) {
    m_device = device;
    m_input = input;
    m_sampleRate = sampleRate;
    m_channels = channels;
    if (g_logger)
        g_logger->log(logMsgWarning(uniString::utf8("[captureUnix] Sound-card capture from `" + device.toStdString() +
                                                    "' is not available yet")));
    return false;
}

void capture::close() {}
