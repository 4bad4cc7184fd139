#include "audio/abstractEncoder.h"

#include "audio/aacEncoder.h"
#include "audio/mp3Encoder.h"
#include "audio/threadedEncoder.h"
#include "config/configRecords.h"

namespace {
bool isMp3(const std::string& type)
{
    return type == "mp3" || type == "mpeg";
}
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
