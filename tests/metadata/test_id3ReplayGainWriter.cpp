// The ID3v2 replay-gain writer byte for byte: into the padding, by enlarging
// the tag, with a new tag (from an ID3v1 tag or from nothing), the audio after
// the tag unchanged, and the files it refuses left exactly as they were.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/logCapture.h"
#include "common/tempDir.h"
#include "id3TagBuilder.h"
#include "metadata/id3Reader.h"
#include "metadata/id3ReplayGainWriter.h"
#include "metadata/metadata.h"

using id3test::bytes;

namespace {

const std::string kGain = "-6.52 db";

bytes txxxFrame() {
    bytes f = id3test::raw("TXXX");
    id3test::append(f, {0, 0, 0, 0x20, 0, 0, 0});
    id3test::append(f, id3test::raw("replaygain_track_gain"));
    f.push_back(0);
    id3test::append(f, id3test::raw(kGain));
    f.push_back(0);
    return f;
}

std::size_t syncsafeAt(const bytes& b, std::size_t at) {
    return (std::size_t(b[at]) << 21) | (std::size_t(b[at + 1]) << 14) | (std::size_t(b[at + 2]) << 7) | b[at + 3];
}

bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
}

class id3ReplayGainWriterTest : public ::testing::Test {
protected:
    testFiles::tempDir m_dir;
    testLog::capture m_log;
    std::string m_file = m_dir.file("song.mp3");

    void write(const bytes& content) { ASSERT_TRUE(id3test::writeFile(m_file, content)); }
    void expectOnlyTheFile() { EXPECT_EQ(namesIn(m_dir.path()), std::vector<std::string>{"song.mp3"}); }
};

TEST_F(id3ReplayGainWriterTest, theUserTextFrameHasTheFortyTwoBytesOfTheGain) {
    EXPECT_EQ(makeUserTextFrame("replaygain_track_gain", kGain, 3), txxxFrame());
    EXPECT_EQ(makeUserTextFrame("replaygain_track_gain", kGain, 4), txxxFrame());  // syncsafe 0x20 is 0x20
    // 204 bytes: 00 00 01 4C syncsafe, 00 00 00 CC big-endian.
    const bytes v4 = makeUserTextFrame("d", std::string(200, 'x'), 4);
    const bytes v3 = makeUserTextFrame("d", std::string(200, 'x'), 3);
    EXPECT_EQ(bytes(v4.begin() + 4, v4.begin() + 8), (bytes{0, 0, 1, 0x4C}));
    EXPECT_EQ(bytes(v3.begin() + 4, v3.begin() + 8), (bytes{0, 0, 0, 0xCC}));
    EXPECT_THROW(makeTag({bytes(10240001, 0)}, 3), std::runtime_error);
}

TEST_F(id3ReplayGainWriterTest, aFileWithoutTagsGetsAFiftyTwoByteTagInFront) {
    const bytes audio = id3test::audio(5000);
    write(audio);
    addReplayGain(m_file, kGain);
    bytes expected = id3test::raw("ID3");
    id3test::append(expected, {3, 0, 0, 0, 0, 0, 0x2A});
    id3test::append(expected, txxxFrame());
    id3test::append(expected, audio);
    EXPECT_EQ(readFile(m_file), expected);
    expectOnlyTheFile();
}

TEST_F(id3ReplayGainWriterTest, anID3v1OnlyFileGetsAVersionThreeTagWithItsTextsAndKeepsTheOldTag) {
    bytes content = id3test::audio(3000);
    const bytes v1 = id3test::v1Tag("Song\xE9", "Band", "", "1999", "", 17);
    id3test::append(content, v1);
    write(content);
    addReplayGain(m_file, kGain);

    bytes frames;
    id3test::append(frames, id3test::textFrame(3, "TIT2", "Song"));  // the non-ASCII byte dropped
    id3test::append(frames, id3test::textFrame(3, "TPE1", "Band"));
    id3test::append(frames, id3test::textFrame(3, "TALB", ""));
    id3test::append(frames, id3test::textFrame(3, "TYER", "1999"));
    const bytes after = readFile(m_file);
    // TCON carries the reader's genre text; take its length from the file and check the rest.
    ASSERT_GT(after.size(), 10 + frames.size());
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), after.begin() + 10));
    std::size_t at = 10 + frames.size();
    ASSERT_EQ(std::string(after.begin() + at, after.begin() + at + 4), "TCON");
    at += 10 + ((after[at + 4] << 24) | (after[at + 5] << 16) | (after[at + 6] << 8) | after[at + 7]);
    bytes comm = id3test::raw("COMM");
    id3test::append(comm, {0, 0, 0, 13, 0, 0, 0});
    id3test::append(comm, id3test::raw("XXXcomment"));
    id3test::append(comm, {0, 0});
    EXPECT_TRUE(std::equal(comm.begin(), comm.end(), after.begin() + at));
    at += comm.size();
    const bytes txxx = txxxFrame();
    EXPECT_TRUE(std::equal(txxx.begin(), txxx.end(), after.begin() + at));
    at += txxx.size();
    EXPECT_EQ(syncsafeAt(after, 6), at - 10);
    EXPECT_EQ(bytes(after.begin() + at, after.end()), content);  // audio, then the ID3v1 tag
    expectOnlyTheFile();
}

