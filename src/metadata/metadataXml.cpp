/*
 * Writes song data in one of two XML forms: the old one has elements such as name and artist
 * inside a song element, the new one uses frame identifiers directly under metadata. The data
 * comes from a record, a file name split by a pattern, or a document in the other form. File names
 * go through parseFilename, whose failure leads to baseName; documents go through parseDocument
 * and xmlNodeText. Output documents are assembled in an xmlText.
 */
#include "metadata/metadataXml.h"

#include "metadata/filenamePattern.h"
#include "metadata/metadata.h"
#include "support/fileUtils.h"
#include "support/logTag.h"
#include "support/xml.h"

#include <exception>
#include <memory>

namespace {

using uniString::utf8;

const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
const char* const kMetadataOpen = "<metadata>";
const char* const kMetadataClose = "</metadata>";
const char* const kIndent = "\t\t";
const char* const kEol = "\n";

// Builds a document line by line; every line ends in a bare line feed.
class xmlText
{
public:
    xmlText& line(const utf8& text)
    {
        m_text += text;
        m_text += kEol;
        return *this;
    }
    xmlText& line(const char* text) { return line(utf8(text)); }
    // Adds no line feed, so whatever is written next continues on the same line.
    xmlText& raw(const utf8& text)
    {
        m_text += text;
        return *this;
    }
    const utf8& text() const noexcept { return m_text; }

private:
    utf8 m_text;
};

// Nothing is escaped here: callers pass content through escapeXML first, and names must already be
// fit for markup.
utf8 element(const std::string& name, const utf8& content)
{
    utf8 e("<");
    e += name;
    e += ">";
    e += content;
    e += "</";
    e += name;
    e += ">";
    return e;
}

utf8 indented(const utf8& text)
{
    return utf8(kIndent) + text;
}

// The title of last resort: the file name without extension and folders.
utf8 baseName(const utf8& filename)
{
    utf8 name = stripExtension(filename);
    for (const uint8_t separator : {uint8_t('/'), uint8_t('\\'), uint8_t(':')})
    {
        // Each pass cuts after the last separator of its kind. For C:\Music\song.mp3, with the
        // extension gone, the slash pass finds nothing, the backslash pass leaves song and the
        // colon pass has nothing left to cut.
        const size_t pos = name.rfind(separator);
        if (pos != utf8::npos)
            name = name.substr(pos + 1);
    }
    return name;
}

void logConversionFailure(const std::exception& e)
{
    logText::error(std::string("Failure converting filename to metadata ") + e.what());
}

// Parses the file name; false (after logging why) when the pattern or the name fails.
bool parseFilename(filenameMetadata& parser, const utf8& filename, const utf8& pattern)
{
    try
    {
        // The pattern has to be set before a name can be parsed against it. A standard exception
        // from either call ends in false, and callers then do not read the parser's tokens.
        parser.setPattern(pattern);
        parser.parse(filename);
        return true;
    }
    catch (const std::exception& e)
    {
        logConversionFailure(e);
        return false;
    }
}

std::unique_ptr<xmlNode> parseDocument(const utf8& xml)
{
    return xmlNode::parseString(xml.toStdString());
}

// Pairs of frame identifier and old-form element, in output order. COMM is not listed, so old XML
// made from a file name has no comment element, unlike that of toOldXML.
const std::string kSongTags[][2] = {
    {"TIT2", "name"}, {"TPE1", "artist"}, {"TALB", "album"}, {"TCON", "genre"}, {"TYER", "year"}};

} // namespace

