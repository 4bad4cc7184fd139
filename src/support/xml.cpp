/*
 * Turns XML text into a tree of nodes that own their children, looks nodes up by slash path,
 * prints them, and escapes text for XML. Parsing runs expat over the input in chunks; its
 * callbacks share one context, which points at the open element and grows the tree beneath it.
 * Errors noted in that context are raised after expat returns, once the partial tree has been
 * destroyed. Lookups split the path first and then step through parents and children from the
 * chosen start node. Printing and destruction keep their own list of pending nodes, while the
 * escapers are independent of the tree.
 */
#include "support/xml.h"

#include <expat.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <ostream>
#include <stdexcept>

#include "support/stringUtils.h"

namespace {

std::map<char, std::string> makeEntities() {
    return {{'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"}};
}

// Both tables come from makeEntities, so a change there alters xmlEncode and xmlEscape together.
// They are built during static initialization, so a static initializer in another source file must
// not call the escapers: its order relative to these tables is not fixed.
const std::map<char, std::string> s_encodeEntities = makeEntities();
const std::map<char, std::string> s_escapeEntities = makeEntities();

// Takes an unsigned char because plain char may be signed: byte 200 would then arrive as -56 and
// fail the >= 128 test.
bool isControlToEncode(unsigned char b) {
    return (b >= 1 && b <= 8) || b == 11 || b == 12 || (b >= 14 && b <= 31) || b >= 128;
}

std::string encodeWith(const std::string& text, bool keepControls, const std::map<char, std::string>& table) {
    std::string r;
    r.reserve(text.size());
    for (char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        // The numeric form is tried before the table. The two cannot compete, because the five
        // entity characters lie between 34 and 62, outside the ranges tested here. Byte 11 becomes
        // "&#11;".
        if (!keepControls && isControlToEncode(b)) {
            r += "&#";
            r += std::to_string(static_cast<unsigned>(b));
            r += ';';
            continue;
        }
        auto it = table.find(c);
        if (it != table.end())
            r += it->second;
        else
            r += c;
    }
    return r;
}

}  // namespace

// ---- parser ----

namespace {
// Nothing we read nests more than a few levels; a hostile document could
// nest without end.
const std::size_t kMaxDepth = 256;
}  // namespace

// The handlers run inside XML_Parse, a C library: nothing may be thrown
// through it. A failure is kept, the remaining events are ignored, and the
// failure is thrown once XML_Parse returns.
struct xmlNode::parser {
    // State shared by the callbacks of one parse. The tree is held through current alone, a raw
    // pointer, so whoever ends the parse must either hand the tree over or destroy it.
    struct context {
        xmlNode* current = nullptr;
        std::size_t depth = 0;  // elements open at the current node
        bool tooDeep = false;
        std::exception_ptr failure;
    };

    // The callbacks receive the parser itself as their argument, because startElement needs it to
    // count attributes and to stop parsing. The context is therefore fetched from the parser's
    // user data.
    static context& of(void* userArg) {
        return *static_cast<context*>(XML_GetUserData(static_cast<XML_Parser>(userArg)));
    }

    static void XMLCALL startElement(void* userArg, const XML_Char* name, const XML_Char** atts) noexcept {
        context& ctx = of(userArg);
        if (ctx.failure || ctx.tooDeep) return;
        // The root is opened at depth 0, so 256 nested elements are accepted and the 257th stops
        // the parse. Stopping makes XML_Parse return an error status, which leads parse to its
        // error branch.
        if (ctx.depth >= kMaxDepth) {
            ctx.tooDeep = true;
            XML_StopParser(static_cast<XML_Parser>(userArg), XML_FALSE);
            return;
        }
        try {
            std::unique_ptr<xmlNode> node(new xmlNode(name));
            // The count covers names and values together, so two attributes give 4 and the loop
            // visits 0 and 2. Attributes defaulted by a DTD follow the specified ones in atts and
            // are left out.
            const int specified = XML_GetSpecifiedAttributeCount(static_cast<XML_Parser>(userArg));
            // Inherited before the attributes are read, so that an element's own xml:space
            // overrides its parent's setting. A value other than "preserve" switches it off.
            if (ctx.current) node->m_preserveSpace = ctx.current->m_preserveSpace;
            for (int i = 0; i < specified; i += 2) {
                node->m_attributes.emplace_back(atts[i], atts[i + 1]);
                if (node->m_attributes.back().first == "xml:space")
                    node->m_preserveSpace = node->m_attributes.back().second == "preserve";
            }
            xmlNode* raw = node.get();
            // The unique_ptr keeps ownership until the parent has stored the pointer. If addChild
            // throws, the new node is freed here and the tree is unchanged.
            if (ctx.current) ctx.current->addChild(raw);
            node.release();
            ctx.current = raw;
            ++ctx.depth;
        } catch (...) {
            ctx.failure = std::current_exception();
        }
    }

    static void XMLCALL endElement(void* userArg, const XML_Char*) noexcept {
        context& ctx = of(userArg);
        if (ctx.failure || ctx.tooDeep || !ctx.current) return;
        --ctx.depth;
        try {
            // Trimming waits for the end tag because text arrives in pieces, including pieces
            // after child elements. Trimming earlier would lose spaces between two pieces.
            if (!ctx.current->m_preserveSpace) ctx.current->m_text = trim(ctx.current->m_text);
        } catch (...) {
            ctx.failure = std::current_exception();
            return;
        }
        // The root has no parent and stays current, so it is found at the end.
        if (ctx.current->m_parent) ctx.current = ctx.current->m_parent;
    }

    static void XMLCALL characterData(void* userArg, const XML_Char* s, int len) noexcept {
        context& ctx = of(userArg);
        if (ctx.failure || !ctx.current) return;
        try {
            // The data is not null-terminated, so len must be used. Text before and after a child
            // is joined in one string, and its position relative to the child is not kept.
            ctx.current->m_text.append(s, static_cast<std::size_t>(len));
        } catch (...) {
            ctx.failure = std::current_exception();
        }
    }

    static void XMLCALL startCdata(void* userArg) noexcept {
        context& ctx = of(userArg);
        // One CDATA section keeps the spaces of the element's whole text, including what stands
        // outside the section. Children opened later inherit the setting.
        if (ctx.current) ctx.current->m_preserveSpace = true;
    }

    // Climbs to the root first, because a failed parse leaves current at whichever element was
    // open. Deleting that element alone would leak its ancestors and leave a dangling pointer in
    // its parent.
    static void destroyTree(xmlNode* node) {
        if (!node) return;
        while (node->m_parent) node = node->m_parent;
        delete node;
    }
};

namespace {
// Lets unique_ptr free the expat parser on every way out of parse, including the throws.
struct parserFree {
    void operator()(XML_ParserStruct* p) const noexcept { XML_ParserFree(p); }
};
}  // namespace

std::unique_ptr<xmlNode> xmlNode::parse(const char* data, std::size_t length) {
    std::unique_ptr<XML_ParserStruct, parserFree> p(XML_ParserCreate(nullptr));
    if (!p) throw std::bad_alloc();
    parser::context ctx;
    XML_UseParserAsHandlerArg(p.get());
    XML_SetElementHandler(p.get(), parser::startElement, parser::endElement);
    XML_SetCharacterDataHandler(p.get(), parser::characterData);
    XML_SetStartCdataSectionHandler(p.get(), parser::startCdata);
    XML_SetUserData(p.get(), &ctx);

    // XML_Parse takes an int length: feed larger documents in pieces.
    const std::size_t maxChunk = 1u << 30;
    XML_Status status = XML_STATUS_OK;
    std::size_t done = 0;
    // Runs at least once, so an empty document still reaches expat as a final chunk and is
    // reported as an error. With 2.5 GiB of input the chunks are 1, 1 and 0.5 GiB, and the last
    // flag is set on the third.
    do {
        const std::size_t n = std::min(length - done, maxChunk);
        const bool last = done + n == length;
        status = XML_Parse(p.get(), data ? data + done : "", static_cast<int>(n), last ? 1 : 0);
        done += n;
    } while (status == XML_STATUS_OK && done < length);

    // Checked before the status, because a callback failure does not stop expat: XML_Parse may
    // well have succeeded on a tree that is incomplete.
    if (ctx.failure) {
        parser::destroyTree(ctx.current);
        std::rethrow_exception(ctx.failure);
    }
    if (status != XML_STATUS_OK || !ctx.current) {
        parser::destroyTree(ctx.current);
        // After a stop for depth, expat's own error text would merely say that parsing was
        // aborted, so the nesting limit is named instead.
        const std::string what = ctx.tooDeep ? "elements nested deeper than " + std::to_string(kMaxDepth) + " levels"
                                             : std::string(XML_ErrorString(XML_GetErrorCode(p.get())));
        throw std::runtime_error("XML parser error: " + what + " at line " +
                                 std::to_string(XML_GetCurrentLineNumber(p.get())));
    }
    // The root's end tag leaves current on the root, so this hands over the whole tree.
    return std::unique_ptr<xmlNode>(ctx.current);
}

std::unique_ptr<xmlNode> xmlNode::parseString(const std::string& document) {
    return parse(document.data(), document.size());
}

std::unique_ptr<xmlNode> xmlNode::parseUtf8(const uniString::utf8& document) {
    return parse(reinterpret_cast<const char*>(document.data()), document.size());
}

// ---- nodes ----

xmlNode::xmlNode(const std::string& name, const std::string& text) : m_name(name), m_text(text) {}

// Without recursion: a deep tree would otherwise use one stack frame per
// level. Each node is emptied of its children before it is deleted.
xmlNode::~xmlNode() {
    nodeList pending;
    pending.swap(m_children);
    while (!pending.empty()) {
        xmlNode* node = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), node->m_children.begin(), node->m_children.end());
        // Without this clear, the nested destructor would delete the same children that pending
        // now holds.
        node->m_children.clear();
        delete node;
    }
}

