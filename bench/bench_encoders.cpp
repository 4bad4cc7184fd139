// Seconds of audio encoded per CPU-second, through our plain encoders (createEncoder,
// demand_process) and through the bare libraries on the same PCM, with the overhead of ours.
// Exit status 1 when an overhead reaches 5 %.
//
//   bench_encoders [seconds of audio per run, default 30] [runs per side, default 3]
//   bench_encoders --bare FILE RATE CHANNELS
//   bench_encoders --paced FILE RATE CHANNELS SECONDS [BLOCK_MS, default 200]
//
// The second form prints only the bare libraries' CPU-seconds per second of audio on the PCM of
// FILE (16-bit little-endian, interleaved), for MP3 128k and AAC 96k, one line each
// ("bare mp3 128000 0.0123", the median of three runs): what bench/bench_waits.py sets beside
// the whole program. The third form feeds the first SECONDS of FILE to the bare libraries the
// way the program does, one block of BLOCK_MS (the program's 200 ms) at a time in real time,
// sleeping between blocks, and prints the CPU-seconds per second of audio of the library calls
// alone, one line per codec ("paced mp3 128000 0.0150"): the bare codec's own cost of running
// in real time.

#include <lame/lame.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <time.h>

#include <cerrno>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/abstractEncoder.h"
#include "config/configRecords.h"

namespace {

struct benchCase {
    const char* label;
    const char* encoder;
    int rate, channels, bitRate;
};

const benchCase CASES[] = {
    {"MP3 128k 44.1/2", "mp3", 44100, 2, 128000},
    {"MP3 64k 22.05/1", "mp3", 22050, 1, 64000},
    {"AAC 96k 44.1/2", "aacp", 44100, 2, 96000},
    {"AAC 128k 48/2", "aacp", 48000, 2, 128000},
};

const size_t CHUNK_BYTES = 65536; // what an encoder thread takes per load

double cpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// Something like music: a few drifting partials, a beat and some noise, at about -10 dBFS.
std::vector<int16_t> programme(int rate, int channels, double seconds)
{
    std::mt19937 noise(12345);
    std::normal_distribution<double> n(0.0, 600.0);
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> pcm(frames * channels);
    const double freqs[] = {110.0, 220.5, 329.6, 440.0, 659.3, 1318.5, 3520.0};
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        double v = 0.0;
        for (size_t k = 0; k < sizeof(freqs) / sizeof(freqs[0]); ++k)
            v += 1200.0 / (k + 1) * std::sin(2 * M_PI * freqs[k] * (1.0 + 0.01 * std::sin(t * (k + 1))) * t);
        v *= 0.6 + 0.4 * std::fabs(std::sin(M_PI * 2.0 * t)); // 120 beats a minute
        for (int c = 0; c < channels; ++c) {
            const double s = v * (c == 0 ? 1.0 : 0.8) + n(noise);
            pcm[i * channels + c] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, s)));
        }
    }
    return pcm;
}

size_t runOurs(const benchCase& c, const std::vector<int16_t>& pcm)
{
    endpointConfig e;
    e.encoder = c.encoder;
    e.samplerate = c.rate;
    e.channels = c.channels;
    e.bitrate = c.bitRate;
    std::unique_ptr<encoderBase> enc(createEncoder(e));
    if (!enc) throw std::runtime_error("no encoder");
    enc->setup();
    std::vector<uint8_t> out(1 << 20);
    size_t total = 0;
    const size_t bytes = pcm.size() * 2;
    for (size_t pos = 0; pos < bytes; pos += CHUNK_BYTES) {
        const unsigned n = static_cast<unsigned>(std::min(CHUNK_BYTES, bytes - pos));
        total += enc->demand_process(pcm.data() + pos / 2, n, out.data(), static_cast<unsigned>(out.size()));
    }
    total += enc->demand_process(pcm.data(), 0, out.data(), static_cast<unsigned>(out.size()));
    return total;
}

lame_t openBareLame(const benchCase& c)
{
    lame_t l = lame_init();
    lame_set_in_samplerate(l, c.rate);
    lame_set_out_samplerate(l, c.rate);
    lame_set_num_channels(l, c.channels);
    lame_set_mode(l, c.channels == 1 ? MONO : JOINT_STEREO);
    lame_set_VBR(l, vbr_off);
    lame_set_brate(l, c.bitRate / 1000);
    lame_set_quality(l, 5); // what mp3quality 0 stands for
    lame_set_bWriteVbrTag(l, 0);
    lame_set_write_id3tag_automatic(l, 0);
    if (lame_init_params(l) < 0) throw std::runtime_error("lame_init_params");
    return l;
}

