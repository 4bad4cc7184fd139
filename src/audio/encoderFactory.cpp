#include "audio/abstractEncoder.h"

#include <string>

#include "audio/aacEncoder.h"
#include "audio/mp3Encoder.h"
#include "audio/threadedEncoder.h"
#include "config/configRecords.h"

namespace {
bool isMp3(const std::string& type)
{
    return type == "mp3" || type == "mpeg";
}

// The lowest bit rate the server output can time titles by: below it a second of audio is
// less than one byte.
const int kLowestBitRate = 8000;

std::string setting(const endpointConfig& e, const char* option, const std::string& value)
{
    return std::string(option) + (e.number != 0 ? "_" + std::to_string(e.number) : std::string()) + "=" + value;
}
}

bool isEncoderName(const std::string& type)
{
    return isMp3(type) || type == "aacp";
}

std::string encoderSettingsProblem(const endpointConfig& e)
{
    if (!isEncoderName(e.encoder))
        return setting(e, "encoder", e.encoder) + ", not an encoder (mp3, mpeg or aacp)";
    if (e.channels != 1 && e.channels != 2)
        return setting(e, "channels", std::to_string(e.channels)) + ", an encoder takes 1 or 2 channels";
    if (e.samplerate <= 0) return setting(e, "samplerate", std::to_string(e.samplerate)) + ", not a sample rate";
    if (e.bitrate < kLowestBitRate)
        return setting(e, "bitrate", std::to_string(e.bitrate)) + ", below " + std::to_string(kLowestBitRate) + " bit/s";
    return std::string();
}

encoderBase* createEncoder(const endpointConfig& e)
{
    if (isMp3(e.encoder))
        return new mp3enc(false, e.samplerate, e.channels, e.bitrate, e.mp3quality, e.mp3mode, e.name);
    if (e.encoder == "aacp") return new aacenc(false, e.samplerate, e.channels, e.bitrate, e.name);
    return nullptr;
}

abstractEncoder* createEncoderThread(const endpointConfig& e)
{
    if (isMp3(e.encoder))
        return new specific_encoder<mp3enc>(true, e.samplerate, e.channels, e.bitrate, e.mp3quality, e.mp3mode,
                                            e.name);
    if (e.encoder == "aacp") return new specific_encoder<aacenc>(true, e.samplerate, e.channels, e.bitrate, e.name);
    return nullptr;
}
