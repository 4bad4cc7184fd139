// The Vorbis-comment mapping: every key of the table to its frame id, keys in any case, values
// kept as they are, unmapped keys as TXXX with their warning, track and disc pairs in either
// order, ratings clamped, cover art from comments and FLAC pictures in base64, and numbers read
// without overflow.
#include "metadata/vorbisCommentMapper.h"

#include "common/logCapture.h"
#include "common/metadataFields.h"
#include "metadata/metadata.h"
#include "support/uniString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using uniString::utf8;

namespace {

// Every value of the record as "ID:field|field|...", in the record's order.
std::vector<std::string> entries(const metadata& tags)
{
    // Repeated ids give one string each, so a lost or doubled value shows up in the comparison.
    std::vector<std::string> out;
    for (const auto& e : tags) out.push_back(e.first + ":" + metadatatest::joinedFields(e.second));
    return out;
}

// Feeds the comments to a fresh mapper as a FLAC file would, then finishes.
std::vector<std::string> mapFlac(const std::vector<std::string>& comments)
{
    // One mapper takes the whole list because it carries state from comment to comment: a track
    // number may wait for its total, and cover art for its MIME type.
    metadata tags;
    vorbisCommentMapper m;
    for (const std::string& c : comments) m.addFlacComment(c.data(), uint32_t(c.size()), tags);
    // Writes out what is still waiting, such as a track number whose total never came. Without
    // this call "DISC=2" alone could be missing from the result.
    m.finish(tags);
    return entries(tags);
}

}  // namespace

TEST(vorbisCommentMapper, everyKeyOfTheTableGoesToItsFrame)
{
    // Several keys may share a frame: ORGANIZATION, ORGANISATION and PUBLISHER all give TPUB.
    static const struct {
        const char* key;
        const char* id;
    } cases[] = {
        {"TITLE", "TIT2"},        {"VERSION", "TPE4"},      {"ALBUM", "TALB"},          {"ARTIST", "TPE1"},
        {"PERFORMER", "TPE2"},    {"COPYRIGHT", "TCOP"},    {"LICENSE", "TOWN"},        {"ORGANIZATION", "TPUB"},
        {"ORGANISATION", "TPUB"}, {"GENRE", "TCON"},        {"DATE", "TYER"},           {"ISRC", "TSRC"},
        {"ALBUMARTIST", "TPE2"},  {"ALBUM ARTIST", "TPE2"}, {"COMMENT", "COMM"},        {"COMPOSER", "TCOM"},
        {"PUBLISHER", "TPUB"},    {"BAND", "TPE2"},         {"LYRICS", "USLT"},         {"CONDUCTOR", "TPE3"},
        {"ENCODING SETTINGS", "TSSE"}, {"ENCODER SETTINGS", "TSSE"}, {"ENCODERSETTINGS", "TSSE"}, {"BPM", "TBPM"},
    };
    // Lives across the whole loop, so the count after it covers the warnings of all keys together.
    testLog::capture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The value itself holds an equals sign: "TITLE=x=y" must split at the first one and keep
        // "x=y" whole.
        EXPECT_EQ(std::vector<std::string>{std::string(c.id) + ":x=y"}, mapFlac({std::string(c.key) + "=x=y"}));
    }
    EXPECT_EQ(0u, log.count("cannot be mapped"));
}

