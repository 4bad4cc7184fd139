#pragma once
// Helpers of the decoder tests: a temporary folder per test, files written from bytes, RIFF
// WAVE images built chunk by chunk, a pcmSink that keeps every block it gets, and a fixture
// that opens images with a fresh decoder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/abstractDecoder.h"
#include "audio/decoderFactory.h"
#include "common/tempDir.h"
#include "metadata/metadata.h"
#include "support/fileUtils.h"
#include "support/uniString.h"

namespace decodertest {

typedef std::vector<uint8_t> bytes;

using testFiles::tempDir;

inline void writeFile(const std::string& path, const bytes& data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline bytes readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bytes cat(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

inline bytes le16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A chunk: id, size (the body's, unless given), body. No pad byte.
inline bytes chunk(const std::string& id, const bytes& body, int64_t size = -1)
{
    return cat(cat(text(id), le32(size >= 0 ? uint32_t(size) : uint32_t(body.size()))), body);
}

// The 16-byte "fmt " body; extra bytes (an extension) appended as given.
inline bytes fmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const bytes& extra = {},
                     int64_t bytesPerSecond = -1)
{
    const uint32_t align = channels * bits / 8;
    const uint32_t bps = bytesPerSecond >= 0 ? uint32_t(bytesPerSecond) : rate * align;
    return cat(cat(cat(cat(cat(cat(le16(tag), le16(channels)), le32(rate)), le32(bps)), le16(align)), le16(bits)),
               extra);
}

inline bytes riff(const bytes& chunks) { return cat(cat(text("RIFF"), le32(uint32_t(4 + chunks.size()))), cat(text("WAVE"), chunks)); }

inline bytes samplesToBytes(const std::vector<int16_t>& s)
{
    bytes out;
    for (int16_t v : s) {
        out.push_back(uint8_t(uint16_t(v)));
        out.push_back(uint8_t(uint16_t(v) >> 8));
    }
    return out;
}

// Interleaved ramp: sample i of channel c is (i * 7 + c * 1000) wrapped to 16 bits.
inline std::vector<int16_t> ramp(size_t frames, unsigned channels)
{
    std::vector<int16_t> out;
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) out.push_back(int16_t(uint16_t(i * 7 + c * 1000)));
    return out;
}

// Every block the collector got, in order. One collector is shared by the test program;
// reset it per test.
struct pcmBlock {
    uint32_t rate;
    uint32_t channels;
    std::vector<int16_t> samples;
    uint32_t byteCount;
};

inline std::vector<pcmBlock>& collected()
{
    static std::vector<pcmBlock> s_blocks;
    return s_blocks;
}

struct collectingSink final : pcmSink {
    void putPcm(uint32_t rate, uint32_t channels, const int16_t* data, uint32_t byteCount) override
    {
        collected().push_back({rate, channels, std::vector<int16_t>(data, data + byteCount / 2), byteCount});
    }
};

inline pcmSink& collect()
{
    static collectingSink s_sink;
    return s_sink;
}

inline std::vector<int16_t> collectedSamples()
{
    std::vector<int16_t> all;
    for (const pcmBlock& b : collected()) all.insert(all.end(), b.samples.begin(), b.samples.end());
    return all;
}

// The text of the std::exception the callable throws, or "no error".
template <typename F>
std::string errorText(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Runs a shell command (a tool making a fixture), its output discarded; fails the test when
// it does not succeed. Wrap redirections in parentheses.
inline void run(const std::string& command)
{
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(0, rc) << command;
}

// A file decoded to its end by the factory's decoder for a type word.
struct decoded {
    decoderOpenResult header;
    metadata tags;
    std::vector<pcmBlock> blocks;
    std::vector<int16_t> samples;
    std::string failure = "no error";
};

inline decoded decodeFile(const std::string& path, const char* type)
{
    decoded r;
    collected().clear();
    std::unique_ptr<abstractDecoder> d(decoderFactory().make(uniString::utf8(type)));
    if (!d) {
        r.failure = "no decoder";
        return r;
    }
    filePtr f(openFile(uniString::utf8(path), "rb"));
    if (!f) {
        r.failure = "cannot open";
        return r;
    }
    r.failure = errorText([&] {
        r.header = d->open(std::move(f), uniString::utf8(path), r.tags, collect());
        for (int steps = 0; d->decodeStep(); ++steps)
            if (steps > 1000000) throw std::runtime_error("never ends");
    });
    r.blocks = collected();
    r.samples = collectedSamples();
    return r;
}

// A fresh decoder of type D, which owns the file it opened.
template <typename D>
struct openedDecoder {
    std::unique_ptr<D> decoder{new D};
    decoderOpenResult result;
};

// Writes each image to a file of its own (named with the extension) and opens it, into a
// metadata record that holds something, to show that opening clears it.
template <typename D>
class decoderFileTest : public ::testing::Test {
protected:
    explicit decoderFileTest(const std::string& extension) : m_extension(extension) {}

    void openImage(openedDecoder<D>& f, const bytes& image)
    {
        const std::string path = m_dir.file("t" + std::to_string(++m_count) + "." + m_extension);
        writeFile(path, image);
        filePtr file(openFile(uniString::utf8(path), "rb"));
        ASSERT_TRUE(file);
        m_tags.clear();
        m_tags.set(metadata::TIT2(), new plainTextValue(std::vector<uniString::utf8>{uniString::utf8("left over")}));
        f.result = f.decoder->open(std::move(file), uniString::utf8(path), m_tags, collect());
    }

    // Steps to the end; the number of steps that returned true.
    int decodeAll(D& d)
    {
        int steps = 0;
        while (d.decodeStep()) {
            if (++steps > 100000) {
                ADD_FAILURE() << "never ends";
                break;
            }
        }
        return steps;
    }

    tempDir m_dir;
    metadata m_tags;

private:
    std::string m_extension;
    int m_count = 0;
};

}  // namespace decodertest
