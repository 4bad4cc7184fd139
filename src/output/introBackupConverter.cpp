#include "output/introBackupConverter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "audio/abstractDecoder.h"
#include "audio/abstractEncoder.h"
#include "audio/decoderFactory.h"
#include "audio/dspChains.h"
#include "audio/resampler.h"
#include "config/config.h"
#include "metadata/metadata.h"
#include "output/baseBroadcaster.h"
#include "output/sourceAndEndpointManager.h"
#include "output/introBackupUpload.h"
#include "support/fileUtils.h"
#include "support/logTag.h"
#include "support/thread.h"

namespace {

inline constexpr logTag kConverterTag{"[SPECIALFILECONVERTER]"};

void debugLine(const std::string& text)
{
    if (g_config.fileconverterdebug()) kConverterTag.debug(text);
}

std::string str(const uniString::utf8& u) { return u.toStdString(); }

// Input frames handed to the resamplers at a time, whatever block the decoder
// delivered: the work buffers are sized for this many at each output's rate
// ratio and channel count, so that no rate or channel change outgrows them.
constexpr std::uint64_t kPieceFrames = 4096;
// Output frames a resampler may give beyond the ratio (its interpolation state).
constexpr std::uint64_t kResamplerSlackFrames = 16;

bool isVersion21(const endpointConfig& e) noexcept { return e.outprotocol == serverProtocol_v21; }

class managerTargets final : public specialFileTargets {
public:
    baseBroadcaster* broadcasterOf(std::size_t endpointIndex) override
    {
        return g_sourceAndEndpointManager.endpointBroadcaster(endpointIndex);
    }
};

// One output's temporary file in the replaygaintmpdir folder, made by mkstemp
// and written and handed over through that same descriptor, so that nothing
// can put another file under its name in between. Removed when the object
// goes, unless it was handed over.
class tempFile {
public:
    tempFile()
    {
        std::string folder = g_config.replaygaintmpdir();
        if (folder.empty()) folder = "./";
        if (folder.back() != '/') folder += '/';
        const std::string pattern = folder + "sfc-XXXXXX";
        std::string name = pattern;
        const int fd = ::mkostemp(&name[0], O_CLOEXEC);
        // A failed call may leave the template half filled in.
        m_name = uniString::utf8(fd < 0 ? pattern : name);
        debugLine("Opening temp file " + str(m_name));
        if (fd < 0) return;
        m_created = true;
        m_file.reset(::fdopen(fd, "w+b"));
        if (!m_file) ::close(fd);
    }
    ~tempFile()
    {
        m_file.reset();
        if (!m_created) return;
        debugLine("Removing temp file " + str(m_name));
        (void)removeFile(m_name);
    }
    tempFile(const tempFile&) = delete;
    tempFile& operator=(const tempFile&) = delete;

    bool open() const noexcept { return static_cast<bool>(m_file); }
    const uniString::utf8& name() const noexcept { return m_name; }
    void write(const std::uint8_t* data, std::size_t n)
    {
        if (n > 0 && std::fwrite(data, 1, n, m_file.get()) != n)
            throw std::runtime_error("I/O error writing to " + str(m_name));
    }
    // The open file for the broadcaster; the name stays this object's until handedOver.
    filePtr take()
    {
        if (std::fflush(m_file.get()) != 0) throw std::runtime_error("I/O error writing to " + str(m_name));
        return std::move(m_file);
    }
    void handedOver() noexcept { m_created = false; }

private:
    uniString::utf8 m_name;
    filePtr m_file;
    bool m_created = false;
};

} // namespace

// One request's decoding pass: the PCM sink of the decoder, and per
// version-2.1 endpoint its resampler, encoder, work buffers and temporary
// file. What was not handed over is removed when the object goes.
class specialFileConverter::conversion final : public pcmSink {
public:
    explicit conversion(const std::vector<endpointConfig>& endpoints) : m_endpoints(endpoints) {}

