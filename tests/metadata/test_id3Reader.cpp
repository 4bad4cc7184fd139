// The ID3v1 and ID3v2 readers on tags built byte by byte, malformed ones included.
#include "metadata/id3Reader.h"

#include "common/logCapture.h"
#include "id3TagBuilder.h"
#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <string>
#include <utility>
#include <vector>

using namespace id3test;
using testLog::logLine;
using uniString::utf8;

namespace {

std::string s(const utf8& u) { return u.toStdString(); }

typedef std::vector<std::pair<std::string, std::string>> entryList;

// Flattens a record into pairs of identifier and text, in the order in which the record gives its
// entries. The expected lists are therefore sorted by identifier and not in frame order: TIT2 is
// written first in version3Tag, yet APIC leads its list. The record comes in by reference because
// a copy would gain an entry.
entryList entries(const metadata& m)
{
    entryList out;
    for (const auto& e : m) out.emplace_back(e.first, s(metadata::valueText(e.second)));
    return out;
}

// Gives each test a temporary directory and a captured log. A test builds its bytes, read() stores
// them through makeFile(), runs readID3Tags on the open file and fills a result with the return
// value, size, offset, tags and log lines. Tests that call the readers themselves use makeFile()
// alone, so that their files are removed too.
class id3Reader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vt_id3_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so the files have to go first. A file that was
        // not made through makeFile() would keep the directory alive.
        for (const std::string& f : m_files) unlink(f.c_str());
        rmdir(m_dir.c_str());
    }

    std::string makeFile(const bytes& content)
    {
        // The count of files made so far is the number in the name, so the name must be built
        // before push_back: the first file is f0.mp3, the next f1.mp3.
        const std::string path = m_dir + "/f" + std::to_string(m_files.size()) + ".mp3";
        m_files.push_back(path);
        // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
        // function that returns a string.
        EXPECT_TRUE(writeFile(path, content));
        return path;
    }

    // Filled in place: copying would add the record's encoder entry.
    struct result {
        result() = default;
        result(const result&) = delete;
        bool found = false;
        // No successful read gives -1, so a size or offset that the reader forgot to set shows up
        // in the comparison.
        int64_t size = -1;
        int64_t offset = -1;
        metadata tags;
        std::vector<logLine> log;
    };

    // readID3Tags on a file of the given bytes.
    void read(const bytes& content, result& r)
    {
        const std::string path = makeFile(content);
        // Log messages hold the full path, which is made up here, so the tests need it to build
        // the lines they expect.
        m_lastPath = path;
        FILE* f = std::fopen(path.c_str(), "rb");
        EXPECT_NE(f, nullptr);
        // A failed EXPECT does not leave the function, so a null file has to be stopped here
        // before fseek.
        if (!f) return;
        std::fseek(f, 7, SEEK_SET);  // the reader may start anywhere
        r.found = readID3Tags(utf8(path), f, r.size, r.offset, r.tags);
        std::fclose(f);
        // Taken once per read, so a test that reads in a loop can check the exact lines of the
        // current row.
        r.log = m_log.take();
    }

    std::string m_dir;
    std::vector<std::string> m_files;
    std::string m_lastPath;
    testLog::capture m_log;
};

// Lays out a file as tag, audio, tail. An ID3v1 tag passed as the tail ends up in the last 128
// bytes, the only place where that format is looked for.
bytes withAudio(const bytes& tagBytes, const bytes& tail = bytes())
{
    bytes out = tagBytes;
    append(out, audio());
    append(out, tail);
    return out;
}

// The fallback tag behind the ID3v2 tags. Its texts differ from those in the frames, so a title of
// "V1 title" tells which of the two tags was used. Its genre is 0, which stores no TCON entry.
const bytes& plainV1()
{
    static const bytes t = v1Tag("V1 title", "V1 artist", "", "2001", "", 0);
    return t;
}

// The information line logged for an ID3v2 header. tagSize is the size field of the header, which
// leaves out the 10 header bytes, hence the t.size() - 10 in the callers.
std::string versionLine(int major, int revision, size_t tagSize, int unsync, int xheader)
{
    return "[ID3V2] Version " + std::to_string(major) + "." + std::to_string(revision) +
           ", tagsize=" + std::to_string(tagSize) + ", unsync=" + std::to_string(unsync) +
           ", xheader=" + std::to_string(xheader);
}

}  // namespace

