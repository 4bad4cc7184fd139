/*
 * Checks how a pattern splits a file name into tokens keyed by identifiers such as TIT2, and which
 * exact error text comes back when it can't. One table drives most of it: each row compiles a
 * pattern in a new parser, parses a name, then compares the tokens or the error, and also the
 * title that metadata::filenameToTitle derives from the same pair. setPattern has to succeed
 * before parse means anything, so the two calls are tried separately. The remaining tests keep one
 * parser across several calls to pin down which state survives a failure, a new pattern or an edit
 * of the tokens.
 */
#include "metadata/filenamePattern.h"

#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

std::string str(const uniString::utf8& s)
{
    return s.toStdString();
}

// Tokens as "ID=text|ID=text" in map order.
std::string joinTokens(const filenameMetadata::tokenMap& tokens)
{
    // Rows must list identifiers in sorted order, whatever their order in the pattern: "%R - %N"
    // on "Artist - Title" is expected as "TIT2=Title|TPE1=Artist", though the artist comes first
    // in the name.
    std::string out;
    for (const auto& t : tokens)
    {
        // The separator goes between entries only, so a map without tokens gives an empty string,
        // which is what rows such as "%N" on three spaces expect.
        if (!out.empty())
            out += "|";
        out += str(t.first) + "=" + str(t.second);
    }
    return out;
}

// Both calls can throw std::runtime_error, so the type alone can't tell a bad pattern from a name
// that doesn't fit. The stage records which call threw.
enum class stage
{
    ok,           // pattern compiles, name parses, tokens as given
    patternError, // setPattern throws the error
    parseError    // parse throws the error
};

// Matching favours the right end of the name, which explains the less obvious rows. "%R[ - ]%N" on
// "A - B - C" splits at the last " - ", giving title "C" and artist "A - B". "%N%Y" on "Song12345"
// takes 2345 as the year and leaves "Song1" as the title, while "%N - %Y" on "Song - 12345" fails
// because the 1 lies between the anchor and the year.
struct patternCase
{
    const char* pattern;
    const char* name;
    stage outcome;
    // Error texts show the pattern with its codes written out, not as typed: %N appears as %TIT2
    // and %R as %TPE1. The year appears as %YEAR, although its token is stored under TYER.
    const char* expect; // the tokens for ok, else the exact error text
    const char* title;  // metadata::filenameToTitle, which falls back to the base name
};