    // Through the converter gain chain. The chain's output is copied under
    // the chains' lock and encoded after it, so that the decode thread never
    // waits for the converter's encoders. Nothing is thrown into the decoder:
    // a failure is kept for rethrow.
    void putPcm(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data,
                std::uint32_t bytes) override
    {
        if (m_failure) return;
        try {
            std::uint32_t outRate = rate, outChannels = channels;
            if (g_dspChains) {
                g_dspChains->processConverter(rate, channels, data, bytes,
                                              [&](std::uint32_t r, std::uint32_t c, const std::int16_t* d,
                                                  std::uint32_t n) {
                                                  outRate = r;
                                                  outChannels = c;
                                                  m_chained.assign(d, d + n / 2);
                                              });
                diskFunc(outRate, outChannels, m_chained.data(), static_cast<std::uint32_t>(m_chained.size() * 2));
            } else {
                diskFunc(rate, channels, data, bytes);
            }
        } catch (...) {
            m_failure = std::current_exception();
        }
    }
    void rethrow()
    {
        if (m_failure) std::rethrow_exception(m_failure);
    }

    std::uint64_t pcmBytes() const noexcept { return m_pcmBytes; }
    bool anyOutput() const noexcept { return !m_outputs.empty(); }

    // The end of the file: what the resamplers and encoders still hold.
    void finish() { diskFunc(m_rate, m_channels, nullptr, 0); }

    // Every temporary file to its endpoint's broadcaster, open and after its
    // last byte. One that refuses it costs only its own file.
    void handOver(specialFileTargets& targets, int type)
    {
        for (output& o : m_outputs) {
            baseBroadcaster* b = targets.broadcasterOf(o.endpointIndex);
            if (!b) continue;
            try {
                b->relaySpecialFile(o.file->take(), o.file->name(), type);
                o.file->handedOver();
            } catch (const std::exception& e) {
                kConverterTag.error(e.what());
            }
        }
    }

private:
    struct output {
        std::size_t endpointIndex = 0;
        std::unique_ptr<resampler> resample;
        std::unique_ptr<encoderBase> encoder;
        std::unique_ptr<tempFile> file;
        std::vector<std::int16_t> pcm;
        std::vector<std::uint8_t> encoded;
    };

    void setUp()
    {
        for (std::size_t i = 0; i < m_endpoints.size(); ++i) {
            const endpointConfig& e = m_endpoints[i];
            // Settings the manager refused have no broadcaster to take a file.
            if (!isVersion21(e) || !encoderSettingsProblem(e).empty()) continue;
            m_outputs.emplace_back();
            output& o = m_outputs.back();
            o.endpointIndex = i;
            o.resample.reset(new resampler(static_cast<int>(m_rate), static_cast<int>(m_channels), e.samplerate,
                                           e.channels));
            o.encoder.reset(createEncoder(e));
            if (!o.encoder) throw std::runtime_error("Unknown encoder type " + e.encoder);
            o.encoder->setup();
            const std::uint64_t frames =
                kPieceFrames * static_cast<std::uint64_t>(e.samplerate) / m_rate + kResamplerSlackFrames;
            o.pcm.resize(static_cast<std::size_t>(frames * static_cast<std::uint64_t>(e.channels)));
            // Compressed audio never outgrows its PCM; the rest is what the codec still held.
            o.encoded.resize(o.pcm.size() * 2 + static_cast<std::size_t>(e.bitrate / 8) + 65536);
            o.file.reset(new tempFile);
            if (!o.file->open()) throw std::runtime_error("Could not create temp file " + str(o.file->name()));
            debugLine("Temp file " + str(o.file->name()) + " created");
        }
        if (m_outputs.empty()) throw std::runtime_error("Internal error, no HLX21 endpoints");
    }

    // An empty block flushes the encoder: only at the end.
    void encode(output& o, const std::int16_t* pcm, unsigned bytes)
    {
        const unsigned out = o.resample->process(pcm, bytes, o.pcm.data(), static_cast<unsigned>(o.pcm.size() * 2));
        if (out == 0 && bytes > 0) return;
        o.file->write(o.encoded.data(), o.encoder->demand_process(o.pcm.data(), out, o.encoded.data(),
                                                                  static_cast<unsigned>(o.encoded.size())));
    }