TEST_F(id3Reader, version3Tag)
{
    tagSpec spec;
    spec.version = 3;
    append(spec.frames, textFrame(3, "TIT2", "Title"));
    append(spec.frames, textFrame(3, "TPE1", "Artist"));
    append(spec.frames, textFrame(3, "TALB", "Album"));
    append(spec.frames, textFrame(3, "TCON", "(17)Rock"));
    append(spec.frames, textFrame(3, "TRCK", "3/12"));
    // The length is given because a plain literal would end at its first zero byte. Here it is 1
    // for the encoding, 3 for the language, 4 + 1 for the description and its zero, and 9 for the
    // text: 18 bytes.
    append(spec.frames, frame(3, "COMM", raw(std::string("\0engdesc\0A comment", 18))));
    // Encoding byte, 21 characters of description, a zero and 7 characters of value make 30.
    // getReplayGain below finds the gain through this description.
    append(spec.frames, frame(3, "TXXX", raw(std::string("\0replaygain_track_gain\0-6.5 db", 30))));
    // Encoding, "image/png" with its zero, picture type 3, an empty description and four picture
    // bytes. The entry's text is the Base64 form of the picture alone: 89 50 4E 47 becomes
    // iVBORw==.
    append(spec.frames, frame(3, "APIC", raw(std::string("\0image/png\0\x03\0\x89PNG", 17))));
    // An owner text with its zero, the rating 0xFF and a four-byte play counter. Only the rating,
    // 255, is the text of the entry.
    append(spec.frames, frame(3, "POPM", raw(std::string("a@b\0\xFF\0\0\x01\0", 9))));
    append(spec.frames, frame(3, "WOAR", raw("http://artist.example/")));
    spec.padding = 64;
    const bytes t = tag(spec);
    result r;
    // A valid ID3v1 tag stands at the end as well. As the ID3v2 tag is accepted, none of its
    // values may appear in the record.
    read(withAudio(t, plainV1()), r);

    ASSERT_TRUE(r.found);
    // The reported size takes in the 10 header bytes and the 64 bytes of padding, so it is also
    // the offset at which the audio starts.
    EXPECT_EQ(r.size, int64_t(t.size()));
    EXPECT_EQ(r.offset, 0);
    const entryList expected = {
        {"APIC", "iVBORw=="}, {"COMM", "A comment"}, {"POPM", "255"},  {"TALB", "Album"},
        {"TCON", "17"},       {"TIT2", "Title"},     {"TPE1", "Artist"}, {"TRCK", "3"},
        {"TXXX", "-6.5 db"},  {"WOAR", "http://artist.example/"},
    };
    EXPECT_EQ(entries(r.tags), expected);
    double gain = 0;
    EXPECT_TRUE(r.tags.getReplayGain(gain));
    EXPECT_DOUBLE_EQ(gain, -6.5);
    // The text of an entry leaves out side information such as language, description or track
    // total. It is kept all the same and shows in the XML form: "3/12" has the text 3 and a total
    // of 12.
    EXPECT_EQ(s(r.tags.get("COMM")->toXML("COMM")), "<COMM language=\"eng\" id=\"desc\">A comment</COMM>");
    EXPECT_EQ(s(r.tags.get("TRCK")->toXML("TRCK")), "<TRCK total=\"12\">3</TRCK>");
    EXPECT_EQ(r.log, (std::vector<logLine>{{'I', versionLine(3, 0, t.size() - 10, 0, 0)}}));
}

TEST_F(id3Reader, version4TagWithSyncsafeSizesAndUnicode)
{
    // A frame body above 127 bytes tells syncsafe sizes from big-endian ones.
    const std::string longTitle(200, 'x');
    bytes utf16Artist{1, 0xFF, 0xFE, 'B', 0, 0xE9, 0, 0, 0};  // "Bé", little-endian with mark
    tagSpec spec;
    spec.version = 4;
    // A length of 200 is stored as 01 48 in syncsafe form. Read as big-endian that would be 256 +
    // 72 = 328, and the frames after it would be missed.
    append(spec.frames, textFrame(4, "TIT2", longTitle, 3));
    append(spec.frames, frame(4, "TPE1", utf16Artist));
    append(spec.frames, textFrame(4, "TALB", "Caf\xC3\xA9", 3));
    append(spec.frames, textFrame(4, "TDRC", "2004-05-06T10:00", 3));
    // Encoding 2 has no byte order mark, so the order has to follow from the encoding byte alone.
    // Read little-endian, 00 5A would not be Z.
    append(spec.frames, frame(4, "TPE2", bytes{2, 0, 'Z', 0, 0}));  // UTF-16 big-endian
    const bytes t = tag(spec);
    result r;
    read(withAudio(t), r);

    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.size, int64_t(t.size()));
    // There is no TYER frame in this tag. The entry comes from the first four digits of TDRC.
    const entryList expected = {
        {"TALB", "Caf\xC3\xA9"}, {"TDRC", "2004-05-06T10:00"}, {"TIT2", longTitle},
        {"TPE1", "B\xC3\xA9"},   {"TPE2", "Z"},                {"TYER", "2004"},
    };
    EXPECT_EQ(entries(r.tags), expected);
    EXPECT_EQ(r.log, (std::vector<logLine>{{'I', versionLine(4, 0, t.size() - 10, 0, 0)}}));
}