// One call of LAME on frames frames (per channel) at pcm; the bytes it gave.
size_t encodeBareLame(lame_t l, const benchCase& c, const int16_t* pcm, int frames, std::vector<uint8_t>& out)
{
    int r;
    if (c.channels == 1)
        r = lame_encode_buffer(l, pcm, pcm, frames, out.data(), static_cast<int>(out.size()));
    else
        r = lame_encode_buffer_interleaved(l, const_cast<short*>(pcm), frames, out.data(), static_cast<int>(out.size()));
    if (r < 0) throw std::runtime_error("lame_encode_buffer");
    return static_cast<size_t>(r);
}

size_t runBareLame(const benchCase& c, const std::vector<int16_t>& pcm)
{
    lame_t l = openBareLame(c);
    std::vector<uint8_t> out(1 << 20);
    size_t total = 0;
    const size_t values = pcm.size();
    const size_t chunk = CHUNK_BYTES / 2;
    for (size_t pos = 0; pos < values; pos += chunk) {
        const int frames = static_cast<int>(std::min(chunk, values - pos) / c.channels);
        total += encodeBareLame(l, c, pcm.data() + pos, frames, out);
    }
    total += static_cast<size_t>(lame_encode_flush(l, out.data(), static_cast<int>(out.size())));
    lame_close(l);
    return total;
}

// libavcodec's AAC encoder called directly, fed whole frames of interleaved 16-bit PCM.
class bareAac {
public:
    explicit bareAac(const benchCase& c) : m_channels(c.channels)
    {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        m_ctx = avcodec_alloc_context3(codec);
        m_ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m_ctx->sample_rate = c.rate;
        m_ctx->bit_rate = c.bitRate;
        m_ctx->profile = FF_PROFILE_AAC_LOW;
        m_ctx->time_base = AVRational{1, c.rate};
        av_channel_layout_default(&m_ctx->ch_layout, c.channels);
        if (avcodec_open2(m_ctx, codec, nullptr) < 0) throw std::runtime_error("avcodec_open2");
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        m_frame->format = AV_SAMPLE_FMT_FLTP;
        m_frame->sample_rate = c.rate;
        m_frame->nb_samples = m_ctx->frame_size;
        av_channel_layout_copy(&m_frame->ch_layout, &m_ctx->ch_layout);
        av_frame_get_buffer(m_frame, 0);
    }
    ~bareAac()
    {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_ctx);
    }
    bareAac(const bareAac&) = delete;
    bareAac& operator=(const bareAac&) = delete;

    size_t frameSize() const { return static_cast<size_t>(m_ctx->frame_size); }

    // Encodes n frames (per channel, at most frameSize) at pcm; the bytes it gave.
    size_t encode(const int16_t* pcm, int n)
    {
        av_frame_make_writable(m_frame);
        m_frame->nb_samples = n;
        for (int ch = 0; ch < m_channels; ++ch) {
            float* plane = reinterpret_cast<float*>(m_frame->data[ch]);
            for (int i = 0; i < n; ++i) plane[i] = pcm[i * m_channels + ch] * (1.0f / 32768.0f);
        }
        m_frame->pts = m_pts;
        m_pts += n;
        if (avcodec_send_frame(m_ctx, m_frame) < 0) throw std::runtime_error("avcodec_send_frame");
        return receive();
    }
    size_t flush()
    {
        avcodec_send_frame(m_ctx, nullptr);
        return receive();
    }

private:
    size_t receive()
    {
        size_t total = 0;
        while (avcodec_receive_packet(m_ctx, m_packet) == 0) {
            total += static_cast<size_t>(m_packet->size);
            av_packet_unref(m_packet);
        }
        return total;
    }

    const int m_channels;
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
    int64_t m_pts = 0;
};

size_t runBareAac(const benchCase& c, const std::vector<int16_t>& pcm)
{
    bareAac aac(c);
    size_t total = 0;
    const size_t frames = pcm.size() / c.channels;
    for (size_t pos = 0; pos < frames; pos += aac.frameSize()) {
        const int n = static_cast<int>(std::min(aac.frameSize(), frames - pos));
        total += aac.encode(pcm.data() + pos * c.channels, n);
    }
    return total + aac.flush();
}

std::vector<int16_t> readPcm(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("readPcm cannot open ") + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(bytes.size() / 2);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    return pcm;
}

int bareOnly(const char* path, int rate, int channels)
{
    const std::vector<int16_t> pcm = readPcm(path);
    const double seconds = static_cast<double>(pcm.size() / channels) / rate;
    if (seconds <= 0.0) throw std::runtime_error("bareOnly no PCM");
    const benchCase cases[] = {{"mp3", "mp3", rate, channels, 128000}, {"aac", "aacp", rate, channels, 96000}};
    for (const benchCase& c : cases) {
        const bool mp3 = std::string(c.encoder) == "mp3";
        // The median, as the whole program's figure is a mean over its window, not its best moment.
        double runs[3];
        for (double& run : runs) {
            const double t = cpuSeconds();
            (void)(mp3 ? runBareLame(c, pcm) : runBareAac(c, pcm));
            run = cpuSeconds() - t;
        }
        std::sort(runs, runs + 3);
        std::printf("bare %s %d %.6f\n", c.label, c.bitRate, runs[1] / seconds);
    }
    return 0;
}