std::string xmlNode::attribute(const std::string& name, const std::string& defaultValue) const {
    for (const auto& a : m_attributes)
        if (a.first == name) return a.second;
    return defaultValue;
}

std::string xmlNode::attributeTHROW(const std::string& name) const {
    for (const auto& a : m_attributes)
        if (a.first == name) return a.second;
    throw std::runtime_error("attribute " + name + " in node " + m_name + " not found.");
}

void xmlNode::attributeTHROW(const std::string& name, std::string& out) const { out = attributeTHROW(name); }
void xmlNode::attributeTHROW(const std::string& name, double& out) const {
    // A missing attribute throws, but text that is not a number does not: "abc" gives 0 and "12px"
    // gives 12. The int overload behaves alike.
    out = std::atof(attributeTHROW(name).c_str());
}
void xmlNode::attributeTHROW(const std::string& name, int& out) const {
    out = std::atoi(attributeTHROW(name).c_str());
}

const xmlNode* xmlNode::root() const {
    const xmlNode* n = this;
    while (n->m_parent) n = n->m_parent;
    return n;
}

// Steps shared by both lookups: split, and for an absolute path start at the
// root and consume its name. False when the path can name nothing.
bool xmlNode::splitPath(const std::string& path, const xmlNode*& start,
                        std::vector<std::string>& components) const {
    if (path.empty()) return false;
    components = tokenize(path, '/');
    start = this;
    // For "/a/b" the start is the root, which must be named "a", and ["b"] remains to be walked.
    // For "/" nothing remains, so findNode returns the root itself.
    if (path[0] == '/') {
        start = root();
        if (!components.empty()) {
            if (components.front() != start->m_name) return false;
            components.erase(components.begin());
        }
    }
    return true;
}

