/*
 * Checks the XML tree from text to nodes and back: parsing, white space rules, error messages, the
 * depth limit, attribute and path lookup, editing, printing and escaping. Most checks are tables
 * of input and expected result run through one loop, with the input as the failure label. A parse
 * hands back an owning pointer to the root, while parents, children and search results are plain
 * pointers into that tree, so they hold only as long as the root lives. The deep tree test runs on
 * a thread with a small stack, so that recursion would crash instead of passing unnoticed.
 */
#include "support/xml.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <streambuf>

namespace {

// Turns the outcome of a parse into a string, so that a table can compare it. A document that
// parses gives "(parsed)", which matches no expected message and so fails the comparison visibly.
std::string parseError(const std::string& doc) {
    try {
        xmlNode::parseString(doc);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(parsed)";
}

// The root has four children: events at index 0, 1 and 3, and "other" at index 2. The declaration,
// the comment and the line breaks between elements add no nodes, and the path tests rely on these
// indexes.
const char* const s_calendar =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- schedule -->\n"
    "<eventlist>\n"
    "  <event type=\"dj\" id=\"1\"><dj>alice</dj><dj>bob</dj></event>\n"
    "  <event type=\"playlist\" id=\"2\"/>\n"
    "  <other/>\n"
    "  <event id=\"3\"/>\n"
    "</eventlist>\n";

}  // namespace

TEST(xmlParse, buildsTheTreeInDocumentOrder) {
    auto root = xmlNode::parseString(
        "<?xml version=\"1.0\"?>\n"
        "<?pi ignored?>\n"
        "<doc b=\"2\" a=\"1\" xml:lang=\"en\">head<!-- c -->"
        "<one k=\"&lt;&amp;&quot;&#233;\">1 &lt; 2 &#x263A;</one>"
        "mid<two/><ns:three/>tail</doc>");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name(), "doc");
    EXPECT_EQ(root->parent(), nullptr);
    // The pieces of text around the children are joined into one string, so where each child stood
    // between them is not kept.
    EXPECT_EQ(root->text(), "headmidtail");
    const xmlNode::attributeList expectedAttrs = {{"b", "2"}, {"a", "1"}, {"xml:lang", "en"}};
    // The comparison includes order: b stays before a, as written, not sorted by name.
    EXPECT_EQ(root->attributes(), expectedAttrs);
    ASSERT_EQ(root->children().size(), 3u);
    const xmlNode* one = root->children()[0];
    EXPECT_EQ(one->name(), "one");
    EXPECT_EQ(one->parent(), root.get());
    // references arrive decoded, as UTF-8
    EXPECT_EQ(one->text(), "1 < 2 \xE2\x98\xBA");
    EXPECT_EQ(one->attribute("k", ""), "<&\"\xC3\xA9");
    EXPECT_EQ(root->children()[1]->name(), "two");
    EXPECT_EQ(root->children()[2]->name(), "ns:three");  // prefix kept, no namespace processing
}

