// The tag reader on MP3 files made by lame and ffmpeg from a sox tone, with the tags
// those tools write themselves, and on the same audio behind tags of our own builder.
#include "metadata/id3Reader.h"

#include "common/logCapture.h"
#include "id3TagBuilder.h"
#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using testLog::logLine;
using uniString::utf8;

namespace {

std::string s(const utf8& u) { return u.toStdString(); }

// Makes one short WAV tone per test, which lame() or ffmpeg() encodes to a named MP3 file with the
// tag options of the test. read() then runs readID3Tags on it, and contents() gives the raw bytes
// with which the reported size and offset are checked. The directory is removed with everything in
// it, so tests may add files of their own.
class id3ReaderOnEncodedFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vt_id3sys_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_wav = m_dir + "/tone.wav";
        run("sox -n -r 44100 -c 2 -b 16 '" + m_wav + "' synth 0.3 sine 440");
    }
    void TearDown() override { run("rm -rf '" + m_dir + "'"); }

    void run(const std::string& command)
    {
        const int rc = std::system((command + " >/dev/null 2>&1").c_str());
        // A failed ASSERT leaves only this function. The caller goes on without the output file,
        // and the test then stops at the ASSERT on read(), which cannot open it.
        ASSERT_EQ(rc, 0) << command;
    }

    // tagOptions goes into the shell command as it stands, so a value with blanks has to bring its
    // own quotes. The returned path is the encoded file.
    std::string lame(const std::string& name, const std::string& tagOptions)
    {
        const std::string out = m_dir + "/" + name;
        run("lame --quiet -b 128 " + tagOptions + " '" + m_wav + "' '" + out + "'");
        return out;
    }

    std::string ffmpeg(const std::string& name, const std::string& options)
    {
        const std::string out = m_dir + "/" + name;
        run("ffmpeg -nostdin -loglevel error -y -i '" + m_wav + "' " + options + " '" + out + "'");
        return out;
    }

    static id3test::bytes contents(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return id3test::bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // readID3Tags on the file; tagSize and tagOffset as the reader gives them.
    bool read(const std::string& path, metadata& tags, int64_t& tagSize, int64_t& tagOffset)
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr) << path;
        if (!f) return false;
        const bool found = readID3Tags(utf8(path), f, tagSize, tagOffset, tags);
        std::fclose(f);
        return found;
    }

    // The audio after an ID3v2 tag starts with an MPEG frame sync.
    static bool audioStartsAt(const id3test::bytes& file, int64_t offset)
    {
        return offset >= 0 && size_t(offset) + 1 < file.size() && file[offset] == 0xFF &&
               (file[offset + 1] & 0xE0) == 0xE0;
    }

    std::string m_dir;
    std::string m_wav;
    testLog::capture m_log;
};

}  // namespace

TEST_F(id3ReaderOnEncodedFiles, lameVersion3Latin1)
{
    const std::string path =
        lame("a.mp3", "--id3v2-only --id3v2-latin1 --tt Title --ta Artist --tl Album --ty 1999 --tc Comment "
                      "--tn 3/12 --tg Rock --tv 'TXXX=replaygain_track_gain=-6.5 db'");
    metadata tags;
    int64_t size = -1, offset = -1;
    ASSERT_TRUE(read(path, tags, size, offset));
    EXPECT_EQ(offset, 0);
    const id3test::bytes file = contents(path);
    // The tag starts at 0, so its size is also the offset of the first byte after it. The sync
    // found there shows that the reader counted lame's header and padding in full.
    EXPECT_TRUE(audioStartsAt(file, size));

    EXPECT_EQ(s(tags.getText("TIT2")), "Title");
    EXPECT_EQ(s(tags.getText("TPE1")), "Artist");
    EXPECT_EQ(s(tags.getText("TALB")), "Album");
    EXPECT_EQ(s(tags.getText("TYER")), "1999");
    EXPECT_EQ(s(tags.getText("TDRC")), "1999");  // derived from TYER
    EXPECT_EQ(s(tags.getText("COMM")), "Comment");
    EXPECT_EQ(s(tags.get("TRCK")->toXML("TRCK")), "<TRCK total=\"12\">3</TRCK>");
    // lame wrote the genre as a name here, and it is kept as text. The ID3v1 test below gets the
    // number 17 for the same genre.
    EXPECT_EQ(s(tags.get("TCON")->toXML("TCON")), "<TCON>Rock</TCON>");
    double gain = 0;
    EXPECT_TRUE(tags.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -6.5);
    EXPECT_TRUE(tags.contains("TSSE"));  // the encoder's own frame is kept too

    const std::vector<logLine> log = m_log.take();
    ASSERT_EQ(log.size(), 1u);
    // The size field in the header leaves out the 10 bytes of the header itself, while the
    // reported size includes them.
    EXPECT_EQ(log[0], logLine('I', "[ID3V2] Version 3.0, tagsize=" + std::to_string(size - 10) +
                                       ", unsync=0, xheader=0"));
}

// The options are given in UTF-8, lame stores them as UTF-16, and the reader has to return UTF-8
// again, so equal texts prove the whole round trip.
TEST_F(id3ReaderOnEncodedFiles, lameVersion3Utf16)
{
    const std::string path = lame("u.mp3", "--id3v2-only --id3v2-utf16 --tt 'Caf\xC3\xA9 \xC3\x9C' --ta 'Gr\xC3\xBC\xC3\x9F'");
    metadata tags;
    int64_t size = -1, offset = -1;
    ASSERT_TRUE(read(path, tags, size, offset));
    EXPECT_EQ(s(tags.getText("TIT2")), "Caf\xC3\xA9 \xC3\x9C");
    EXPECT_EQ(s(tags.getText("TPE1")), "Gr\xC3\xBC\xC3\x9F");
    EXPECT_TRUE(audioStartsAt(contents(path), size));
    m_log.take();
}