// Three tags that must be given up as a whole, each in front of the same ID3v1 tag. The fallback
// has to report the size and offset of the ID3v1 tag and nothing of the refused one.
TEST_F(id3Reader, refusedTagsFallBackToVersion1)
{
    tagSpec v22;
    v22.version = 2;
    append(v22.frames, raw(std::string("TT2\0\0\x06\0Title", 13)));
    tagSpec unsync;
    // Bit 0x80 of the header flags announces unsynchronisation. The version stays at the builder's
    // default of 3.
    unsync.flags = 0x80;
    append(unsync.frames, textFrame(3, "TIT2", "Title"));
    tagSpec footer;  // a version-2.4 footer flag makes the header invalid: no tag, no line
    footer.version = 4;
    footer.flags = 0x10;
    append(footer.frames, textFrame(4, "TIT2", "Title"));

    const struct {
        const char* name;
        tagSpec* spec;
        // The information line is written once the header has been accepted, and the error after
        // it says why the tag was refused. The footer row expects neither, because its header does
        // not count as one.
        std::vector<char> levels;  // of the log lines
    } cases[] = {
        {"version 2.2", &v22, {'I', 'E'}},
        {"unsynchronised", &unsync, {'I', 'E'}},
        {"footer flag", &footer, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bytes t = tag(*c.spec);
        const bytes file = withAudio(t, plainV1());
        result r;
    read(file, r);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.size, 128);
        EXPECT_EQ(r.offset, int64_t(file.size()) - 128);
        // Empty ID3v1 fields are stored as entries with empty text and not left out. The year
        // gives no TDRC here, unlike a TYER frame in an ID3v2 tag.
        EXPECT_EQ(entries(r.tags), (entryList{{"COMM", ""},
                                              {"TALB", ""},
                                              {"TIT2", "V1 title"},
                                              {"TPE1", "V1 artist"},
                                              {"TYER", "2001"}}));
        // Must stop the test on a mismatch, since the loop and the checks below index both lists
        // by the same position.
        ASSERT_EQ(r.log.size(), c.levels.size());
        for (size_t i = 0; i < r.log.size(); ++i) EXPECT_EQ(r.log[i].first, c.levels[i]);
        if (c.spec == &v22) {
            EXPECT_EQ(r.log[0].second, versionLine(2, 0, t.size() - 10, 0, 0));
            EXPECT_EQ(r.log[1].second, "[ID3V2] Version 2 not supported");
        } else if (c.spec == &unsync) {
            EXPECT_EQ(r.log[0].second, versionLine(3, 0, t.size() - 10, 1, 0));
            EXPECT_EQ(r.log[1].second, "[ID3V2] Unsync not yet supported. File " + m_lastPath);
        }
    }
}

TEST_F(id3Reader, noTagAtAll)
{
    result r;
    read(audio(), r);
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(r.tags.empty());
    EXPECT_TRUE(r.log.empty());
}

// Calls the reader itself, because read() is always given a fresh record and could not show that
// an old entry goes. The file has no tag, so the record must be emptied even when nothing is
// found.
TEST_F(id3Reader, readID3TagsClearsTheRecordFirst)
{
    const std::string path = makeFile(audio());
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    metadata tags;
    tags.set("TIT2", new plainTextValue({utf8("stale")}));
    int64_t size = -1, offset = -1;
    EXPECT_FALSE(readID3Tags(utf8(path), f, size, offset, tags));
    EXPECT_TRUE(tags.empty());
    std::fclose(f);
}