// Follows the first child with a matching name and does not backtrack. For "a/b", if the first "a"
// has no "b", the result is null even when a second "a" has one. Going up from the root also
// yields null and ends the loop.
const xmlNode* xmlNode::walk(const xmlNode* node, const std::vector<std::string>& components, std::size_t count) {
    for (std::size_t i = 0; i < count && node; ++i) {
        const std::string c = trim(components[i]);
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            node = node->m_parent;
            continue;
        }
        const xmlNode* next = nullptr;
        for (const xmlNode* child : node->m_children) {
            if (child->m_name == c) {
                next = child;
                break;
            }
        }
        node = next;
    }
    return node;
}

xmlNode* xmlNode::findNode(const std::string& path) const {
    const xmlNode* start = nullptr;
    std::vector<std::string> components;
    if (!splitPath(path, start, components)) return nullptr;
    return const_cast<xmlNode*>(walk(start, components, components.size()));
}

xmlNode::nodeList xmlNode::findNodes(const std::string& path) const {
    nodeList result;
    const xmlNode* start = nullptr;
    std::vector<std::string> components;
    // A path that names just the root, such as "/a", has no component left here and gives an empty
    // list, although findNode returns the root for it.
    if (!splitPath(path, start, components) || components.empty()) return result;
    const std::string& wanted = components.back();
    const xmlNode* node = walk(start, components, components.size() - 1);
    if (!node || wanted.empty()) return result;
    for (xmlNode* child : node->m_children)
        if (child->m_name == wanted) result.push_back(child);
    return result;
}

