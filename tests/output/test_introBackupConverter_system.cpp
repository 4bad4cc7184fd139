// The special-file converter with the real source-and-endpoint manager: the
// configured version-2.1 endpoints each get the intro file in their own
// format on their own server (checked with ffprobe), a refused endpoint
// before them changes nothing, and an empty file name clears the file on
// every server.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "audio/decodedDataBuffer.h"
#include "audio/decoderTestSupport.h"
#include "audio/pcmTestSupport.h"
#include "common/logCapture.h"
#include "hlx2peer.h"
#include "output/introBackupConverter.h"
#include "output/sourceAndEndpointManager.h"

using namespace outtest;

namespace {

// "codec_name,sample_rate,channels" of the first audio stream.
std::string probe(const std::string& path)
{
    // csv=p=0 prints the bare values without a section name, and stderr is thrown away, so a file
    // ffprobe cannot read, or a missing ffprobe, gives an empty string that matches no expected
    // format.
    const std::string command = "ffprobe -v error -select_streams a:0 -show_entries stream=codec_name,sample_rate,channels "
                                "-of csv=p=0 '" + path + "' 2>/dev/null";
    std::FILE* p = ::popen(command.c_str(), "r");
    // popen itself fails when the pipe or the shell cannot be created; a missing program shows up
    // as empty output instead.
    if (!p) return "no ffprobe";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The options the endpoints have in common, numbered for endpoint n: n = 2 gives password_2=pw,
// endpointname_2=ep2 and so on. The caller writes the suffix into more itself, and the closing
// newline lets the results be joined with +.
std::string endpointOptions(int n, const std::string& more)
{
    const std::string i = "_" + std::to_string(n);
    return "password" + i + "=pw\nendpointname" + i + "=ep" + std::to_string(n) + "\nserverip" + i + "=127.0.0.1\nhlxstreamid" + i +
           "=7\nhlxuserid" + i + "=dj\nhlxauth" + i + "=s3cret\n" + more + "\n";
}

class converterEndToEnd : public stallManagerFixture {
protected:
    void SetUp() override
    {
        stallManagerFixture::SetUp();
        // The encoders register with it; nothing is decoded into it.
        g_decodedDataBuffer = new decodedDataBuffer;
    }
    void TearDown() override
    {
        // The order matters: the flag lets the threads end, stop() then takes down the encoders,
        // and the buffer they registered with goes last. This also runs when a failed ASSERT has
        // left the test body early.
        setStopFlag(true);
        g_sourceAndEndpointManager.stop();
        delete g_decodedDataBuffer;
        g_decodedDataBuffer = nullptr;
        stallManagerFixture::TearDown();
    }
    // User, auth and stream ID repeat the hlx options of endpointOptions, so that the logins
    // match. The caller owns the peer.
    static hlx2peer* newPeer()
    {
        return new hlx2peer({"--user", "dj", "--auth", "s3cret", "--stream-id", "7", "--key", "k3y"});
    }
    testLog::capture m_log;
    tempDir m_work;
};

} // namespace

TEST_F(converterEndToEnd, eachVersion21ServerGetsTheIntroInItsEndpointsFormat)
{
    std::unique_ptr<hlx2peer> aacServer(newPeer()), mp3Server(newPeer());
    const std::string wav = m_work.file("intro.wav");
    {
        using namespace decodertest;
        // Three seconds in mono at 22,050 Hz: neither accepted endpoint uses that rate or channel
        // count, so the formats probed below can only come from a conversion.
        const std::vector<std::int16_t> pcm = pcmtest::tone(440.0, 22050, 1, 22050 * 3, 8000.0);
        writeFile(wav, riff(cat(chunk("fmt ", fmtBody(1, 1, 22050, 16)), chunk("data", samplesToBytes(pcm)))));
    }
    // Endpoint 1 points at the AAC server on purpose: were it not refused, a second upload would
    // turn up there.
    loadOptions("replaygaintmpdir=" + m_work.path() + "/\n" +
                // Refused at start (bit rate too low): it must not shift the others.
                endpointOptions(1, "outprotocol_1=3\nencoder_1=mp3\nbitrate_1=7999\nserverport_1=" +
                                       std::to_string(aacServer->port())) +
                endpointOptions(2, "outprotocol_2=3\nencoder_2=aacp\nbitrate_2=64000\nsamplerate_2=44100\nchannels_2=2"
                                   "\nserverport_2=" + std::to_string(aacServer->port())) +
                endpointOptions(3, "outprotocol_3=3\nencoder_3=mp3\nbitrate_3=128000\nsamplerate_3=48000\nchannels_3=2"
                                   "\nserverport_3=" + std::to_string(mp3Server->port())));
    g_sourceAndEndpointManager.start();
    // Two broadcasters stand against three configured endpoints, so broadcaster 0 belongs to
    // endpoint 2. The converter gets the full list and must still pair each format with the right
    // server.
    ASSERT_EQ(2u, g_sourceAndEndpointManager.broadcasterCount());
    std::vector<endpointConfig> endpoints;
    g_config.getEndpoints(endpoints);
    ASSERT_EQ(3u, endpoints.size());

    Tthread<specialFileConverter> converter(endpoints);
    converter.start();
    specialFileRequest intro;
    intro.action = 1;
    intro.file = uniString::utf8(wav);
    intro.type = 1;
    converter.post(intro);
    ASSERT_TRUE(waitFor([&] { return aacServer->uploads().size() == 1 && mp3Server->uploads().size() == 1; }, 60));
    EXPECT_EQ("aac,44100,2", probe(aacServer->file("upload-1.bin")));
    EXPECT_EQ("mp3,48000,2", probe(mp3Server->file("upload-1.bin")));
    EXPECT_NE(std::string::npos, aacServer->uploads()[0].find(" intro "));

    // The option emptied: every server forgets its intro.
    specialFileRequest clear;
    // The file name keeps its empty default, which turns the same action and type into a clear
    // request.
    clear.action = 1;
    clear.type = 1;
    converter.post(clear);
    EXPECT_TRUE(waitFor([&] { return aacServer->eventsOf("clear").size() == 1 && mp3Server->eventsOf("clear").size() == 1; },
                        30));
    // A request left at its defaults ends the converter's thread; the test has not set the stop
    // flag, so join() relies on it.
    specialFileRequest stop;
    converter.post(stop);
    converter.join();
    // Counted after the join, when the converter can send nothing more: the clear must not have
    // added an upload.
    EXPECT_EQ(1u, aacServer->uploads().size());
    EXPECT_EQ(1u, mp3Server->uploads().size());
    EXPECT_EQ(0u, m_log.countStartingWith("E [SPECIALFILECONVERTER]"));
}