// The library calls' CPU time when fed one block of blockMs at a time in real time.
struct pacedFeed {
    pacedFeed(int rate, int blockMs)
        : blockFrames(static_cast<size_t>(rate) * blockMs / 1000), blockNs(static_cast<int64_t>(blockMs) * 1000000)
    {
        clock_gettime(CLOCK_MONOTONIC, &next);
    }
    // Runs encode on the block, then sleeps until the block's time is up.
    template <typename F>
    void block(F encode)
    {
        const double t = cpuSeconds();
        encode();
        cpu += cpuSeconds() - t;
        next.tv_nsec += blockNs;
        while (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    const size_t blockFrames;
    const int64_t blockNs;
    timespec next;
    double cpu = 0.0;
};

double pacedLame(const benchCase& c, const std::vector<int16_t>& pcm, int blockMs)
{
    lame_t l = openBareLame(c);
    std::vector<uint8_t> out(1 << 20);
    pacedFeed feed(c.rate, blockMs);
    const size_t values = feed.blockFrames * c.channels;
    for (size_t pos = 0; pos + values <= pcm.size(); pos += values)
        feed.block([&] { (void)encodeBareLame(l, c, pcm.data() + pos, static_cast<int>(feed.blockFrames), out); });
    lame_close(l);
    return feed.cpu;
}

double pacedAac(const benchCase& c, const std::vector<int16_t>& pcm, int blockMs)
{
    bareAac aac(c);
    pacedFeed feed(c.rate, blockMs);
    const size_t frames = pcm.size() / c.channels;
    size_t pos = 0;  // the AAC frames that begin inside each block are encoded with it
    for (size_t end = feed.blockFrames; end <= frames; end += feed.blockFrames)
        feed.block([&] {
            for (; pos < end && pos + aac.frameSize() <= frames; pos += aac.frameSize())
                (void)aac.encode(pcm.data() + pos * c.channels, static_cast<int>(aac.frameSize()));
        });
    return feed.cpu;
}

int pacedOnly(const char* path, int rate, int channels, double seconds, int blockMs)
{
    std::vector<int16_t> pcm = readPcm(path);
    pcm.resize(std::min(pcm.size(), static_cast<size_t>(seconds * rate) * channels));
    const double audio = static_cast<double>(pcm.size() / channels) / rate;
    if (audio <= 0.0 || blockMs <= 0) throw std::runtime_error("pacedOnly no PCM or no block length");
    const benchCase mp3 = {"mp3", "mp3", rate, channels, 128000};
    const benchCase aac = {"aac", "aacp", rate, channels, 96000};
    std::printf("paced %s %d %.6f\n", mp3.label, mp3.bitRate, pacedLame(mp3, pcm, blockMs) / audio);
    std::printf("paced %s %d %.6f\n", aac.label, aac.bitRate, pacedAac(aac, pcm, blockMs) / audio);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    av_log_set_level(AV_LOG_ERROR); // the bare side's statistics lines
    try {
        if (argc == 5 && std::string(argv[1]) == "--bare") return bareOnly(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        if ((argc == 6 || argc == 7) && std::string(argv[1]) == "--paced")
            return pacedOnly(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]),
                             argc == 7 ? std::atoi(argv[6]) : 200);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    int status = 0;
    std::printf("%-18s %14s %14s %9s\n", "case", "ours (x RT)", "bare (x RT)", "overhead");
    for (const benchCase& c : CASES) {
        const std::vector<int16_t> pcm = programme(c.rate, c.channels, seconds);
        const bool mp3 = std::string(c.encoder) == "mp3";
        double ours = 1e30, bare = 1e30; // best of the runs: the least disturbed
        size_t oursBytes = 0, bareBytes = 0;
        for (int r = 0; r < runs; ++r) {
            double t = cpuSeconds();
            bareBytes = mp3 ? runBareLame(c, pcm) : runBareAac(c, pcm);
            bare = std::min(bare, cpuSeconds() - t);
            t = cpuSeconds();
            oursBytes = runOurs(c, pcm);
            ours = std::min(ours, cpuSeconds() - t);
        }
        const double overhead = (ours / bare - 1.0) * 100.0;
        std::printf("%-18s %14.1f %14.1f %8.2f%%   (%zu / %zu bytes)\n", c.label, seconds / ours, seconds / bare,
                    overhead, oursBytes, bareBytes);
        if (overhead >= 5.0) status = 1;
    }
    return status;
}
