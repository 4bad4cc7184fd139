/*
 * Checks the encoder settings of an endpoint and builds the encoder they name.
 * encoderSettingsProblem gives an empty string for settings that pass, otherwise a text with the
 * refused setting and the reason. The two create functions choose the class by the same names but
 * pass the values on unchecked, so the check belongs before them.
 */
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
// What the AAC encoder kit takes.
const int kHighestAacBitRate = 2000000;

// Writes a setting the way the messages show it: bitrate 64000 gives "bitrate_2=64000" for
// endpoint number 2 and "bitrate=64000" for number 0.
std::string setting(const endpointConfig& e, const char* option, const std::string& value)
{
    return std::string(option) + (e.number != 0 ? "_" + std::to_string(e.number) : std::string()) + "=" + value;
}
}

bool isEncoderName(const std::string& type)
{
    return isMp3(type) || type == "aacp";
}

// Stops at the first problem found. option may be null; it is written only when there is a
// problem, and gets the bare name without the endpoint number.
std::string encoderSettingsProblem(const endpointConfig& e, std::string* option)
{
    const auto problem = [&e, option](const char* name, int value, const std::string& why) {
        if (option) *option = name;
        return setting(e, name, std::to_string(value)) + ", " + why;
    };
    // The name is tested first because everything after the mp3 branch takes the encoder to be
    // aacp.
    if (!isEncoderName(e.encoder)) {
        if (option) *option = "encoder";
        return setting(e, "encoder", e.encoder) + ", not an encoder (mp3, mpeg or aacp)";
    }
    if (e.channels != 1 && e.channels != 2) return problem("channels", e.channels, "an encoder takes 1 or 2 channels");
    if (e.samplerate <= 0) return problem("samplerate", e.samplerate, "not a sample rate");
    if (e.bitrate < kLowestBitRate)
        return problem("bitrate", e.bitrate, "below " + std::to_string(kLowestBitRate) + " bit/s");
    if (isMp3(e.encoder)) {
        if (!MP3ENC_SampleRateSupported(e.samplerate))
            return problem("samplerate", e.samplerate,
                           "not a rate the mp3 encoder takes (8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 "
                           "or 48000)");
        // MPEG-1 rates carry 32 to 320 kbit/s, the lower ones 8 to 160. The
        // encoder would pick another rate, and titles and pacing follow this one.
        const bool mpeg1 = e.samplerate >= 32000;
        // At 44100 Hz a bit rate of 24000 is refused, while at 22050 Hz it passes. The rate was
        // checked above, so 32000 Hz cleanly parts the two groups.
        const int low = mpeg1 ? 32000 : 8000, high = mpeg1 ? 320000 : 160000;
        if (e.bitrate < low || e.bitrate > high)
            return problem("bitrate", e.bitrate,
                           "the mp3 encoder takes " + std::to_string(low) + " to " + std::to_string(high) +
                               " bit/s at " + std::to_string(e.samplerate) + " Hz");
        if (e.mp3quality < 0 || e.mp3quality > 3)
            return problem("mp3quality", e.mp3quality, "the mp3 encoder takes 0 to 3");
        if (e.mp3mode != 0 && e.mp3mode != 1)
            return problem("mp3mode", e.mp3mode, "the mp3 encoder takes 0 (joint stereo) or 1 (stereo)");
        return std::string();
    }
    // Only aacp gets this far, since the mp3 branch returns in every case.
    if (!MPEG4ENC_SampleRateSupported(e.samplerate))
        return problem("samplerate", e.samplerate,
                       "not a rate the aacp encoder takes (7350, 8000, 11025, 12000, 16000, 22050, 24000, 32000, "
                       "44100, 48000, 64000, 88200 or 96000)");
    if (e.bitrate > kHighestAacBitRate)
        return problem("bitrate", e.bitrate, "above " + std::to_string(kHighestAacBitRate) + " bit/s");
    return std::string();
}

// The result is a raw pointer from new, or null for a name that isEncoderName refuses.
encoderBase* createEncoder(const endpointConfig& e)
{
    if (isMp3(e.encoder))
        return new mp3enc(false, e.samplerate, e.channels, e.bitrate, e.mp3quality, e.mp3mode, e.name);
    if (e.encoder == "aacp") return new aacenc(false, e.samplerate, e.channels, e.bitrate, e.name);
    return nullptr;
}

// Makes the same choice as createEncoder, but wraps the class in specific_encoder and passes true
// as the first argument.
abstractEncoder* createEncoderThread(const endpointConfig& e)
{
    if (isMp3(e.encoder))
        return new specific_encoder<mp3enc>(true, e.samplerate, e.channels, e.bitrate, e.mp3quality, e.mp3mode,
                                            e.name);
    if (e.encoder == "aacp") return new specific_encoder<aacenc>(true, e.samplerate, e.channels, e.bitrate, e.name);
    return nullptr;
}