struct paddingCase {
    const char* name;
    int version;
    std::size_t padding;
    bool inPlace;
};
static const paddingCase kPadding[] = {
    {"v3 1024 bytes of padding", 3, 1024, true}, {"v4 1024 bytes of padding", 4, 1024, true},
    {"padding exactly the frame", 3, 42, true},  {"no padding", 3, 0, false},
    {"10 bytes of padding", 3, 10, false},       {"v4 no padding", 4, 0, false},
};

TEST_F(id3ReplayGainWriterTest, theFrameGoesIntoThePaddingOrTheTagGrowsByIt) {
    for (const auto& k : kPadding) {
        SCOPED_TRACE(k.name);
        id3test::tagSpec spec;
        spec.version = k.version;
        spec.frames = id3test::textFrame(k.version, "TIT2", "Title");
        id3test::append(spec.frames, id3test::textFrame(k.version, "TPE1", "Artist"));
        spec.padding = k.padding;
        const bytes audio = id3test::audio(7000);
        bytes content = id3test::tag(spec);
        id3test::append(content, audio);
        write(content);
        addReplayGain(m_file, kGain);

        id3test::tagSpec want = spec;
        id3test::append(want.frames, txxxFrame());
        if (k.inPlace) {
            want.padding = k.padding - 42;
            want.sizeOverride = static_cast<int64_t>(spec.frames.size() + k.padding);  // size field kept
        }
        bytes expected = id3test::tag(want);
        id3test::append(expected, audio);
        EXPECT_EQ(readFile(m_file), expected);
        expectOnlyTheFile();
    }
}

