// Tags with bytes that XML does not allow, read from files, must still give
// both metadata XML forms that our own XML reader and Python's parser read.
#include "common/tempDir.h"
#include "id3TagBuilder.h"
#include "metadata/id3Reader.h"
#include "metadata/metadata.h"
#include "metadata/metadataXml.h"
#include "support/xml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace id3test;
using uniString::utf8;

namespace {

// Joins the parts in the order given, so the caller decides whether a tag stands before or behind
// the audio.
bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts) append(out, p);
    return out;
}

// An ID3v2.4 tag with one text frame of the given encoding and raw text bytes.
bytes v2Title(uint8_t encoding, const bytes& text)
{
    bytes body{encoding};
    append(body, text);
    body.push_back(0);
    // Encodings 1 and 2 are UTF-16, whose terminator is a whole two-byte unit; a single zero would
    // leave half a unit at the end.
    if (encoding == 1 || encoding == 2) body.push_back(0);
    tagSpec spec;
    spec.version = 4;
    append(spec.frames, frame(4, "TIT2", body));
    append(spec.frames, textFrame(4, "TPE1", "Artist"));
    return tag(spec);
}

// A comment frame (encoding 0) whose description becomes an attribute.
bytes v2Comment(const std::string& description, const std::string& text)
{
    bytes body{0, 'e', 'n', 'g'};
    append(body, raw(description));
    // This zero ends the description; without it nothing would separate the description from the
    // text.
    body.push_back(0);
    append(body, raw(text));
    tagSpec spec;
    spec.version = 3;
    append(spec.frames, frame(3, "COMM", body));
    // The TIT2 check runs on every case, so this one needs a title too.
    append(spec.frames, textFrame(3, "TIT2", "T"));
    return tag(spec);
}

const char* const kReplacement = "\xEF\xBF\xBD";

struct formCase {
    const char* what;
    bytes tagBytes;  // written in front of the stand-in audio; an ID3v1 tag goes behind it
    bool v1;
    std::string title;  // TIT2 as our reader reads the frame-id form back
};

