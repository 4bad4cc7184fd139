#ifndef VT_TESTS_PLATFORM_ENCODEDAUDIO_H
#define VT_TESTS_PLATFORM_ENCODEDAUDIO_H

// Helpers for tests that check encoded audio: tone generation, MPEG and ADTS frame walks,
// and (for "system" tests) decoding again with ffprobe/ffmpeg and finding the tone's frequency.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/tempDir.h"

namespace encodedAudio
{

// Interleaved 16-bit tone, the same frequency in every channel, at -6 dBFS.
inline std::vector<int16_t> tone(double hz, int rate, int channels, double seconds)
{
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> pcm(frames * channels);
    for (size_t i = 0; i < frames; ++i)
    {
        const double v = 16384.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate);
        for (int c = 0; c < channels; ++c)
            pcm[i * channels + c] = static_cast<int16_t>(std::lrint(v));
    }
    return pcm;
}

inline std::vector<float> toFloat(const std::vector<int16_t>& pcm)
{
    std::vector<float> f(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i)
        f[i] = static_cast<float>(pcm[i]) * 3.0517578125e-05f;
    return f;
}

using testFiles::tempDir;

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Standard output of a shell command; exit status in *status.
inline std::string run(const std::string& command, int* status = nullptr)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status)
        *status = rc;
    return out;
}

struct probeResult
{
    std::string codec;
    std::string profile;
    int sampleRate = 0;
    int channels = 0;
};

inline probeResult probe(const std::string& path)
{
    probeResult r;
    const std::string text = run("ffprobe -v error -select_streams a:0 -show_entries "
                                 "stream=codec_name,profile,sample_rate,channels "
                                 "-of default=noprint_wrappers=1 '" + path + "'");
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
        {
            const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
            if (key == "codec_name")
                r.codec = value;
            else if (key == "profile")
                r.profile = value;
            else if (key == "sample_rate")
                r.sampleRate = std::atoi(value.c_str());
            else if (key == "channels")
                r.channels = std::atoi(value.c_str());
        }
        pos = end + 1;
    }
    return r;
}

// Decodes the file to interleaved 16-bit PCM at its own rate and channel count.
inline std::vector<int16_t> decode(const std::string& path)
{
    const std::string raw = run("ffmpeg -v error -i '" + path + "' -f s16le -acodec pcm_s16le -");
    std::vector<int16_t> pcm(raw.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(raw[2 * i]) |
                                      (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
    return pcm;
}

// Frequency of the strongest bin of channel `channel` over a power-of-two window taken from the
// middle of the signal (away from codec delay and padding).
inline double peakFrequency(const std::vector<int16_t>& pcm, int rate, int channels, int channel = 0)
{
    const size_t frames = pcm.size() / channels;
    size_t n = 1;
    while (n * 2 <= frames / 2 && n < 65536)
        n *= 2;
    if (n < 256)
        return 0.0;
    const size_t start = (frames - n) / 2;
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < n; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (n - 1)); // Hann
        a[i] = w * pcm[(start + i) * channels + channel];
    }
    for (size_t i = 1, j = 0; i < n; ++i) // bit reversal
    {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1)
    {
        const std::complex<double> wl = std::polar(1.0, -2.0 * M_PI / len);
        for (size_t i = 0; i < n; i += len)
        {
            std::complex<double> w(1.0);
            for (size_t k = 0; k < len / 2; ++k)
            {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
    size_t best = 1;
    for (size_t k = 1; k < n / 2; ++k)
    {
        if (std::abs(a[k]) > std::abs(a[best]))
            best = k;
    }
    return static_cast<double>(best) * rate / static_cast<double>(n);
}

// One frame found by walking a byte stream.
struct frameInfo
{
    size_t offset;
    size_t length;
    int bitRate;    // MPEG audio only
    int sampleRate;
    int channels;
    int profile;    // ADTS only: object type minus one
};

// Walks MPEG audio Layer III frames from the first byte. Returns false (and stops) at the first
// byte that does not start a valid header; `frames` holds those found before.
inline bool walkMpegFrames(const std::vector<uint8_t>& s, std::vector<frameInfo>& frames)
{
    static const int brV1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int brV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int srV1[3] = {44100, 48000, 32000};
    size_t pos = 0;
    while (pos < s.size())
    {
        if (pos + 4 > s.size() || s[pos] != 0xFF || (s[pos + 1] & 0xE0) != 0xE0)
            return false;
        const int version = (s[pos + 1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
        const int layer = (s[pos + 1] >> 1) & 3;    // 1 = Layer III
        const int bri = s[pos + 2] >> 4, sri = (s[pos + 2] >> 2) & 3, pad = (s[pos + 2] >> 1) & 1;
        if (version == 1 || layer != 1 || bri == 0 || bri == 15 || sri == 3)
            return false;
        const int br = (version == 3 ? brV1[bri] : brV2[bri]) * 1000;
        const int sr = srV1[sri] / (version == 3 ? 1 : version == 2 ? 2 : 4);
        const size_t len = static_cast<size_t>((version == 3 ? 144 : 72) * br / sr + pad);
        const int ch = ((s[pos + 3] >> 6) == 3) ? 1 : 2;
        frames.push_back({pos, len, br, sr, ch, 0});
        pos += len;
    }
    return pos == s.size();
}

// Walks ADTS packets from the first byte, like walkMpegFrames.
inline bool walkAdtsFrames(const std::vector<uint8_t>& s, std::vector<frameInfo>& frames)
{
    static const int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                  22050, 16000, 12000, 11025, 8000,  7350};
    size_t pos = 0;
    while (pos < s.size())
    {
        if (pos + 7 > s.size() || s[pos] != 0xFF || (s[pos + 1] & 0xF6) != 0xF0)
            return false;
        const int profile = s[pos + 2] >> 6;
        const int sfi = (s[pos + 2] >> 2) & 0xF;
        const int ch = ((s[pos + 2] & 1) << 2) | (s[pos + 3] >> 6);
        const size_t len = (static_cast<size_t>(s[pos + 3] & 3) << 11) |
                           (static_cast<size_t>(s[pos + 4]) << 3) | (s[pos + 5] >> 5);
        if (sfi > 12 || len < 7)
            return false;
        frames.push_back({pos, len, 0, rates[sfi], ch, profile});
        pos += len;
    }
    return pos == s.size();
}

inline bool contains(const std::vector<uint8_t>& s, const std::string& word)
{
    return std::search(s.begin(), s.end(), word.begin(), word.end()) != s.end();
}

}

#endif