// Padding that is not all zeros: a byte left there after the new frame would
// read as the start of another frame and spoil the whole tag.
TEST_F(id3ReplayGainWriterTest, strayBytesInThePaddingAreClearedAfterTheFrame) {
    // In place, the stray byte right after where the frame goes; then a tag
    // too small for the frame, which grows.
    static const struct {
        std::size_t padding, stray;
    } kCases[] = {{100, 42}, {20, 10}};
    for (const auto& k : kCases) {
        const std::size_t padding = k.padding;
        SCOPED_TRACE(padding);
        id3test::tagSpec spec;
        spec.version = 3;
        spec.frames = id3test::textFrame(3, "TIT2", "Title");
        spec.padding = padding;
        bytes content = id3test::tag(spec);
        content[10 + spec.frames.size() + k.stray] = 0xFF;
        id3test::append(content, id3test::audio(7000));
        write(content);
        addReplayGain(m_file, kGain);

        metadata tags;
        std::int64_t size = 0, offset = 0;
        std::FILE* f = std::fopen(m_file.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(readID3V2Tag(uniString::utf8(m_file), f, size, offset, tags));
        std::fclose(f);
        EXPECT_EQ(tags.getText("TIT2").toStdString(), "Title");
        EXPECT_TRUE(tags.hasReplayGain());
        const bytes after = readFile(m_file);
        EXPECT_EQ(std::count(after.begin(), after.begin() + size, 0xFF), 0);
        expectOnlyTheFile();
    }
}

TEST_F(id3ReplayGainWriterTest, tagsItCannotHandleFailAndLeaveTheFileAsItWas) {
    struct refusal {
        const char* name;
        bytes content;
        const char* text;
    };
    id3test::tagSpec v2;
    v2.version = 2;
    v2.frames = bytes(20, 'A');
    id3test::tagSpec unsync;
    unsync.flags = 0x80;
    unsync.frames = id3test::textFrame(3, "TIT2", "Title");
    bytes badHeader = id3test::raw("ID3");
    id3test::append(badHeader, {3, 0, 0, 0x80, 0, 0, 0});  // not syncsafe: no valid header
    bytes tooLong = id3test::tag([] {
        id3test::tagSpec s;
        s.frames = id3test::frame(3, "TIT2", bytes(30, 'x'), 0, 0, 300);
        return s;
    }());
    const refusal kRefusals[] = {
        {"version 2", id3test::tag(v2), "addReplayGain version 2 not supported"},
        {"unsynchronised", id3test::tag(unsync), ""},
        {"ID3 without a valid header", badHeader, "addReplayGain Unreadable ID3V2 tag header"},
        {"frame past the tag", tooLong, "addReplayGain Corrupt ID3V2 tag, frame size exceeds total length of tag"},
    };
    const std::string unsyncText = "addReplayGain Unsync not yet supported. File " + m_file;
    for (const auto& k : kRefusals) {
        SCOPED_TRACE(k.name);
        bytes content = k.content;
        id3test::append(content, id3test::audio(600));
        write(content);
        try {
            addReplayGain(m_file, kGain);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string want = std::string(k.name) == "unsynchronised" ? unsyncText : k.text;
            EXPECT_EQ(std::string(e.what()).substr(0, want.size()), want);
        }
        EXPECT_EQ(readFile(m_file), content);
        expectOnlyTheFile();
    }
}

// A tag that claims more bytes than the file holds is refused, whichever way
// the frame would have gone, and the file is left as it was.
TEST_F(id3ReplayGainWriterTest, aTagThatRunsPastTheEndOfTheFileIsRefused) {
    const bytes title = id3test::textFrame(3, "TIT2", "Title");
    const bytes artist = id3test::textFrame(3, "TPE1", "Artist");
    struct truncated {
        const char* name;
        std::vector<bytes> frames;
        std::size_t claimedPadding;  // in the tag size, beyond the frames
        std::size_t keptBytes;       // of the whole tag, audio appended after it when all are kept
    };
    const truncated kCases[] = {
        // The last frame's payload claims 3,000 bytes; the file ends 40 bytes into it.
        {"last frame cut", {title, id3test::frame(3, "TPE1", bytes(40, 'a'), 0, 0, 3000)}, 0, 0},
        // Room for the frame in the padding, but the file ends 10 bytes into it.
        {"padding cut, room enough", {title, artist}, 500, 10},
        // Too little padding: the tag would grow, its new frame inside the old one's claim.
        {"padding cut, too little room", {title, artist}, 20, 5},
        // Only the claim: nothing after the frames at all.
        {"no audio, tag claims more", {title}, 4000, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        id3test::tagSpec spec;
        for (const bytes& f : c.frames) id3test::append(spec.frames, f);
        std::size_t framesBytes = spec.frames.size();
        if (std::string(c.name) == "last frame cut") framesBytes += 3000 - 40;
        spec.sizeOverride = static_cast<std::int64_t>(framesBytes + c.claimedPadding);
        bytes content = id3test::tag(spec);
        content.insert(content.end(), c.keptBytes, 0);
        write(content);
        try {
            addReplayGain(m_file, kGain);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "addReplayGain Corrupt ID3V2 tag, tag is longer than the file " + m_file);
        }
        EXPECT_EQ(readFile(m_file), content);
        expectOnlyTheFile();
    }
}

// The work file gets a name no one can have planted (made exclusively): links
// under the work names of earlier versions are neither followed nor touched.
TEST_F(id3ReplayGainWriterTest, aNameInTheWayOfTheWorkFileIsNeitherFollowedNorTouched) {
    const bytes audio = id3test::audio(2000);
    write(audio);
    const std::string victim = m_dir.file("victim");
    ASSERT_TRUE(id3test::writeFile(victim, id3test::raw("keep me")));
    for (const std::string& name : {m_file + "_vtc_xxx", m_file + "_vtc_eta"})
        ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
    addReplayGain(m_file, kGain);
    metadata none;
    bytes tagged = buildNewTag(3, kGain, none);
    id3test::append(tagged, audio);
    EXPECT_EQ(readFile(m_file), tagged);
    EXPECT_EQ(readFile(victim), id3test::raw("keep me"));
    EXPECT_TRUE(std::filesystem::is_symlink(m_file + "_vtc_xxx"));  // not ours: left alone
    EXPECT_TRUE(std::filesystem::is_symlink(m_file + "_vtc_eta"));
    EXPECT_EQ(namesIn(m_dir.path()).size(), 4u);
}

TEST_F(id3ReplayGainWriterTest, aMissingFileFailsWithItsName) {
    try {
        addReplayGain(m_dir.file("none.mp3"), kGain);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "addReplayGain Could not open file " + m_dir.file("none.mp3"));
    }
}

} // namespace