// The expected titles follow two rules. A character that decodes but is not allowed in XML
// vanishes, as 0x01 or U+FFFE do, while 0x7F is allowed and stays. A malformed UTF-8 sequence
// becomes one U+FFFD as a whole, so the five bytes F8 88 80 80 80 between e and f give a single
// replacement, not five.
const std::vector<formCase>& cases()
{
    // Some literals are split because a hex escape takes every hex digit after it: "\x01b" would
    // be the single byte 0x1B, while "\x01" "b" is 0x01 and then b.
    static const std::vector<formCase> c = {
        {"ID3v1 title with 0x01", v1Tag("a\x01" "b", "x", "", "", "", 0), true, "ab"},
        {"ID3v1 title with every forbidden control", v1Tag("c\x02\x08\x0B\x0C\x0E\x1F" "d", "x", "", "", "", 0),
         true, "cd"},
        {"ID3v1 Latin-1 bytes", v1Tag("Caf\xE9\x7F", "x", "", "", "", 0), true, "Caf\xC3\xA9\x7F"},
        {"ID3v2 UTF-8 five-byte form", v2Title(3, bytes{'e', 0xF8, 0x88, 0x80, 0x80, 0x80, 'f'}), false,
         std::string("e") + kReplacement + "f"},
        {"ID3v2 UTF-8 six-byte form", v2Title(3, bytes{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), false, kReplacement},
        {"ID3v2 UTF-8 surrogate", v2Title(3, bytes{'g', 0xED, 0xA0, 0x80}), false, std::string("g") + kReplacement},
        {"ID3v2 UTF-8 past U+10FFFF", v2Title(3, bytes{0xF4, 0x90, 0x80, 0x80, 'h'}), false,
         std::string(kReplacement) + "h"},
        {"ID3v2 UTF-8 U+FFFE and U+FFFF", v2Title(3, bytes{'i', 0xEF, 0xBF, 0xBE, 0xEF, 0xBF, 0xBF, 'j'}), false,
         "ij"},
        {"ID3v2 UTF-8 control", v2Title(3, bytes{'k', 0x01, 0x1B, 'l'}), false, "kl"},
        {"ID3v2 UTF-16 control and U+FFFF", v2Title(1, bytes{0xFF, 0xFE, 'm', 0, 0x01, 0, 0xFF, 0xFF, 'n', 0}),
         false, "mn"},
        {"ID3v2 Latin-1 control", v2Title(0, bytes{'o', 0x08, 'p', '<'}), false, "op<"},
        {"ID3v2 comment description with a control", v2Comment("d\x03" "e", "q\x04r"), false, "T"},
    };
    return c;
}

// Returns the path, or an empty string when the file cannot be opened. The caller quotes the
// result, so a failure reaches Python as an empty file name, which it cannot open, and the final
// check fails.
std::string writeText(const testFiles::tempDir& dir, const std::string& name, const utf8& text)
{
    const std::string path = dir.file(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return std::string();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
}

}  // namespace

TEST(tagXmlForms, hostileTagBytesGiveDocumentsEveryReaderAccepts)
{
    testFiles::tempDir dir;
    std::string documents;
    for (std::size_t i = 0; i < cases().size(); ++i) {
        const formCase& c = cases()[i];
        // An ID3v1 tag is looked for at the very end of a file and an ID3v2 tag at its start,
        // hence the two orders.
        const bytes content = c.v1 ? concat({audio(), c.tagBytes}) : concat({c.tagBytes, audio()});
        const std::string path = dir.file("case" + std::to_string(i) + ".mp3");
        ASSERT_TRUE(writeFile(path, content));

        metadata tags;
        int64_t size = 0, offset = 0;
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        const bool found = readID3Tags(utf8(path), f, size, offset, tags);
        // Closed before the assertion, because a failing ASSERT_TRUE returns from the test and
        // would leave the file open.
        std::fclose(f);
        ASSERT_TRUE(found) << c.what;

        const utf8 oldForm = tags.toOldXML();
        const utf8 newForm = tags.toNewXML(utf8());
        for (const utf8* form : {&oldForm, &newForm}) {
            std::unique_ptr<xmlNode> root;
            EXPECT_NO_THROW(root = xmlNode::parseUtf8(*form)) << c.what << "\n" << form->toStdString();
        }
        std::unique_ptr<xmlNode> root;
        // The lookup below needs a root, so a failed parse has to stop the test here. The pointer
        // is declared outside the macro because a variable declared inside it would be gone
        // afterwards.
        ASSERT_NO_THROW(root = xmlNode::parseUtf8(newForm)) << c.what;
        // The fallback "(none)" equals no expected title, so a missing TIT2 cannot pass.
        EXPECT_EQ(xmlNodeText(root.get(), "/metadata/TIT2", utf8("(none)")).toStdString(), c.title) << c.what;
        // And the converters between the forms, which parse them.
        EXPECT_NO_THROW(metadata::newXMLToOldXML(newForm)) << c.what;
        EXPECT_NO_THROW(metadata::oldXMLToNewXML(oldForm)) << c.what;

        documents += " '" + writeText(dir, "old" + std::to_string(i) + ".xml", oldForm) + "'";
        documents += " '" + writeText(dir, "new" + std::to_string(i) + ".xml", newForm) + "'";
    }

    // Titles from file names: the name's bytes reach the forms as they are.
    const utf8 name("/m/Rock/Band\x01 - Al\xFF" "bum - 1999 - So\x1Fng\xEF\xBF\xBE.mp3");
    // Matched by position, %G meets "Rock", %R "Band\x01", %A "Al\xFF" "bum", %Y "1999" and %N the
    // rest up to the extension, so three of the fields carry bytes that XML or UTF-8 forbids.
    const utf8 pattern("*/%G/%R - %A - %Y - %N.*");
    const utf8 fromName[] = {metadata::filenameToOldXML(name, pattern),
                             metadata::filenameToNewXML(name, pattern, utf8())};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_NO_THROW(xmlNode::parseUtf8(fromName[i])) << fromName[i].toStdString();
        documents += " '" + writeText(dir, "name" + std::to_string(i) + ".xml", fromName[i]) + "'";
    }

    // The shell receives the script in single quotes, so the Python code must use double quotes
    // only. It goes through all documents before exiting with 1, so one run lists each refused
    // file; an error other than ParseError ends it at once, also with a nonzero status.
    const std::string check =
        "python3 -c 'import sys, xml.etree.ElementTree as E\n"
        "bad = 0\n"
        "for f in sys.argv[1:]:\n"
        "    try:\n"
        "        E.parse(f)\n"
        "    except E.ParseError as e:\n"
        "        bad += 1\n"
        "        print(f, e)\n"
        "sys.exit(1 if bad else 0)'" +
        documents;
    // A missing python3 gives a nonzero status as well, so the test needs it on the path.
    EXPECT_EQ(std::system(check.c_str()), 0) << "python3 refused a document (its lines above)";
}