// clang-format off
static const patternCase kCases[] = {
    // The default pattern finds the file name however deep the folders are.
    {"*/%N.*", "/music/Artist - Song.mp3", stage::ok, "TIT2=Artist - Song", "Artist - Song"},
    {"*/%N.*", "/a/b/c/deep.name.ogg", stage::ok, "TIT2=deep.name", "deep.name"},
    {"*/%N.*", "Artist - Song.mp3", stage::parseError, "Premature end of data (*/)", "Artist - Song"},
    {"*/%N.*", "dir/", stage::parseError, "Premature end of data (*/%TIT2.)", ""},
    {"*/%N.*", "C:\\Music\\Song.mp3", stage::parseError, "Premature end of data (*/)", "Song"},
    {"*/%N.*", "host:file.mp3", stage::parseError, "Premature end of data (*/)", "file"},

    // %N takes the whole name, trimmed of ASCII white space only.
    {"%N", " \tWhole name \n", stage::ok, "TIT2=Whole name", "Whole name"},
    {"%N", "\xC2\xA0x\xC2\xA0", stage::ok, "TIT2=\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
    {"%N", "", stage::parseError, "Premature end of data (%TIT2)", ""},
    {"%N", "   ", stage::ok, "", "   "},

    // Literal text is an anchor; free text sits between anchors.
    {"%R - %N", "Artist - Title", stage::ok, "TIT2=Title|TPE1=Artist", "Title"},
    {"%R - %N", " Artist  -  Title ", stage::ok, "TIT2=Title|TPE1=Artist", "Title"},
    {"%R - %N", "Bj\xC3\xB6rk - J\xC3\xB3ga", stage::ok, "TIT2=J\xC3\xB3ga|TPE1=Bj\xC3\xB6rk", "J\xC3\xB3ga"},
    {"%R - %N", "ArtistTitle", stage::parseError, "Premature end of data (%TPE1 - )", "ArtistTitle"},
    {"%R - %A - %N", "A - B - C", stage::ok, "TALB=B|TIT2=C|TPE1=A", "C"},
    {"%G/%R - %N", "Rock/Band - Tune", stage::ok, "TCON=Rock|TIT2=Tune|TPE1=Band", "Tune"},
    {"%N.mp3", "Song.ogg", stage::parseError, "Parse error, symbol not found (%TIT2.mp3) (Song.ogg)", "Song"},
    {"%N.mp3", "Bj\xC3\xB6rk.ogg", stage::parseError, "Parse error, symbol not found (%TIT2.mp3) (Bj\xC3\xB6rk.ogg)", "Bj\xC3\xB6rk"},
    {"%N.MP3", "Song.mp3", stage::parseError, "Parse error, symbol not found (%TIT2.MP3) (Song.mp3)", "Song"},
    {"%N.mp3", "my.dir/file", stage::parseError, "Parse error, symbol not found (%TIT2.mp3) (my.dir/file)", "my"},
    {"song.mp3", "song.mp3", stage::ok, "", "song"},
    {"song.mp3", "my song.mp3", stage::parseError, "Data extends beyond pattern (my )", "my song"},
    {"%R/*", "Band/track.mp3", stage::ok, "TPE1=Band", "track"},

    // Two free-text symbols side by side: the later one gets one code point.
    {"%R%N", "abc", stage::ok, "TIT2=c|TPE1=ab", "c"},
    {"%R%N", "a", stage::parseError, "Premature end of data (%TPE1)", "a"},

    // An identifier used twice keeps the later text; empty text overwrites nothing.
    {"%N - %N", "A - B", stage::ok, "TIT2=B", "B"},
    {"%N - %N", "A -  ", stage::ok, "TIT2=A", "A"},

    // %Y: the rightmost four digits of a run of at least four.
    {"%N - %Y", "Song - 1999", stage::ok, "TIT2=Song|TYER=1999", "Song"},
    {"%N - %Y", "Song - 12345", stage::parseError, "Parse error, data skipped to find symbol (%TIT2 - ) (Song - 1)", "Song - 12345"},
    {"%N%Y", "Song12345", stage::ok, "TIT2=Song1|TYER=2345", "Song1"},
    {"%N %Y", "Song 99", stage::parseError, "Parse error, symbol not found (%TIT2 %YEAR) (Song 99)", "Song 99"},
    {"%N %Y", "Song 1999 12", stage::parseError, "Parse error, data skipped to find symbol (%TIT2 %YEAR) (Song 1999 12)", "Song 1999 12"},

    // %#: a whole run of digits, no token.
    {"%N %#", "Track 12", stage::ok, "TIT2=Track", "Track"},
    {"%# - %N", "07 - Song", stage::ok, "TIT2=Song", "Song"},
    {"%N %#", "Track 12b", stage::parseError, "Parse error, data skipped to find symbol (%TIT2 %#) (Track 12b)", "Track 12b"},
    {"%N %#", "Track", stage::parseError, "Parse error, symbol not found (%TIT2 %#) (Track)", "Track"},

    // %% is a literal percent sign.
    {"%N%%", "Done%", stage::ok, "TIT2=Done", "Done"},
    {"100%% %N", "100% Hits", stage::ok, "TIT2=Hits", "Hits"},

    // Optional sequences.
    {"%R[ - ]%N", "A - B - C", stage::ok, "TIT2=C|TPE1=A - B", "C"},
    {"%R[ - ]%N", "ArtistSong", stage::ok, "TIT2=g|TPE1=ArtistSon", "g"},
    {"%R[ - ]%N", "x", stage::parseError, "Premature end of data (%TPE1)", "x"},
    {"[%R - ]%N", "Artist - Song", stage::ok, "TIT2=Song|TPE1=Artist", "Song"},
    {"[%R - ]%N", "Song", stage::ok, "TIT2=Song", "Song"},
    {"[%R - ]%A/%N", "Song", stage::parseError, "Premature end of data ([%TPE1 - ]%TALB/)", "Song"},
    {"%N[ - %A]", "Song - Album", stage::ok, "TIT2=Song - Albu", "Song - Albu"},
    {"%N[ - %A]", "Song", stage::ok, "TIT2=Song", "Song"},
    {"%N[.mp3]", "Song.mp3", stage::ok, "TIT2=Song", "Song"},
    {"%N[.mp3]", "Song", stage::ok, "TIT2=Song", "Song"},
    {"%N[.mp3]", "Song.mp3 live", stage::parseError, "Parse error, data skipped to find symbol (%TIT2[.mp3]) (Song.mp3 live)", "Song"},
    {"%N[ (%Y)]", "Song (1999)", stage::ok, "TIT2=Song|TYER=1999", "Song"},
    {"%N[ (%Y)]", "Song", stage::ok, "TIT2=Song", "Song"},
    {"%N[ (%Y)]", "Song (1999) live", stage::parseError, "Parse error, data skipped to find symbol (%TIT2[ (%YEAR)]) (Song (1999) live)", "Song (1999) live"},
    // The inner search restarts further left after a failed attempt.
    {"%N[(%Y)]", "Song (1999x)", stage::ok, "TIT2=Song (1999x)", "Song (1999x)"},
    {"%N[(%Y)]", "A(1999)x)", stage::parseError, "Parse error, data skipped to find symbol (%TIT2[(%YEAR)]) (A(1999)x))", "A(1999)x)"},
    {"[]", "", stage::parseError, "Premature end of data ([])", ""},
    {"[]", "x", stage::parseError, "Data extends beyond pattern (x)", "x"},

    // The empty pattern accepts only the empty name.
    {"", "", stage::ok, "", ""},
    {"", "x", stage::parseError, "Data extends beyond pattern (x)", "x"},

    // Bad patterns.
    {"%n", "dir/file.ext", stage::patternError, "Unknown symbol %n", "file"},
    {"%a", "dir/file.ext", stage::patternError, "Unknown symbol %a", "file"},
    {"%0", "dir/file.ext", stage::patternError, "Unknown symbol %0", "file"},
    {"%z", "dir/file.ext", stage::patternError, "Unknown symbol %z", "file"},
    {"%/", "dir/file.ext", stage::patternError, "Unknown symbol %47", "file"},
    {"%{", "dir/file.ext", stage::patternError, "Unknown symbol %123", "file"},
    {"% ", "dir/file.ext", stage::patternError, "Unknown symbol %32", "file"},
    {"%N%\xC3\xA9", "dir/file.ext", stage::patternError, "Unknown symbol %233", "file"},
    {"%", "dir/file.ext", stage::patternError, "Bad pattern. Trailing %", "file"},
    {"%N%", "dir/file.ext", stage::patternError, "Bad pattern. Trailing %", "file"},
    {"%%%", "dir/file.ext", stage::patternError, "Bad pattern. Trailing %", "file"},
    {"%N]", "dir/file.ext", stage::patternError, "Unmatched ']' in pattern", "file"},
    {"[a]]", "dir/file.ext", stage::patternError, "Unmatched ']' in pattern", "file"},
    {"[a[b]]", "dir/file.ext", stage::patternError, "Optional sequences cannot be nested in pattern", "file"},
    {"[[", "dir/file.ext", stage::patternError, "Optional sequences cannot be nested in pattern", "file"},
    {"[abc", "dir/file.ext", stage::patternError, "Unterminated optional sequence in pattern", "file"},
    {"%N[ - %A", "dir/file.ext", stage::patternError, "Unterminated optional sequence in pattern", "file"},
    {"[", "dir/file.ext", stage::patternError, "Unterminated optional sequence in pattern", "file"},
};
// clang-format on

TEST(filenamePattern, patternLanguage)
{
    for (const patternCase& c : kCases)
    {
        SCOPED_TRACE(std::string("pattern [") + c.pattern + "] name [" + c.name + "]");
        // A new parser for each row keeps the tokens or the failed pattern of one row from
        // affecting the next.
        filenameMetadata parser;
        std::string error;
        stage reached = stage::ok;
        try
        {
            parser.setPattern(c.pattern);
        }
        catch (const std::runtime_error& e)
        {
            reached = stage::patternError;
            error = e.what();
        }
        // After a pattern error there is nothing valid to parse with, and a second exception would
        // overwrite the stage and text already recorded.
        if (reached == stage::ok)
        {
            try
            {
                parser.parse(c.name);
            }
            catch (const std::runtime_error& e)
            {
                reached = stage::parseError;
                error = e.what();
            }
        }
        // EXPECT rather than ASSERT, so one wrong row still runs its other checks and the rows
        // after it.
        EXPECT_EQ(reached, c.outcome);
        // The branch follows the expected outcome, not the reached one. If a row meant to fail
        // succeeds, error is still empty and the text comparison reports that too.
        if (c.outcome == stage::ok)
        {
            EXPECT_EQ(joinTokens(parser.getTokens()), c.expect);
            EXPECT_EQ(parser.countTokens(), parser.getTokens().size());
        }
        else
        {
            EXPECT_EQ(error, c.expect);
        }
        // The name comes first here and the pattern second; both are plain strings, so swapping
        // them would still compile. The call stands outside the try blocks, so a bad pattern must
        // give the fallback title instead of an exception.
        EXPECT_EQ(str(metadata::filenameToTitle(c.name, c.pattern)), c.title);
    }
}

// Text that is not UTF-8 gives the decoder's own error, whichever side it is on.
TEST(filenamePattern, badUtf8PassesThrough)
{
    filenameMetadata parser;
    // 0xFF can't occur anywhere in UTF-8, so decoding the pattern fails even though %N is a known
    // code.
    EXPECT_THROW(parser.setPattern("%N\xFF"), uniString::badUnicodeData);

    // A valid pattern is set first so that the next two exceptions can come only from the name.
    parser.setPattern("%N");
    // 0xC3 opens a two-byte sequence that the end of the name cuts short; 0x80 below is a
    // continuation byte with no lead byte before it.
    EXPECT_THROW(parser.parse("ab\xC3"), uniString::badUnicodeData);
    EXPECT_THROW(parser.parse("\x80"), uniString::badUnicodeData);
}

// Only a successful parse replaces the tokens; a new pattern replaces the states.
TEST(filenamePattern, failedParseKeepsTokensAndNewPatternReplacesStates)
{
    filenameMetadata parser;
    parser.setPattern("%R - %N");
    parser.parse("A - B");
    // ASSERT, because the checks below compare against this state and would mean nothing without
    // it.
    ASSERT_EQ(joinTokens(parser.getTokens()), "TIT2=B|TPE1=A");

    // "AB" lacks the " - " anchor, so the parse throws and the earlier tokens must remain
    // untouched.
    EXPECT_THROW(parser.parse("AB"), std::runtime_error);
    EXPECT_EQ(joinTokens(parser.getTokens()), "TIT2=B|TPE1=A");

    parser.setPattern("%A");
    // With the old anchor gone, the same name goes whole into TALB. TIT2 and TPE1 disappear, so a
    // successful parse replaces the map instead of merging into it.
    parser.parse("A - B");
    EXPECT_EQ(joinTokens(parser.getTokens()), "TALB=A - B");

    // A failed pattern leaves a parser that takes a good pattern again.
    EXPECT_THROW(parser.setPattern("%R - ]"), std::runtime_error);
    parser.setPattern("*/%N.*");
    parser.parse("x/y.z");
    EXPECT_EQ(joinTokens(parser.getTokens()), "TIT2=y");
}

// The steps build on each other: each count or joined text depends on the insertions and deletions
// made before it.
TEST(filenamePattern, tokenAccess)
{
    filenameMetadata parser;
    parser.setPattern("%R - %N");
    parser.parse("Artist - Title");
    EXPECT_EQ(parser.countTokens(), 2u);

    EXPECT_EQ(str(parser["TIT2"]), "Title");
    // Looking up an identifier that is present leaves the count alone.
    EXPECT_EQ(parser.countTokens(), 2u);

    // A missing identifier is added with empty text; the reference writes through.
    EXPECT_EQ(str(parser["TALB"]), "");
    // The comparison just above was only a read, yet it raised the count from 2 to 3. Code that
    // must not grow the map has to look through getTokens() instead.
    EXPECT_EQ(parser.countTokens(), 3u);
    parser["TALB"] = uniString::utf8("Album");
    // at() throws for a missing key, so this reads the stored text without being able to insert
    // one itself.
    EXPECT_EQ(str(parser.getTokens().at("TALB")), "Album");

    parser.deleteToken("TPE1");
    // Deleting an identifier a second time, or one that was never there, has no effect, so callers
    // needn't check for it first.
    parser.deleteToken("TPE1");
    parser.deleteToken("XXXX");
    EXPECT_EQ(joinTokens(parser.getTokens()), "TALB=Album|TIT2=Title");
}

} // namespace