TEST(vorbisCommentMapper, keysInAnyCaseValuesUnchangedUnmappedKeysAsUserText)
{
    // Unmapped keys are stored in upper case, but only ASCII letters change: in "t\xc3\xafTLE" the
    // t becomes T and the two bytes of the accented letter stay. REPLAYGAIN_TRACK_GAIN becomes
    // TXXX without a warning, while REPLAYGAIN_ALBUM_GAIN is logged. An empty key is still stored,
    // but a line without an equals sign adds nothing.
    static const struct {
        std::vector<std::string> comments;
        std::vector<std::string> expected;
        const char* warning;  // a line logged, or empty for none
    } cases[] = {
        {{"TITLE=Song", "title=Song"}, {"TIT2:Song", "TIT2:Song"}, ""},
        {{"Album Artist=X"}, {"TPE2:X"}, ""},
        {{"ARTIST=A", "ARTIST=B"}, {"TPE1:A", "TPE1:B"}, ""},
        {{"COMMENT=a=b"}, {"COMM:a=b"}, ""},
        {{"TITLE="}, {"TIT2:"}, ""},
        {{"REPLAYGAIN_TRACK_GAIN=-6.54 dB"}, {"TXXX:REPLAYGAIN_TRACK_GAIN|-6.54 dB"}, ""},
        {{"replaygain_album_gain=-7 dB"},
         {"TXXX:REPLAYGAIN_ALBUM_GAIN|-7 dB"},
         "W [FLAC] Metadata key=REPLAYGAIN_ALBUM_GAIN value=-7 dB cannot be mapped"},
        {{"ENCODER=xyz"}, {"TXXX:ENCODER|xyz"}, "W [FLAC] Metadata key=ENCODER value=xyz cannot be mapped"},
        {{"=lonely"}, {"TXXX:|lonely"}, "W [FLAC] Metadata key= value=lonely cannot be mapped"},
        {{"no equals sign"}, {}, "W [FLAC] Bad metadata line in FLAC file no equals sign"},
        {{"t\xc3\xafTLE=v"}, {"TXXX:T\xc3\xafTLE|v"}, "W [FLAC] Metadata key=T\xc3\xafTLE value=v cannot be mapped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comments.front());
        // A new capture for each case, so that the exact comparison of lines below sees no warning
        // from an earlier one.
        testLog::capture log;
        EXPECT_EQ(c.expected, mapFlac(c.comments));
        const std::vector<std::string> lines = log.lines();
        // The warning is an empty string and not null when none is expected, so reading its first
        // character is valid and tells the two cases apart.
        if (*c.warning)
            EXPECT_EQ(std::vector<std::string>{c.warning}, lines);
        else
            EXPECT_TRUE(lines.empty());
    }
}

TEST(vorbisCommentMapper, tracksAndDiscsPairInEitherOrderAndFinishAlone)
{
    // The first number and the first total win: after 3 and 12, a later 4 and 5 change nothing. A
    // total without a number gives no frame. "3/12" inside one value yields only 3, because
    // reading stops at the slash, and "A" reads as 0 but still makes a frame.
    static const struct {
        std::vector<std::string> comments;
        std::vector<std::string> expected;
    } cases[] = {
        {{"TRACKNUMBER=3", "TOTALTRACKS=12"}, {"TRCK:3/12"}},
        {{"TOTALTRACKS=12", "TRACK=3"}, {"TRCK:3/12"}},
        {{"TRACKNUMBER=3", "TOTALTRACKS=12", "TRACKNUMBER=4", "TOTALTRACKS=5"}, {"TRCK:3/12"}},
        {{"TRACKNUMBER=3/12"}, {"TRCK:3"}},
        {{"TRACK=A"}, {"TRCK:0"}},
        {{"TRACK=  +7x"}, {"TRCK:7"}},
        {{"TOTALTRACKS=9"}, {}},
        {{"DISC=2"}, {"TPOS:2"}},
        {{"TOTALDISCS=2"}, {}},
        {{"DISKNUMBER=1", "TOTALDISKS=2"}, {"TPOS:1/2"}},
        {{"TOTALDISCS=3", "DISCNUMBER=2", "DISK=9"}, {"TPOS:2/3"}},
        // Out of range: saturated, not overflowed.
        {{"TRACKNUMBER=99999999999999999999"}, {"TRCK:2147483647"}},
        {{"DISC=-99999999999999999999"}, {"TPOS:-2147483648"}},
        {{"DISC=2", "TRACK=5"}, {"TPOS:2", "TRCK:5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comments.front());
        EXPECT_EQ(c.expected, mapFlac(c.comments));
    }
}

TEST(vorbisCommentMapper, ratingsAreClampedAndEveryOneAdded)
{
    // Values above 255 become 255, and so does -1, which does not go to 0. Text without digits
    // gives 0.
    static const struct {
        const char* comment;
        const char* expected;
    } cases[] = {
        {"RATING=300", "POPM:|255|"}, {"RATING=-1", "POPM:|255|"}, {"RATING=abc", "POPM:|0|"},
        {"RATING=128", "POPM:|128|"}, {"RATING=255", "POPM:|255|"}, {"RATING=99999999999999", "POPM:|255|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(std::vector<std::string>{c.expected}, mapFlac({c.comment}));
    }
    // Unlike track numbers, where the first one wins, each rating gets its own POPM.
    EXPECT_EQ((std::vector<std::string>{"POPM:|1|", "POPM:|2|"}), mapFlac({"RATING=1", "RATING=2"}));
}

TEST(vorbisCommentMapper, coverArtFromCommentsAndFlacPictures)
{
    // The MIME type may come before or after the art, so the art cannot be completed when its
    // comment arrives. Only the first COVERART is kept, its text goes into the frame unchanged,
    // and a MIME type without art gives no frame.
    static const struct {
        std::vector<std::string> comments;
        std::vector<std::string> expected;
    } cases[] = {
        {{"COVERART=QUJD"}, {"APIC:|3|Cover Art|QUJD"}},
        {{"COVERARTMIME=image/png", "COVERART=QUJD"}, {"APIC:image/png|3|Cover Art|QUJD"}},
        {{"COVERART=QUJD", "COVERARTMIME=image/png", "COVERART=other"}, {"APIC:image/png|3|Cover Art|QUJD"}},
        {{"COVERARTMIME=image/png"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.comments.front());
        EXPECT_EQ(c.expected, mapFlac(c.comments));
    }

    // Two PICTURE blocks and a COVERART comment: three pictures.
    metadata tags;
    vorbisCommentMapper m;
    // The lengths exercise base64 padding: four bytes leave one over after a group of three and
    // end in "==", while the three bytes of the second picture fill one group exactly and give
    // "/9j/".
    const uint8_t png[] = {0x89, 'P', 'N', 'G'};
    const uint8_t jpg[] = {0xff, 0xd8, 0xff};
    m.addFlacPicture("image/png", 3, "front", png, sizeof png, tags);
    m.addFlacPicture("image/jpeg", 4, "back", jpg, sizeof jpg, tags);
    const std::string art = "COVERART=QUJD";
    m.addFlacComment(art.data(), uint32_t(art.size()), tags);
    m.finish(tags);
    EXPECT_EQ((std::vector<std::string>{"APIC:image/png|3|front|iVBORw==", "APIC:image/jpeg|4|back|/9j/",
                                        "APIC:|3|Cover Art|QUJD"}),
              entries(tags));
}

TEST(vorbisCommentMapper, oggCommentListsUseTheOggPrefix)
{
    // Started before the two calls that return false, so the exact list of lines at the end also
    // proves that those calls log nothing.
    testLog::capture log;
    metadata tags;
    vorbisCommentMapper m;
    EXPECT_FALSE(m.addOggComments(nullptr, 0, tags));
    char* none[] = {nullptr};
    EXPECT_FALSE(m.addOggComments(none, 0, tags));
    EXPECT_TRUE(tags.empty());

    // The entry without an equals sign is logged and skipped; the call still returns true and the
    // other two are mapped.
    const char* list[] = {"ARTIST=Someone", "MOOD=calm", "broken"};
    EXPECT_TRUE(m.addOggComments(list, 3, tags));
    m.finish(tags);
    EXPECT_EQ((std::vector<std::string>{"TPE1:Someone", "TXXX:MOOD|calm"}), entries(tags));
    EXPECT_EQ((std::vector<std::string>{"W [OGG] Metadata key=MOOD value=calm cannot be mapped",
                                        "W [OGG] Bad metadata line in OGG file broken"}),
              log.lines());
}

TEST(vorbisCommentMapper, aFlacEntryEndsAtItsLengthOrItsFirstNul)
{
    metadata tags;
    vorbisCommentMapper m;
    // The literal holds a NUL in the middle, and sizeof raw - 1 leaves out only the one at its
    // end. The mapper is thus given 16 bytes but must stop after "abc".
    const char raw[] = "TITLE=abc\0hidden";
    m.addFlacComment(raw, sizeof raw - 1, tags);
    m.addFlacComment("ALBUM=xyz", 8, tags);  // the length cuts the last byte
    // No finish is needed here, since plain text frames are added at once. TALB comes first
    // although the title was added first: the order follows the frame ids, not the calls.
    EXPECT_EQ((std::vector<std::string>{"TALB:xy", "TIT2:abc"}), entries(tags));
}

TEST(commentNumber, readsLikeAtoiWithinTheRange)
{
    // Leading blanks and one sign are accepted, digits are read up to the first other character,
    // and no digits give 0. Leading zeros do not mean octal, so "000012" is 12. One step past
    // either limit stays at the limit. The lowest value is written as -2147483647 - 1 because
    // 2147483648 does not fit in 32 signed bits before the minus applies.
    static const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"3", 3},   {"3/12", 3},          {" \t-42x", -42},       {"A", 0},
        {"", 0},    {"+", 0},             {"2147483647", 2147483647}, {"2147483648", 2147483647},
        {"-2147483648", -2147483647 - 1}, {"-2147483649", -2147483647 - 1}, {"000012", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, commentNumber(c.text));
    }
}