// Accepts exactly four ASCII capitals or digits: TIT2 passes, tit2 and TXXXX do not. Element names
// are written unescaped, so this keeps markup characters and spaces out of them.
bool isFrameIdElementName(const std::string& id) noexcept
{
    if (id.size() != 4)
        return false;
    for (const char c : id)
    {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

uniString::utf8 xmlNodeText(const xmlNode* root, const std::string& path, const uniString::utf8& defaultText)
{
    if (!root)
        return defaultText;
    const xmlNode* node = root->findNode(path);
    if (!node)
        return defaultText;
    // A node that exists but has no text yields empty text, not the default.
    return utf8(node->text());
}

uniString::utf8 metadata::toOldXML() const
{
    xmlText doc;
    doc.line(kMetadataOpen).line("\t<length>0</length>").line("\t<song>");
    // An absent frame gives empty text from valueSimpleXML, leaving a line with just the two tabs.
    doc.line(indented(valueSimpleXML("name", get(TIT2()))));
    doc.line(indented(valueSimpleXML("artist", get(TPE1()))));
    doc.line(indented(valueSimpleXML("album", get(TALB()))));
    doc.line(indented(valueSimpleXML("comment", get(COMM()))));
    doc.line(indented(valueSimpleXML("genre", get(TCON()))));
    doc.line(indented(valueSimpleXML("year", get(TYER()))));
    doc.line("\t</song>").line(kMetadataClose);
    return doc.text();
}

uniString::utf8 metadata::filenameToOldXML(const uniString::utf8& filename, const uniString::utf8& pattern)
{
    xmlText doc;
    doc.line(kMetadataOpen).line("\t<length>0</length>").line("\t<song>");
    filenameMetadata parser;
    if (parseFilename(parser, filename, pattern))
    {
        const filenameMetadata::tokenMap& tokens = parser.getTokens();
        // Song order, not identifier order.
        for (const auto& tag : kSongTags)
        {
            // An absent or empty token gets no element. The base name is not used on this path, so
            // a name parsed without TIT2 yields no name element.
            const auto it = tokens.find(utf8(tag[0]));
            if (it != tokens.end() && !it->second.empty())
                doc.line(indented(element(tag[1], uniString::escapeXML(it->second))));
        }
    }
    else
    {
        // Shares its line with the closing song tag.
        doc.raw(element("name", uniString::escapeXML(baseName(filename))));
    }
    doc.line("\t</song>").line(kMetadataClose);
    return doc.text();
}

uniString::utf8 metadata::newXMLToOldXML(const uniString::utf8& xml)
{
    const std::unique_ptr<xmlNode> root = parseDocument(xml);
    // Missing elements read as empty text and are left out below. Just artist, album and title are
    // carried over.
    const utf8 artist = xmlNodeText(root.get(), "/metadata/" + TPE1(), utf8());
    const utf8 album = xmlNodeText(root.get(), "/metadata/" + TALB(), utf8());
    const utf8 title = xmlNodeText(root.get(), "/metadata/" + TIT2(), utf8());

    xmlText doc;
    doc.line(kDeclaration).line(kMetadataOpen).line("<song>");
    if (!album.empty())
        doc.line(indented(element("album", uniString::escapeXML(album))));
    if (!artist.empty())
        doc.line(indented(element("artist", uniString::escapeXML(artist))));
    if (!title.empty())
        doc.line(indented(element("name", uniString::escapeXML(title))));
    doc.line("</song>").line(kMetadataClose);
    return doc.text();
}

uniString::utf8 metadata::toNewXML(const uniString::utf8& extraXML) const
{
    xmlText doc;
    doc.line(kDeclaration).line(kMetadataOpen);
    for (const auto& entry : *this)
    {
        // Pictures are never sent.
        if (entry.first == APIC() || !isFrameIdElementName(entry.first))
            continue;
        // A null value gives an empty fragment, which is skipped so that it leaves no blank line.
        const utf8 fragment = valueXML(entry.first, entry.second);
        if (!fragment.empty())
            doc.line(fragment);
    }
    // The extra XML goes in unescaped, so it must already be markup. Without a final line feed it
    // shares its line with the closing metadata tag.
    doc.raw(extraXML).line(kMetadataClose);
    return doc.text();
}

uniString::utf8 metadata::filenameToNewXML(const uniString::utf8& filename, const uniString::utf8& pattern,
                                           const uniString::utf8& extraXML)
{
    xmlText doc;
    doc.line(kDeclaration).line(kMetadataOpen);
    filenameMetadata parser;
    if (parseFilename(parser, filename, pattern))
    {
        for (const auto& token : parser.getTokens())
        {
            const std::string id = token.first.toStdString();
            if (isFrameIdElementName(id) && !token.second.empty())
                doc.line(element(id, uniString::escapeXML(token.second)));
        }
    }
    else
    {
        doc.line(element(TIT2(), uniString::escapeXML(baseName(filename))));
    }
    doc.raw(extraXML).line(kMetadataClose);
    return doc.text();
}

uniString::utf8 metadata::oldXMLToNewXML(const uniString::utf8& xml)
{
    const std::unique_ptr<xmlNode> root = parseDocument(xml);
    // The reverse of newXMLToOldXML: artist becomes TPE1, album TALB and name TIT2. Genre, year
    // and comment are not read, so they do not survive the conversion.
    const utf8 artist = xmlNodeText(root.get(), "/metadata/song/artist", utf8());
    const utf8 album = xmlNodeText(root.get(), "/metadata/song/album", utf8());
    const utf8 name = xmlNodeText(root.get(), "/metadata/song/name", utf8());

    xmlText doc;
    doc.line(kDeclaration).line(kMetadataOpen);
    if (!album.empty())
        doc.line(indented(element(TALB(), uniString::escapeXML(album))));
    if (!artist.empty())
        doc.line(indented(element(TPE1(), uniString::escapeXML(artist))));
    if (!name.empty())
        doc.line(indented(element(TIT2(), uniString::escapeXML(name))));
    doc.line(kMetadataClose);
    return doc.text();
}

uniString::utf8 metadata::filenameToTitle(const uniString::utf8& filename, const uniString::utf8& pattern)
{
    utf8 title;
    filenameMetadata parser;
    if (parseFilename(parser, filename, pattern))
    {
        const filenameMetadata::tokenMap& tokens = parser.getTokens();
        const auto it = tokens.find(utf8(TIT2()));
        if (it != tokens.end())
            title = it->second;
    }
    // Covers a failed parse, a missing TIT2 token and an empty one alike. The result is plain
    // text, not escaped for XML.
    if (title.empty())
        title = baseName(filename);
    return title;
}
