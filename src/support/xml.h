#pragma once
// A read-only XML tree read with expat, found into by slash paths, and the
// escapers that turn text into XML character data.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/uniString.h"

// One element of a document. A node owns its children; destroying a node
// destroys its subtree but does not unlink it from its parent, so destroy only
// a root (or a node detached first). Destroying and printing use no recursion,
// so any depth is safe. No lock: one thread per tree.
class xmlNode {
public:
    typedef std::vector<std::pair<std::string, std::string>> attributeList;
    typedef std::vector<xmlNode*> nodeList;

    explicit xmlNode(const std::string& name, const std::string& text = std::string());
    ~xmlNode();
    xmlNode(const xmlNode&) = delete;
    xmlNode& operator=(const xmlNode&) = delete;

    // Parse a whole document held in memory. Text is UTF-8 (expat converts
    // from the document's declared encoding). A document that is not
    // well-formed, or nests elements deeper than 256 levels, throws
    // std::runtime_error "XML parser error: " + expat's text (or the nesting)
    // + " at line " + line.
    static std::unique_ptr<xmlNode> parse(const char* data, std::size_t length);
    static std::unique_ptr<xmlNode> parseString(const std::string& document);
    static std::unique_ptr<xmlNode> parseUtf8(const uniString::utf8& document);

    std::string& text() { return m_text; }
    const std::string& text() const { return m_text; }
    const std::string& name() const { return m_name; }
    xmlNode* parent() const { return m_parent; }
    const nodeList& children() const { return m_children; }
    const attributeList& attributes() const { return m_attributes; }
    bool preserveSpace() const { return m_preserveSpace; }

    // First attribute of that exact name, else defaultValue.
    std::string attribute(const std::string& name, const std::string& defaultValue) const;
    // Throws std::runtime_error "attribute <name> in node <element> not found."
    std::string attributeTHROW(const std::string& name) const;
    void attributeTHROW(const std::string& name, std::string& out) const;
    void attributeTHROW(const std::string& name, double& out) const;  // atof
    void attributeTHROW(const std::string& name, int& out) const;     // atoi

    // Paths split on "/" with empty components dropped. A leading "/" starts
    // at the root, whose name must then be the first component. Components are
    // trimmed; "." stays, ".." goes up. Null when nothing matches.
    xmlNode* findNode(const std::string& path) const;
    // Every child named by the last (untrimmed) component of the node the rest
    // of the path reaches, in document order.
    nodeList findNodes(const std::string& path) const;

    void addChild(xmlNode* child);
    nodeList::iterator insertChild(nodeList::const_iterator position, xmlNode* child);
    // Unlinks the child without destroying it; returns the position after it.
    nodeList::iterator detachChild(nodeList::const_iterator position);
    // Unlinks and destroys the child; returns the position after it.
    nodeList::iterator eraseChild(nodeList::const_iterator position);
    bool removeChild(xmlNode* child);

    // Indented text form, one TAB per level, nothing escaped.
    static void print(std::ostream& os, const xmlNode& node, int depth);

private:
    struct parser;
    friend struct parser;

    const xmlNode* root() const;
    bool splitPath(const std::string& path, const xmlNode*& start, std::vector<std::string>& components) const;
    static const xmlNode* walk(const xmlNode* node, const std::vector<std::string>& components, std::size_t count);

    std::string m_name;
    attributeList m_attributes;
    std::string m_text;
    xmlNode* m_parent = nullptr;
    nodeList m_children;
    bool m_preserveSpace = false;
};

// Prints the node at depth 0, then a line feed.
std::ostream& operator<<(std::ostream& os, const xmlNode& node);

// < > & ' " become entities. Unless keepControls, bytes 1-8, 11, 12, 14-31 and
// 128-255 become decimal references ("&#233;"), so each byte of a multi-byte
// UTF-8 sequence gets its own. NUL, TAB, LF, CR and DEL are always copied.
std::string xmlEncode(const std::string& text, bool keepControls);
// xmlEncode without keeping controls.
std::string xmlEscape(const std::string& text);
std::string xmlEscape(const char* text);
// The five entities only; every other byte is copied.
uniString::utf8 xmlEscape(const uniString::utf8& text);