// One bad frame stands between two good ones. "After" is found only if the reader steps over
// exactly the bad frame's bytes, and "Before" stays only if a bad frame does not discard what was
// read so far.
TEST_F(id3Reader, skippedFramesAreLoggedAndTheRestIsRead)
{
    // The flag bits depend on the version: 0x80 compressed and 0x40 encrypted in version 3, but
    // 0x08 and 0x04 in version 4, where 0x01 announces a length indicator. With both version 3
    // bits set (0xC0) compression is the one reported.
    static const struct {
        const char* name;
        int version;
        bytes frameBytes;
        std::string warning;  // before " in file " + path
    } cases[] = {
        {"v3 compressed", 3, frame(3, "TPE1", raw(std::string("\0\0\0\x10xyzw", 8)), 0, 0x80),
         "TPE1 tag cannot handle compressed frame"},
        {"v3 encrypted", 3, frame(3, "TPE1", raw(std::string("\x01" "abc", 4)), 0, 0x40),
         "TPE1 tag cannot handle encrypted frame"},
        {"v3 compressed and encrypted", 3, frame(3, "TPE1", raw(std::string("\0\0\0\x10\x01xy", 7)), 0, 0xC0),
         "TPE1 tag cannot handle compressed frame"},
        {"v4 compressed with length indicator", 4, frame(4, "TPE1", raw(std::string("\0\0\0\x10xyzw", 8)), 0, 0x09),
         "TPE1 tag cannot handle compressed frame"},
        {"v4 encrypted", 4, frame(4, "TPE1", raw(std::string("\x01" "abc", 4)), 0, 0x04),
         "TPE1 tag cannot handle encrypted frame"},
        {"unknown identifier", 3, textFrame(3, "XYZW", "x"), "XYZW tag not supported"},
        {"lower-case identifier", 3, textFrame(3, "tit2", "x"), "tit2 tag not supported"},
        {"markup characters in the identifier", 3, textFrame(3, "T<>1", "x"), "T<>1 tag not supported"},
        {"underscore in the identifier", 4, textFrame(4, "T_AB", "x"), "T_AB tag not supported"},
        {"bad genre", 3, textFrame(3, "TCON", "(17"), "TCON tag fromStringList badly formed TCON data (17"},
        {"bad time stamp", 4, textFrame(4, "TDRC", "04"), "TDRC tag Wrong digit count for year"},
        {"unknown encoding", 3, textFrame(3, "TPE1", "x", 7), "TPE1 tag unknown encoding 7"},
        {"bad UTF-8", 4, frame(4, "TPE1", bytes{3, 'a', 0xC3}), "TPE1 tag Bad UTF-8 data. Ending sequence is incomplete"},
        {"short language", 3, frame(3, "COMM", bytes{0, 'e', 'n'}), "COMM tag not enough data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tagSpec spec;
        spec.version = c.version;
        append(spec.frames, textFrame(c.version, "TIT2", "Before"));
        append(spec.frames, c.frameBytes);
        append(spec.frames, textFrame(c.version, "TALB", "After"));
        spec.padding = 10;
        const bytes t = tag(spec);
        result r;
    read(withAudio(t), r);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(entries(r.tags), (entryList{{"TALB", "After"}, {"TIT2", "Before"}}));
        ASSERT_EQ(r.log.size(), 2u);
        EXPECT_EQ(r.log[0].first, 'I');
        // The whole line is compared, so the row's text has to be complete up to the file name.
        // One bad frame gives exactly one warning after the version line.
        EXPECT_EQ(r.log[1], logLine('W', c.warning + " in file " + m_lastPath));
    }
}

// Unlike the frames that are merely skipped, these errors leave the position of the next frame in
// doubt, so the whole tag is dropped and the ID3v1 tag used.
TEST_F(id3Reader, badlyFormedTagsAreRefused)
{
    const bytes good = textFrame(3, "TIT2", "Kept?");
    // Worked sizes: a compressed version 3 frame starts with 4 extra bytes, so a body of 2 is too
    // small, and an encrypted version 4 frame needs 1 for its method. The version 3 extended
    // header declares 0x1000 = 4096 without its own 4-byte size field, hence 4100 against a tag of
    // 10. The last frame declares 4 bytes but has 3; it refuses the tag without an error line.
    static const struct {
        const char* name;
        int version;
        uint8_t flags;
        bytes extended;
        bytes frames;
        std::string error;  // after "Very badly formed data in file " + path + " "; empty: no line
    } cases[] = {
        {"bad frame identifier", 3, 0, {}, frame(3, "TI T", raw("x")), "Bad frame ID"},
        {"identifier with a zero inside", 3, 0, {}, frame(3, std::string("TI\0T", 4), raw("x")), "Bad frame ID"},
        {"payload over the limit", 3, 0, {}, frame(3, "TIT2", bytes{0, 'x'}, 0, 0, 10240001),
         "Bad frame size of 10240001"},
        {"compressed frame smaller than its extra bytes", 3, 0, {}, frame(3, "TIT2", bytes{0, 0}, 0, 0x80),
         "Bad frame size of 2"},
        {"encrypted v4 frame without room for its method", 4, 0, {}, frame(4, "TIT2", bytes{}, 0, 0x04),
         "Bad frame size of 0"},
        {"v4 extended header of 101", 4, 0x40, bytes{0, 0, 0, 101}, {}, "Suspicious extended header size of 101"},
        {"v4 extended header below 4", 4, 0x40, bytes{0, 0, 0, 3}, {}, "Suspicious extended header size of 3"},
        {"v3 extended header larger than the tag", 3, 0x40, bytes{0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0}, {},
         "Extended header size of 4100 exceeds the tag size of 10"},
        {"frame one byte past the frames area", 3, 0, {}, frame(3, "TIT2", bytes{0, 'a', 'b'}, 0, 0, 4), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tagSpec spec;
        spec.version = c.version;
        spec.flags = c.flags;
        spec.extendedHeader = c.extended;
        // The good frame goes first so that the record already holds "Kept?" when the bad frame is
        // met, which is what the title check below relies on. Rows with an extended header leave
        // it out, as it would raise the tag size of 10 named in one of the messages.
        if (c.extended.empty()) append(spec.frames, good);
        append(spec.frames, c.frames);
        const bytes t = tag(spec);
        result r;
    read(withAudio(t, plainV1()), r);
        // The ID3v1 tag is taken instead, and nothing of the refused tag stays.
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.size, 128);
        EXPECT_EQ(s(r.tags.getText("TIT2")), "V1 title");
        const std::string prefix = "[ID3V2] Very badly formed data in file " + m_lastPath + " ";
        if (c.error.empty()) {
            ASSERT_EQ(r.log.size(), 1u);  // the version line only
        } else {
            ASSERT_FALSE(r.log.empty());
            EXPECT_EQ(r.log.back().first, 'E');
            // Compared only up to the end of the expected text, so a message that goes on with
            // more detail passes too.
            EXPECT_EQ(r.log.back().second.substr(0, prefix.size() + c.error.size()), prefix + c.error);
        }
    }
}

// The edges of the frames area: a frame that fills it to the last byte, an area with no frames,
// one with padding only, and one that is declared larger than the file. Each of them counts as a
// found tag.
TEST_F(id3Reader, framesAreaBoundaries)
{
    // A frame that ends exactly at the end of the frames area is read.
    tagSpec exact;
    append(exact.frames, textFrame(3, "TIT2", "Exact"));
    result r1;
    read(withAudio(tag(exact)), r1);
    ASSERT_TRUE(r1.found);
    EXPECT_EQ(entries(r1.tags), (entryList{{"TIT2", "Exact"}}));

    // Empty frames area, and one that starts with padding.
    tagSpec empty;
    result r2;
    read(withAudio(tag(empty)), r2);
    EXPECT_TRUE(r2.found);
    // A tag without frames still counts as found, so an empty record does not mean that there was
    // no tag.
    EXPECT_TRUE(r2.tags.empty());
    tagSpec padded;
    padded.padding = 50;
    result r3;
    read(withAudio(tag(padded)), r3);
    EXPECT_TRUE(r3.found);
    EXPECT_TRUE(r3.tags.empty());

    // A tag size that runs past the end of the file: the frame header read there is
    // all zero, which ends the frames like padding.
    tagSpec past;
    append(past.frames, textFrame(3, "TIT2", "Short file"));
    past.sizeOverride = 5000;
    result r4;
    // No audio is added here. Audio bytes after the frame would be read as the next frame header,
    // since the declared size of 5000 still covers them.
    read(tag(past), r4);
    ASSERT_TRUE(r4.found);
    // The size comes from the header, 5000 + 10, and is not cut down to the length of the file. A
    // caller cannot take it as a position that exists.
    EXPECT_EQ(r4.size, 5010);
    EXPECT_EQ(entries(r4.tags), (entryList{{"TIT2", "Short file"}}));
}

// The size field counts differently in the two versions. Version 3 leaves out its own 4 bytes, so
// a size of 6 means 10 bytes to skip and 10 means 14; version 4 counts them, so 6 means 6 bytes
// and 4 is the size field alone. Skipping by the wrong rule would start the first frame 4 bytes
// off.
TEST_F(id3Reader, extendedHeadersAreSkipped)
{
    static const struct {
        const char* name;
        int version;
        bytes extended;
    } cases[] = {
        {"v3 without CRC", 3, bytes{0, 0, 0, 6, 0, 0, 0, 0, 0, 0}},
        {"v3 with CRC", 3, bytes{0, 0, 0, 10, 0x80, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
        {"v4 of 6 bytes", 4, bytes{0, 0, 0, 6, 1, 0}},
        {"v4 of 4 bytes", 4, bytes{0, 0, 0, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tagSpec spec;
        spec.version = c.version;
        spec.flags = 0x40;
        spec.extendedHeader = c.extended;
        append(spec.frames, textFrame(c.version, "TIT2", "Title"));
        spec.padding = 20;
        const bytes t = tag(spec);
        result r;
    read(withAudio(t), r);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(entries(r.tags), (entryList{{"TIT2", "Title"}}));
        // The tag size includes the extended header, and the 1 at the end is its flag.
        EXPECT_EQ(r.log, (std::vector<logLine>{{'I', versionLine(c.version, 0, t.size() - 10, 0, 1)}}));
    }
}

// TDRC is built from TYER, TDAT as day and month, and TIME as hours and minutes: 1999, 3112 and
// 2359 give 1999-12-31T23:59:00. Each part needs the one before it, so a missing or bad TDAT
// leaves the year alone even if TIME is there, and a year that does not have four digits gives
// nothing. In the other direction TDRC gives TYER only if there is none yet. TORY gives TDOR, but
// not the reverse.
TEST_F(id3Reader, dateDerivations)
{
    static const struct {
        const char* name;
        int version;
        std::vector<std::pair<const char*, const char*>> frames;
        entryList expected;
    } cases[] = {
        {"year, day-month and time", 3, {{"TYER", "1999"}, {"TDAT", "3112"}, {"TIME", "2359"}},
         {{"TDAT", "3112"}, {"TDRC", "1999-12-31T23:59:00"}, {"TIME", "2359"}, {"TYER", "1999"}}},
        {"year and day-month", 3, {{"TYER", "1999"}, {"TDAT", "3112"}},
         {{"TDAT", "3112"}, {"TDRC", "1999-12-31"}, {"TYER", "1999"}}},
        {"year alone", 3, {{"TYER", "1999"}}, {{"TDRC", "1999"}, {"TYER", "1999"}}},
        {"two-digit year", 3, {{"TYER", "99"}}, {{"TYER", "99"}}},
        {"year and time without day", 3, {{"TYER", "1999"}, {"TIME", "2359"}},
         {{"TDRC", "1999"}, {"TIME", "2359"}, {"TYER", "1999"}}},
        {"bad day-month", 3, {{"TYER", "1999"}, {"TDAT", "31x2"}, {"TIME", "2359"}},
         {{"TDAT", "31x2"}, {"TDRC", "1999"}, {"TIME", "2359"}, {"TYER", "1999"}}},
        {"recording time gives the year", 4, {{"TDRC", "2004-05-06T10:00"}},
         {{"TDRC", "2004-05-06T10:00"}, {"TYER", "2004"}}},
        {"recording time and year both present", 4, {{"TDRC", "2004"}, {"TYER", "1999"}},
         {{"TDRC", "2004"}, {"TYER", "1999"}}},
        {"original year gives the original release time", 3, {{"TORY", "1975"}},
         {{"TDOR", "1975"}, {"TORY", "1975"}}},
        {"original release time is not turned back", 4, {{"TDOR", "1975"}}, {{"TDOR", "1975"}}},
        {"three-digit original year", 3, {{"TORY", "975"}}, {{"TORY", "975"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tagSpec spec;
        spec.version = c.version;
        for (const auto& f : c.frames) append(spec.frames, textFrame(c.version, f.first, f.second));
        result r;
    read(withAudio(tag(spec)), r);
        ASSERT_TRUE(r.found);
        // The source entries stay beside the derived ones, so the comparison also shows that a
        // derivation replaces nothing.
        EXPECT_EQ(entries(r.tags), c.expected);
    }

    // A bad TDRC is skipped, so nothing is derived from it.
    tagSpec bad;
    bad.version = 4;
    append(bad.frames, textFrame(4, "TDRC", "04"));
    result r;
    read(withAudio(tag(bad)), r);
    ASSERT_TRUE(r.found);
    EXPECT_TRUE(r.tags.empty());
}

// The fields have a fixed width, so a title of 30 characters has no closing zero and must still
// end in time. Trailing blanks are kept. The bytes are Latin-1: E9 comes out as C3 A9.
TEST_F(id3Reader, version1Tags)
{
    static const struct {
        const char* name;
        bytes tagBytes;
        entryList expected;
    } cases[] = {
        {"all fields, genre 17", v1Tag("Title", "Artist", "Album", "1999", "Comment", 17),
         {{"COMM", "Comment"}, {"TALB", "Album"}, {"TCON", "17"}, {"TIT2", "Title"}, {"TPE1", "Artist"},
          {"TYER", "1999"}}},
        {"genre 0 stores no genre", v1Tag("T", "", "", "", "", 0),
         {{"COMM", ""}, {"TALB", ""}, {"TIT2", "T"}, {"TPE1", ""}, {"TYER", ""}}},
        {"full-length title and trailing blanks", v1Tag(std::string(30, 'x'), "Band  ", "", "", "", 0),
         {{"COMM", ""}, {"TALB", ""}, {"TIT2", std::string(30, 'x')}, {"TPE1", "Band  "}, {"TYER", ""}}},
        {"Latin-1 becomes UTF-8", v1Tag("Caf\xE9", "\xC0\xFF", "", "", "", 0),
         {{"COMM", ""}, {"TALB", ""}, {"TIT2", "Caf\xC3\xA9"}, {"TPE1", "\xC3\x80\xC3\xBF"}, {"TYER", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 300 bytes of audio put the tag at offset 300, which is the offset expected below for
        // each row.
        bytes file = audio(300);
        append(file, c.tagBytes);
        result r;
    read(file, r);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.size, 128);
        EXPECT_EQ(r.offset, 300);
        EXPECT_EQ(entries(r.tags), c.expected);
        EXPECT_TRUE(r.log.empty());
    }

    // An ID3v1 genre keeps its number in an attribute and leaves the element empty, so the XML
    // form shows which kind of tag it came from. 255 is kept like any other number; only genre 0
    // is left out, as seen above.
    static const struct {
        uint8_t genre;
        const char* xml;
    } genres[] = {{17, "<TCON v1=\"17\"></TCON>"}, {255, "<TCON v1=\"255\"></TCON>"}, {1, "<TCON v1=\"1\"></TCON>"}};
    for (const auto& g : genres) {
        SCOPED_TRACE(int(g.genre));
        bytes file = audio(10);
        append(file, v1Tag("T", "", "", "", "c", g.genre));
        result r;
    read(file, r);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(s(r.tags.get("TCON")->toXML("TCON")), g.xml);
        EXPECT_EQ(s(r.tags.get("COMM")->toXML("COMM")), "<COMM>c</COMM>");
    }
}

// The reader looks 128 bytes back from the end of the file, which does not exist in a shorter one.
// 127 and 128 are the two sides of that limit.
TEST_F(id3Reader, filesShorterThanAVersion1Tag)
{
    // "TAG" at the start of a file of fewer than 128 bytes is no tag.
    for (size_t size : {0u, 3u, 50u, 127u}) {
        SCOPED_TRACE(size);
        bytes file = raw("TAG");
        // resize both cuts and fills: 0 leaves an empty file, 3 just the mark, and 50 the mark
        // followed by 47 letters.
        file.resize(size, 'a');
        if (size < 3) file.resize(size);
        result r;
    read(file, r);
        EXPECT_FALSE(r.found);
        EXPECT_TRUE(r.tags.empty());
    }
    // Exactly 128 bytes is a tag at offset 0.
    result r;
    read(v1Tag("Only tag", "", "", "", "", 0), r);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(s(r.tags.getText("TIT2")), "Only tag");
}

// Clearing the record is the work of readID3Tags alone. Called one after the other, the two
// readers both add their TIT2, and entries with the same identifier stay in the order in which
// they were added.
TEST_F(id3Reader, theSingleReadersAddToTheRecord)
{
    tagSpec spec;
    append(spec.frames, textFrame(3, "TIT2", "v2"));
    bytes file = withAudio(tag(spec), v1Tag("v1", "", "", "", "", 0));
    const std::string path = makeFile(file);
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    metadata tags;
    int64_t size = 0, offset = 0;
    ASSERT_TRUE(readID3V2Tag(utf8(path), f, size, offset, tags));
    ASSERT_TRUE(readID3V1Tag(f, size, offset, tags));
    std::fclose(f);
    // The second call overwrites size and offset, so after both calls they describe the ID3v1 tag
    // only.
    EXPECT_EQ(size, 128);
    EXPECT_EQ(offset, int64_t(file.size()) - 128);
    std::vector<std::string> titles;
    for (const auto& e : tags)
        if (e.first == "TIT2") titles.push_back(s(metadata::valueText(e.second)));
    EXPECT_EQ(titles, (std::vector<std::string>{"v2", "v1"}));
    m_log.take();
}

// Each thread opens the file itself and fills its own record, so the checks can fail only through
// state that the readers share. The frames are chosen to use that state: TCON and TDRC need
// parsing, and XYZW makes every read log a warning.
TEST_F(id3Reader, severalThreadsReadAtOnce)
{
    // The readers share only the prototype table and the logger.
    tagSpec spec;
    spec.version = 4;
    append(spec.frames, textFrame(4, "TIT2", "Shared"));
    append(spec.frames, textFrame(4, "TCON", "(17)Rock"));
    append(spec.frames, textFrame(4, "TDRC", "2004-05-06"));
    append(spec.frames, textFrame(4, "XYZW", "logged"));
    const std::string path = makeFile(withAudio(tag(spec)));
    const entryList expected = {{"TCON", "17"}, {"TDRC", "2004-05-06"}, {"TIT2", "Shared"}, {"TYER", "2004"}};

    std::vector<int> failures(4, 0);
    std::vector<std::thread> readers;
    for (size_t t = 0; t < failures.size(); ++t) {
        // t is captured by value because the loop changes it while the threads run. Each thread
        // counts in its own element of failures, so no lock is needed, and the counts are read
        // only after the joins.
        readers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                FILE* f = std::fopen(path.c_str(), "rb");
                if (!f) {
                    ++failures[t];
                    continue;
                }
                metadata tags;
                int64_t size = 0, offset = 0;
                if (!readID3Tags(utf8(path), f, size, offset, tags) || entries(tags) != expected) ++failures[t];
                std::fclose(f);
            }
        });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    // 4 threads with 25 reads of 2 lines each make 200. A lost line would show here even if all
    // the records were right.
    EXPECT_EQ(m_log.take().size(), 4u * 25u * 2u);  // a version line and a warning per read
}

// Syncsafe numbers carry 7 bits per byte: 200 is 1 * 128 + 72, written 01 48. Four such bytes hold
// 28 bits, so the writer drops the higher ones: 0x12345678 has the top group 0x91, of which 0x11
// is written.
TEST(id3Integers, readAndWrite)
{
    static const struct {
        uint32_t value;
        bytes bigEndian;
        bytes syncsafe;
    } cases[] = {
        {0, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {127, {0, 0, 0, 127}, {0, 0, 0, 127}},
        {128, {0, 0, 0, 128}, {0, 0, 1, 0}},
        {200, {0, 0, 0, 200}, {0, 0, 1, 0x48}},
        {0x0FFFFFFF, {0x0F, 0xFF, 0xFF, 0xFF}, {0x7F, 0x7F, 0x7F, 0x7F}},
        {0x12345678, {0x12, 0x34, 0x56, 0x78}, {0x11, 0x51, 0x2C, 0x78}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(readBigEndian32(c.bigEndian.data()), c.value);
        uint8_t out[4];
        writeBigEndian32(c.value, out);
        EXPECT_EQ(bytes(out, out + 4), c.bigEndian);
        writeSyncsafe32(c.value, out);
        EXPECT_EQ(bytes(out, out + 4), c.syncsafe);
        // From 1 << 28 upwards the top bits are lost in writing, so only smaller values can be
        // read back as they were.
        if (c.value < (1u << 28)) {
            EXPECT_EQ(readSyncsafe32(c.syncsafe.data()), c.value);
        }
    }
    // Reading does not mask the top bits (the header check refuses such sizes).
    const uint8_t high[4] = {0, 0, 0, 0x80};
    // The byte counts as 128 and is not reduced to 0, so a caller has to check the top bits before
    // it relies on the size.
    EXPECT_EQ(readSyncsafe32(high), 0x80u);
    // Unaligned input is read byte by byte.
    const uint8_t buffer[7] = {9, 0x12, 0x34, 0x56, 0x78, 9, 9};
    // The nines on both sides would change the result if the read started or ended one byte off.
    EXPECT_EQ(readBigEndian32(buffer + 1), 0x12345678u);
}