TEST_F(id3ReaderOnEncodedFiles, lameVersion1)
{
    const std::string path = lame("v1.mp3", "--id3v1-only --tt 'V1 Title' --ta 'V1 Artist' --tg Rock --ty 1998");
    metadata tags;
    int64_t size = -1, offset = -1;
    ASSERT_TRUE(read(path, tags, size, offset));
    const id3test::bytes file = contents(path);
    EXPECT_EQ(size, 128);
    // An ID3v1 tag is the last 128 bytes of the file, so its offset follows from the file length,
    // whatever lame wrote before it.
    EXPECT_EQ(offset, int64_t(file.size()) - 128);
    EXPECT_EQ(s(tags.getText("TIT2")), "V1 Title");
    EXPECT_EQ(s(tags.getText("TPE1")), "V1 Artist");
    EXPECT_EQ(s(tags.getText("TYER")), "1998");
    EXPECT_EQ(s(tags.getText("TCON")), "17");  // the ID3v1 genre number of Rock
    EXPECT_TRUE(m_log.take().empty());
}

// The file has an ID3v1 tag too, with the same title, so the title cannot tell which tag was read.
// The offset can: 0 for version 2, and the file length less 128 for version 1.
TEST_F(id3ReaderOnEncodedFiles, bothTagsPreferVersion2)
{
    const std::string path = lame("both.mp3", "--add-id3v2 --tt Both");
    metadata tags;
    int64_t size = -1, offset = -1;
    ASSERT_TRUE(read(path, tags, size, offset));
    EXPECT_EQ(offset, 0);
    EXPECT_TRUE(audioStartsAt(contents(path), size));
    EXPECT_EQ(s(tags.getText("TIT2")), "Both");
    m_log.take();
}

TEST_F(id3ReaderOnEncodedFiles, ffmpegVersion4)
{
    const std::string path =
        ffmpeg("f4.mp3", "-metadata title='FF title' -metadata artist='FF artist' -metadata date=2004-05-06 "
                         "-id3v2_version 4");
    metadata tags;
    int64_t size = -1, offset = -1;
    ASSERT_TRUE(read(path, tags, size, offset));
    EXPECT_TRUE(audioStartsAt(contents(path), size));
    EXPECT_EQ(s(tags.getText("TIT2")), "FF title");
    EXPECT_EQ(s(tags.getText("TPE1")), "FF artist");
    EXPECT_EQ(s(tags.getText("TDRC")), "2004-05-06");
    EXPECT_EQ(s(tags.getText("TYER")), "2004");  // derived from TDRC
    const std::vector<logLine> log = m_log.take();
    ASSERT_EQ(log.size(), 1u);
    // The first 25 characters end just before the tag size, which depends on what ffmpeg adds and
    // is left open here.
    EXPECT_EQ(log[0].second.substr(0, 25), "[ID3V2] Version 4.0, tags");
}

// ffmpeg splits the date for version 3 into TYER and TDAT. TDAT is day before month, so 6 May is
// 0605, and the reader has to swap the two parts to get 2004-05-06 back.
TEST_F(id3ReaderOnEncodedFiles, ffmpegVersion3DateParts)
{
    const std::string path = ffmpeg("f3.mp3", "-metadata date=2004-05-06 -id3v2_version 3");
    metadata tags;
    int64_t size = -1, offset = -1;
    ASSERT_TRUE(read(path, tags, size, offset));
    EXPECT_EQ(s(tags.getText("TYER")), "2004");
    EXPECT_EQ(s(tags.getText("TDAT")), "0605");
    EXPECT_EQ(s(tags.getText("TDRC")), "2004-05-06");  // derived from TYER and TDAT
    m_log.take();
}

TEST_F(id3ReaderOnEncodedFiles, refusedTagInFrontOfEncodedAudio)
{
    // An unsynchronised tag of our builder in front of lame's audio with its ID3v1 tag.
    const std::string encoded = lame("plain.mp3", "--id3v1-only --tt Fallback");
    id3test::tagSpec spec;
    // Flag 0x80 marks the tag as unsynchronised, for which readID3Tags turns to the ID3v1 tag at
    // the end of lame's file.
    spec.flags = 0x80;
    id3test::append(spec.frames, id3test::textFrame(3, "TIT2", "Refused"));
    id3test::bytes file = id3test::tag(spec);
    id3test::append(file, contents(encoded));
    const std::string path = m_dir + "/refused.mp3";
    ASSERT_TRUE(id3test::writeFile(path, file));

    metadata tags;
    int64_t size = -1, offset = -1;
    ASSERT_TRUE(read(path, tags, size, offset));
    EXPECT_EQ(size, 128);
    // The length is that of the joined file. The tag in front moves lame's bytes back, but its
    // ID3v1 tag still forms the last 128 bytes.
    EXPECT_EQ(offset, int64_t(file.size()) - 128);
    EXPECT_EQ(s(tags.getText("TIT2")), "Fallback");
    const std::vector<logLine> log = m_log.take();
    // The version line of the refused tag comes first and the reason second. Reading the ID3v1 tag
    // adds no line.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], logLine('E', "[ID3V2] Unsync not yet supported. File " + path));
}
