#pragma once

// The two XML forms of song metadata that version-2 servers take are members of
// `metadata` (metadata/metadata.h): the song form (toOldXML, filenameToOldXML,
// newXMLToOldXML) and the frame-id form (toNewXML, filenameToNewXML, oldXMLToNewXML),
// plus filenameToTitle. This header holds what reads them back.

#include "support/uniString.h"

#include <string>

class xmlNode;

// The text of the node at path (xmlNode::findNode rules), or defaultText when root is
// null or the path reaches no node.
uniString::utf8 xmlNodeText(const xmlNode* root, const std::string& path, const uniString::utf8& defaultText);

// True for the element names that the frame-id form writes: exactly four characters,
// each A-Z or 0-9. Anything else could break the document, so it is left out.
bool isFrameIdElementName(const std::string& id) noexcept;