    void diskFunc(std::uint32_t rate, std::uint32_t channels, const std::int16_t* data, std::uint32_t bytes)
    {
        if (m_rate != 0 && m_rate != rate) throw std::runtime_error("diskFunc frequency mismatch");
        if (m_channels != 0 && m_channels != channels) throw std::runtime_error("diskFunc channels mismatch");
        m_rate = rate;
        m_channels = channels;
        if (m_outputs.empty()) setUp();
        if (bytes == 0) {
            for (output& o : m_outputs) encode(o, nullptr, 0);
            return;
        }
        const std::uint64_t pieceBytes = kPieceFrames * 2 * channels;
        for (std::uint64_t at = 0; at < bytes; at += pieceBytes) {
            const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(pieceBytes, bytes - at));
            for (output& o : m_outputs) encode(o, data + at / 2, n);
        }
        m_pcmBytes += bytes;
    }

    const std::vector<endpointConfig>& m_endpoints;
    std::uint32_t m_rate = 0;
    std::uint32_t m_channels = 0;
    std::uint64_t m_pcmBytes = 0;
    std::vector<output> m_outputs;
    std::vector<std::int16_t> m_chained;
    std::exception_ptr m_failure;
};


specialFileConverter::specialFileConverter(const std::vector<endpointConfig>& endpoints)
    : m_endpoints(endpoints), m_ownTargets(new managerTargets), m_targets(*m_ownTargets)
{
}

specialFileConverter::specialFileConverter(const std::vector<endpointConfig>& endpoints, specialFileTargets& targets)
    : m_endpoints(endpoints), m_targets(targets)
{
}

specialFileConverter::~specialFileConverter() = default;

void specialFileConverter::post(const specialFileRequest& request)
{
    if (request.action == 0) m_stopPosted = true;
    {
        stackLock guard(m_lock);
        m_requests.push_back(request);
    }
    m_wake.notify();
}

int specialFileConverter::operator()()
{
    try {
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
    } catch (...) {
        return -1;
    }
}

bool specialFileConverter::processRequest(const specialFileRequest& request)
{
    try {
        switch (request.action) {
        case 0:
            debugLine("Received stop message");
            return false;
        case 1:
            debugLine("Received convert message");
            if (request.file.empty())
                clear(request.type);
            else
                convert(request.file, request.type);
            return true;
        default:
            kConverterTag.warning("Unknown action code.");
            return true;
        }
    } catch (const std::exception& e) {
        kConverterTag.error(e.what());
    } catch (...) {
        kConverterTag.error("Fatal unknown exception");
    }
    return true;
}

bool specialFileConverter::anyVersion21() const noexcept
{
    for (const endpointConfig& e : m_endpoints)
        if (isVersion21(e)) return true;
    return false;
}

void specialFileConverter::clear(int type)
{
    debugLine(std::string("Clearing file type ") + specialFileTypeName(type));
    for (std::size_t i = 0; i < m_endpoints.size(); ++i) {
        if (!isVersion21(m_endpoints[i])) continue;
        baseBroadcaster* b = m_targets.broadcasterOf(i);
        if (!b) continue;
        try {
            b->clearSpecialFiles(type);
        } catch (const std::exception& e) {
            kConverterTag.error(e.what());
        }
    }
}

void specialFileConverter::convert(const uniString::utf8& file, int type)
{
    const std::string name = str(file);
    debugLine("Converting file " + name + " type " + specialFileTypeName(type));
    if (!anyVersion21()) {
        kConverterTag.warning("No Helixon (Vantor 2) endpoints");
        return;
    }
    if (stopping()) return;

    // The decoder holds the sink: it goes first.
    conversion pass(m_endpoints);
    std::unique_ptr<abstractDecoder> decoder = decoderFactory().make(fileExtension(file));
    if (!decoder) throw std::runtime_error("Could not find a decoder for file " + name);
    debugLine("Decoder for " + name + " created");
    filePtr source(openFile(file, "rb"));
    if (!source) throw std::runtime_error("could not open file " + name);
    debugLine("File " + name + " is opened");

    metadata tags;
    (void)decoder->open(std::move(source), file, tags, pass);
    pass.rethrow();
    double gain = 0.0;
    const bool found = tags.getReplayGain(gain);
    if (g_dspChains) g_dspChains->converterReplayGain(found, gain);

    while (!stopping()) {
        const bool more = decoder->decodeStep();
        pass.rethrow();
        if (!more) break;
        // Leaves the processor to the live road between steps.
        (void)selectSleep(0, 1000);
    }
    debugLine("File decoded " + std::to_string(pass.pcmBytes()) + " bytes");
    if (stopping()) throw std::runtime_error("Killed");
    decoder.reset();
    if (!pass.anyOutput()) {
        // Nothing to send: a server would refuse an empty file anyway.
        kConverterTag.warning("No audio in file " + name + ", nothing sent");
        return;
    }
    pass.finish();
    pass.handOver(m_targets, type);
}