TEST(xmlParse, declaredEncodingIsConvertedToUtf8) {
    // In ISO-8859-1 the single byte E9 is U+00E9, which takes the two bytes C3 A9 in UTF-8. Text
    // and attribute values must both be converted.
    auto root = xmlNode::parseString("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a v=\"\xE9\">\xE9t\xE9</a>");
    EXPECT_EQ(root->text(), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(root->attribute("v", ""), "\xC3\xA9");
}

TEST(xmlParse, allInputFormsAgree) {
    const std::string doc = "<a>x</a>";
    EXPECT_EQ(xmlNode::parse(doc.data(), doc.size())->text(), "x");
    EXPECT_EQ(xmlNode::parseString(doc)->text(), "x");
    EXPECT_EQ(xmlNode::parseUtf8(uniString::utf8(doc))->text(), "x");
    // Only the given length is the document.
    EXPECT_EQ(xmlNode::parse("<a>x</a>garbage", 8)->text(), "x");
}

TEST(xmlParse, trimsTextUnlessPreserved) {
    struct trimCase {
        const char* doc;
        const char* path;  // relative to the root, "." for the root
        const char* text;
    };
    // Trimming works on the joined text and only at its ends: " x " and " y " around <b/> join to
    // " x  y " and give "x  y", with both inner spaces kept. In the CDATA rows, b closes before
    // the section and is still trimmed to "q", while c opens after it and keeps " r ".
    static const trimCase cases[] = {
        {"<a> x <b/> y </a>", ".", "x  y"},
        {"<a> x <b/> y </a>", "b", ""},
        {"<a>\t\n x \r\n</a>", ".", "x"},
        {"<a xml:space=\"preserve\"> x </a>", ".", " x "},
        {"<a xml:space=\"preserve\"><b> y </b></a>", "b", " y "},               // inherited
        {"<a xml:space=\"preserve\"><b xml:space=\"default\"> y </b></a>", "b", "y"},
        {"<a xml:space=\"preserve\"><b xml:space=\"keep\"> y </b></a>", "b", "y"},  // only "preserve" keeps
        {"<a xml:space=\"preserve\"><b xml:space=\"default\"><c> z </c></b></a>", "b/c", "z"},
        {"<a xml:space=\"Preserve\"> x </a>", ".", "x"},
        // a CDATA section keeps its element's text, and children after it inherit
        {"<a> p <b> q </b><![CDATA[ raw ]]> <c> r </c> </a>", ".", " p  raw   "},
        {"<a> p <b> q </b><![CDATA[ raw ]]> <c> r </c> </a>", "b", "q"},
        {"<a> p <b> q </b><![CDATA[ raw ]]> <c> r </c> </a>", "c", " r "},
        {"<a><![CDATA[<not>&a tag;]]></a>", ".", "<not>&a tag;"},
        {"<a> \xC2\xA0x\xC2\xA0 </a>", ".", "\xC2\xA0x\xC2\xA0"},  // U+00A0 is not white space
    };
    for (const auto& c : cases) {
        auto root = xmlNode::parseString(c.doc);
        const xmlNode* n = root->findNode(c.path);
        // Stops the test here on a miss, as the next line dereferences n.
        ASSERT_NE(n, nullptr) << c.doc << " " << c.path;
        EXPECT_EQ(n->text(), c.text) << c.doc << " " << c.path;
    }
}

TEST(xmlParse, malformedDocumentsReportExpatTextAndLine) {
    struct errorCase {
        // A std::string, not a char pointer, because one case holds a zero byte, at which a plain
        // C string would end. That case passes its length of 8: three bytes for the start tag, the
        // zero, four for the end tag.
        std::string doc;
        const char* message;
    };
    static const errorCase cases[] = {
        {"", "XML parser error: no element found at line 1"},
        {"  \n  ", "XML parser error: no element found at line 2"},
        {"<a>", "XML parser error: no element found at line 1"},
        {"<a>\n<b>\n</a>", "XML parser error: mismatched tag at line 3"},
        {"<a></b>", "XML parser error: mismatched tag at line 1"},
        {"<a/><b/>", "XML parser error: junk after document element at line 1"},
        {"<a/>junk", "XML parser error: junk after document element at line 1"},
        {"<a x='1' x='2'/>", "XML parser error: duplicate attribute at line 1"},
        {"text", "XML parser error: syntax error at line 1"},
        {"<a>&bogus;</a>", "XML parser error: undefined entity at line 1"},
        {"<a>\n\n<b x=1/></a>", "XML parser error: not well-formed (invalid token) at line 3"},
        {"<a>\x01</a>", "XML parser error: not well-formed (invalid token) at line 1"},
        {"<a>\xC3</a>", "XML parser error: not well-formed (invalid token) at line 1"},
        {"<a\n", "XML parser error: unclosed token at line 1"},
        {"<a><![CDATA[x</a>", "XML parser error: unclosed CDATA section at line 1"},
        {"<1a/>", "XML parser error: not well-formed (invalid token) at line 1"},
        {"<a>&#0;</a>", "XML parser error: reference to invalid character number at line 1"},
        {std::string("<a>\0</a>", 8), "XML parser error: not well-formed (invalid token) at line 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(parseError(c.doc), c.message) << c.doc;
    // No data at all must end in the same kind of exception as a malformed document, not in a read
    // through the null pointer.
    EXPECT_THROW(xmlNode::parse(nullptr, 0), std::runtime_error);
}

std::string nested(std::size_t depth) {
    std::string doc;
    doc.reserve(depth * 7);
    for (std::size_t i = 0; i < depth; ++i) doc += "<a>";
    for (std::size_t i = 0; i < depth; ++i) doc += "</a>";
    return doc;
}

// Counts levels by following the first child down, with the root as level 1. This is exact for the
// output of nested(), where no element has more than one child. It loops rather than recurses, so
// depth costs no stack.
std::size_t depthOf(const xmlNode& root) {
    std::size_t depth = 1;
    for (const xmlNode* n = &root; !n->children().empty(); n = n->children().front()) ++depth;
    return depth;
}

TEST(xmlParse, nestingDeeperThan256LevelsIsRefused) {
    struct depthCase {
        std::size_t depth;
        bool parses;
    };
    // 130,000 levels once crashed the destroy walk of the partial tree.
    static const depthCase cases[] = {{1, true}, {255, true}, {256, true}, {257, false}, {130000, false}};
    for (const auto& c : cases) {
        const std::string doc = nested(c.depth);
        if (c.parses) {
            auto root = xmlNode::parseString(doc);
            EXPECT_EQ(depthOf(*root), c.depth);
        } else {
            EXPECT_EQ(parseError(doc), "XML parser error: elements nested deeper than 256 levels at line 1") << c.depth;
        }
    }
    // The limit counts open elements, not elements in all.
    std::string wide = "<r>";
    // With <r> around them, at most 201 elements are open at once, although the document holds
    // 200,001. A counter that was not lowered at each end tag would pass 256 early in the second
    // block.
    for (int i = 0; i < 1000; ++i) wide += nested(200);
    wide += "</r>";
    EXPECT_EQ(xmlNode::parseString(wide)->children().size(), 1000u);
}

// Counts what is written and keeps nothing.
class countingBuffer : public std::streambuf {
public:
    std::size_t m_count = 0;

protected:
    // No put area is ever set up, so a character written singly arrives here. The end-of-file
    // value carries no character and is not counted, and not_eof() makes the result differ from
    // the failure value, which would put the stream in a bad state.
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) ++m_count;
        return traits_type::not_eof(c);
    }
    // Counts a block in one step. Reporting fewer than n characters would make the stream treat
    // the write as failed and stop the output, leaving the count short.
    std::streamsize xsputn(const char*, std::streamsize n) override {
        m_count += static_cast<std::size_t>(n);
        return n;
    }
};

// Runs f on a thread with a 256 KiB stack, where a walk with one stack frame
// per level of a deep tree overflows.
template <typename F>
void onSmallStack(F f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the plain function pointer that pthread_create wants,
    // so f travels through the void pointer instead. f is a local of this function, and the join
    // below keeps it alive until the thread has finished with it.
    auto body = [](void* arg) -> void* {
        (*static_cast<F*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// A chain of nodes named "n", depth levels deep.
std::unique_ptr<xmlNode> chain(std::size_t depth) {
    std::unique_ptr<xmlNode> root(new xmlNode("n"));
    xmlNode* last = root.get();
    // Starts at 1 because the root is already the first level. Keeping last at hand makes each
    // step cheap, with no walk down from the root, and only the root needs an owner, since each
    // node passes to its parent in addChild().
    for (std::size_t i = 1; i < depth; ++i) {
        xmlNode* child = new xmlNode("n");
        last->addChild(child);
        last = child;
    }
    return root;
}

TEST(xmlTree, deepTreesArePrintedAndDestroyedWithoutRecursion) {
    bool done = false;
    std::size_t printed = 0;
    // Far fewer levels than the destroy check uses, because indentation makes the output grow with
    // the square of the depth: 10,000 levels already print 100,070,001 bytes. This is also why the
    // output is counted and not stored.
    const std::size_t printDepth = 10000;
    onSmallStack([&] {
        // The temporary tree is built and destroyed on the small stack. A destructor calling
        // itself once per level would run out of stack long before 200,000.
        chain(200000).reset();
        auto root = chain(printDepth);
        countingBuffer counter;
        std::ostream out(&counter);
        out << *root;
        printed = counter.m_count;
        root.reset();
        done = true;
    });
    // A failed ASSERT inside onSmallStack leaves only that function, so the test would carry on.
    // The flag, set as the last step on the thread, shows that the whole body ran.
    ASSERT_TRUE(done);
    // Level d opens with a line feed, d TABs and "<n>"; every level but the
    // last closes the same way with "</n>"; the last closes "</n>" on its line;
    // the operator ends with a line feed.
    std::size_t expected = 4 + 1;
    for (std::size_t d = 0; d < printDepth; ++d) expected += 4 + d;
    for (std::size_t d = 0; d + 1 < printDepth; ++d) expected += 5 + d;
    EXPECT_EQ(printed, expected);
}

TEST(xmlParse, failureAfterAPartialTreeFreesIt) {
    // Under the leak checker this shows the partial tree is destroyed.
    EXPECT_EQ(parseError("<a><b><c x='1'>t</c><d>"), "XML parser error: no element found at line 1");
    // Here the error comes after the root has been closed, so a finished tree has to be given up,
    // not one with elements still open.
    EXPECT_EQ(parseError("<a><b/></a><again/>"), "XML parser error: junk after document element at line 1");
}

TEST(xmlAttributes, lookupAndTypedForms) {
    auto root = xmlNode::parseString("<e n=\"7\" d=\"2.5\" s=\"txt\" bad=\"x1\" dup=\"a\" Case=\"C\"/>");
    EXPECT_EQ(root->attribute("s", "def"), "txt");
    EXPECT_EQ(root->attribute("missing", "def"), "def");
    EXPECT_EQ(root->attribute("case", "def"), "def");  // names are case-sensitive
    EXPECT_EQ(root->attributeTHROW("Case"), "C");

    // The start value differs from both results expected below, so a 0 proves that the call stored
    // something.
    int i = -1;
    root->attributeTHROW("n", i);
    EXPECT_EQ(i, 7);
    root->attributeTHROW("bad", i);
    EXPECT_EQ(i, 0);  // atoi of text that is no number
    double d = -1;
    root->attributeTHROW("d", d);
    EXPECT_DOUBLE_EQ(d, 2.5);
    std::string s;
    root->attributeTHROW("s", s);
    EXPECT_EQ(s, "txt");

    try {
        root->attributeTHROW("nope", s);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "attribute nope in node e not found.");
    }
    // A failed lookup throws before it touches the output, so s still holds the value from the
    // earlier call.
    EXPECT_EQ(s, "txt");
}

TEST(xmlPaths, findNodeFromRootAndFromInside) {
    auto root = xmlNode::parseString(s_calendar);
    const xmlNode* event1 = root->children()[0];
    const xmlNode* alice = event1->children()[0];
    struct pathCase {
        const xmlNode* from;
        const char* path;
        const xmlNode* expected;
    };
    // A leading slash starts at the root from whichever node is asked, and the first name must
    // then be the root's own. Without it the walk starts at the node itself: "event/../other" goes
    // down to event1, back up to the root, then to its "other" child. Empty components are skipped
    // and inner ones trimmed, but a wholly empty path finds nothing.
    const pathCase cases[] = {
        {root.get(), "/eventlist/event", event1},
        {alice, "/eventlist/event", event1},
        {alice, "/eventlist/event/dj", alice},
        {root.get(), "event", event1},
        {root.get(), " event ", event1},
        {root.get(), "event//dj", alice},
        {root.get(), "event/dj/..", event1},
        {root.get(), "event/../other", root->children()[2]},
        {root.get(), "./event/ . /dj", alice},
        {root.get(), "..", nullptr},
        {root.get(), ".", root.get()},
        {root.get(), "/", root.get()},
        {alice, "///", root.get()},
        {alice, "/eventlist", root.get()},
        {alice, "..", event1},
        {root.get(), "/other/event", nullptr},
        {root.get(), "/ eventlist/event", nullptr},  // the root's name is compared untrimmed
        {root.get(), "eventlist", nullptr},
        {root.get(), "missing", nullptr},
        {root.get(), "missing/..", nullptr},  // the walk stops at the first miss
        {root.get(), "", nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(c.from->findNode(c.path), c.expected) << c.path;

    auto other = xmlNode::parseString("<root><event/></root>");
    EXPECT_EQ(other->findNode("/eventlist/event"), nullptr);
    EXPECT_NE(other->findNode("/root/event"), nullptr);
}

TEST(xmlPaths, findNodesListsEveryMatchInOrder) {
    auto root = xmlNode::parseString(s_calendar);
    const auto& kids = root->children();
    const xmlNode* alice = kids[0]->children()[0];
    const xmlNode* bob = kids[0]->children()[1];
    // Pointers are compared, so a result must hold the very same nodes in document order, not just
    // nodes of equal name. Index 2 is left out because it is "other".
    const xmlNode::nodeList events = {kids[0], kids[1], kids[3]};
    struct listCase {
        const xmlNode* from;
        const char* path;
        xmlNode::nodeList expected;
    };
    // The last component names the children to list, and what precedes it leads to their parent.
    // So "../dj" from alice goes up to the event and lists both dj nodes, alice included, while
    // "/eventlist" and "/" leave no child name to look for and give an empty list.
    const listCase cases[] = {
        {root.get(), "/eventlist/event", events},
        {bob, "/eventlist/event", events},
        {root.get(), "event", events},
        {root.get(), "./event", events},
        {root.get(), "event/dj", {const_cast<xmlNode*>(alice), const_cast<xmlNode*>(bob)}},
        {alice, "../dj", {const_cast<xmlNode*>(alice), const_cast<xmlNode*>(bob)}},
        {root.get(), "/eventlist", {}},
        {root.get(), "/", {}},
        {root.get(), "", {}},
        {root.get(), " event ", {}},  // the last component is not trimmed
        {root.get(), "event/..", {}},  // nor special: it asks for children named ".."
        {root.get(), "event/.", {}},
        {root.get(), "/wrong/event", {}},
        {root.get(), "missing/event", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.from->findNodes(c.path), c.expected) << c.path;
}

TEST(xmlTree, editingKeepsParentLinks) {
    xmlNode root("r");
    xmlNode* a = new xmlNode("a", "ta");
    xmlNode* c = new xmlNode("c");
    root.addChild(a);
    root.addChild(c);
    EXPECT_EQ(a->parent(), &root);
    EXPECT_EQ(a->text(), "ta");

    // A reference to the live list, not a copy. begin() is asked for again at each edit, so no
    // iterator from before a change is used after it.
    const auto& list = root.children();
    xmlNode* b = new xmlNode("b");
    // The new node goes in front of the given position: a, c becomes a, b, c, and the returned
    // iterator points at b.
    auto pos = root.insertChild(list.begin() + 1, b);
    EXPECT_EQ(*pos, b);
    EXPECT_EQ(b->parent(), &root);
    ASSERT_EQ(root.children().size(), 3u);
    EXPECT_EQ(root.children()[1]->name(), "b");

    // The returned iterator points at the node that followed the one taken out, here b, so a loop
    // can edit and go on from it.
    auto after = root.detachChild(list.begin());
    EXPECT_EQ(*after, b);
    EXPECT_EQ(a->parent(), nullptr);
    std::unique_ptr<xmlNode> detached(a);  // ours now

    after = root.eraseChild(list.begin());
    EXPECT_EQ(*after, c);
    // a left the list with detachChild(), so it is not found. The pointer itself is still valid,
    // as detached holds the node until the test ends.
    EXPECT_FALSE(root.removeChild(a));
    EXPECT_TRUE(root.removeChild(c));
    EXPECT_TRUE(root.children().empty());
}

TEST(xmlTree, printsIndentedWithoutEscaping) {
    // The parsed value of y is a bare "<" and is printed as such. XML forbids that character in an
    // attribute value, so printed output is not always a document that parses again.
    auto root = xmlNode::parseString("<a x=\"1\" y=\"&lt;\">t<b z=\"2\">u<d/></b><c/></a>");
    std::ostringstream o;
    o << *root;
    EXPECT_EQ(o.str(),
              "\n<a x=\"1\" y=\"<\">t"
              "\n\t<b z=\"2\">u"
              "\n\t\t<d></d>"
              "\n\t</b>"
              "\n\t<c></c>"
              "\n</a>\n");
    std::ostringstream deep;
    // The last argument is the starting level, giving two TABs. Unlike the stream operator,
    // print() adds no line feed at the end.
    xmlNode::print(deep, *root->children()[1], 2);
    EXPECT_EQ(deep.str(), "\n\t\t<c></c>");
}

TEST(xmlEscaping, entitiesAndNumericReferences) {
    struct encodeCase {
        std::string in;
        bool keepControls;
        std::string expected;
    };
    // Without keepControls each byte is judged by itself, with no regard to UTF-8: the two bytes
    // of the accented letter become two references, 195 and 169. Zero, TAB, line feed, carriage
    // return and 127 pass through in that mode too.
    static const encodeCase cases[] = {
        {"a<b & \"c\"", false, "a&lt;b &amp; &quot;c&quot;"},
        {"<>&'\"", true, "&lt;&gt;&amp;&apos;&quot;"},
        {"\x07", false, "&#7;"},
        {"\x07", true, "\x07"},
        {"\xE9", false, "&#233;"},
        {"\xE9", true, "\xE9"},
        {"caf\xC3\xA9", false, "caf&#195;&#169;"},
        {std::string("\0\t\n\r\x7F", 5), false, std::string("\0\t\n\r\x7F", 5)},
        {"\x0B\x0C\x0E\x1F\x01\x08", false, "&#11;&#12;&#14;&#31;&#1;&#8;"},
        {"\x80\xFF", false, "&#128;&#255;"},
        {"", false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(xmlEncode(c.in, c.keepControls), c.expected) << c.in;

    // Every byte: referenced exactly when it is one of the listed controls or >= 128.
    for (int v = 0; v < 256; ++v) {
        const std::string in(1, static_cast<char>(v));
        // Worked out from the int, because a char holding 128 or more may be negative and would
        // fail these comparisons.
        const bool ref = (v >= 1 && v <= 8) || v == 11 || v == 12 || (v >= 14 && v <= 31) || v >= 128;
        const std::string out = xmlEncode(in, false);
        if (ref) {
            EXPECT_EQ(out, "&#" + std::to_string(v) + ";") << v;
        } else if (std::string("<>&'\"").find(static_cast<char>(v)) == std::string::npos) {
            EXPECT_EQ(out, in) << v;
        }
        // The form with one argument must agree with xmlEncode without keepControls for each byte
        // value, including the five characters skipped above.
        EXPECT_EQ(xmlEscape(in), out) << v;
    }
}

TEST(xmlEscaping, utf8FormOnlyReplacesTheFive) {
    // The argument's type picks the behaviour: text marked as UTF-8 keeps control characters and
    // multi-byte sequences, while the plain string below gets a reference for the same control
    // character.
    const uniString::utf8 in("a<\x01\xC3\xA9&'\"");
    EXPECT_EQ(xmlEscape(in), "a&lt;\x01\xC3\xA9&amp;&apos;&quot;");
    EXPECT_EQ(xmlEscape("x<\x01"), "x&lt;&#1;");
}

TEST(xmlEscaping, encodedTextParsesBack) {
    std::string raw;
    for (int v = 32; v < 127; ++v) raw.push_back(static_cast<char>(v));
    raw += "\t\n";
    // Needs xml:space="preserve", as raw begins with a space and ends with a TAB and a line feed,
    // all of which trimming would drop. Carriage return is left out of raw: xmlEncode passes it
    // unchanged, and XML parsers turn a literal one into a line feed.
    auto root = xmlNode::parseString("<a xml:space=\"preserve\">" + xmlEncode(raw, false) + "</a>");
    EXPECT_EQ(root->text(), raw);
}