// Takes ownership, so the child must be heap-allocated and must not still be listed under another
// parent; two lists would each delete it. The parent link is set after the insertion, so a
// throwing push_back leaves the child untouched and still the caller's.
void xmlNode::addChild(xmlNode* child) {
    m_children.push_back(child);
    child->m_parent = this;
}

xmlNode::nodeList::iterator xmlNode::insertChild(nodeList::const_iterator position, xmlNode* child) {
    auto it = m_children.insert(position, child);
    child->m_parent = this;
    return it;
}

// Position must refer to an existing child, not the end. The caller owns the detached node
// afterwards and may destroy it or add it elsewhere.
xmlNode::nodeList::iterator xmlNode::detachChild(nodeList::const_iterator position) {
    (*position)->m_parent = nullptr;
    return m_children.erase(position);
}

xmlNode::nodeList::iterator xmlNode::eraseChild(nodeList::const_iterator position) {
    // The pointer is copied first, because erase moves the following children down into this slot.
    xmlNode* child = *position;
    auto next = m_children.erase(position);
    delete child;
    return next;
}

// Looks among direct children by address. For a pointer not found there it returns false and
// deletes nothing, so the caller's node survives.
bool xmlNode::removeChild(xmlNode* child) {
    auto it = std::find(m_children.begin(), m_children.end(), child);
    if (it == m_children.end()) return false;
    m_children.erase(it);
    delete child;
    return true;
}

// Walks the tree with a stack of its own, for the same reason as the destructor.
void xmlNode::print(std::ostream& os, const xmlNode& node, int depth) {
    struct frame {
        const xmlNode* node;
        std::size_t tabs;
        std::size_t next;  // the child to print next
    };
    auto open = [&os](const xmlNode& n, std::size_t tabs) {
        os << '\n' << std::string(tabs, '\t') << '<' << n.m_name;
        for (const auto& a : n.m_attributes) os << ' ' << a.first << "=\"" << a.second << '"';
        os << '>' << n.m_text;
    };
    std::vector<frame> stack;
    // A negative depth counts as 0.
    stack.push_back(frame{&node, depth > 0 ? static_cast<std::size_t>(depth) : 0, 0});
    open(node, stack.back().tabs);
    while (!stack.empty()) {
        frame& top = stack.back();
        if (top.next < top.node->m_children.size()) {
            const xmlNode* child = top.node->m_children[top.next++];
            // Read before push_back, which may reallocate the stack and so invalidate top.
            const std::size_t tabs = top.tabs + 1;
            stack.push_back(frame{child, tabs, 0});  // top is invalid from here
            open(*child, tabs);
            continue;
        }
        // The end tag gets its own line just when there are children. A node "a" holding an empty
        // "b" prints "<a>", then a tab and "<b></b>", then "</a>", while a leaf stays on one line.
        if (!top.node->m_children.empty()) os << '\n' << std::string(top.tabs, '\t');
        os << "</" << top.node->m_name << '>';
        stack.pop_back();
    }
}

std::ostream& operator<<(std::ostream& os, const xmlNode& node) {
    xmlNode::print(os, node, 0);
    return os << '\n';
}

// ---- escaping ----

std::string xmlEncode(const std::string& text, bool keepControls) {
    return encodeWith(text, keepControls, s_encodeEntities);
}

std::string xmlEscape(const std::string& text) { return encodeWith(text, false, s_escapeEntities); }
std::string xmlEscape(const char* text) { return xmlEscape(std::string(text ? text : "")); }

uniString::utf8 xmlEscape(const uniString::utf8& text) {
    uniString::utf8 r;
    r.reserve(text.size());
    for (std::uint8_t b : text) {
        // Bytes from 128 up match no table key, so multi-byte UTF-8 sequences pass through intact,
        // unlike in the std::string overload.
        auto it = s_escapeEntities.find(static_cast<char>(b));
        if (it != s_escapeEntities.end())
            r += it->second;
        else
            r.push_back(b);
    }
    return r;
}
