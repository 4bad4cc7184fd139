// Titles on their way to a server lose their controls and invisible
// characters in the form each protocol sends, and nothing else of it.

#include "output/titleText.h"

#include <gtest/gtest.h>

#include <string>

#include "support/stringUtils.h"

TEST(titleText, aPlainTitleLosesItsControlsEscapedOrNot)
{
    static const struct {
        std::string url;
        std::string sent;
    } cases[] = {
        {"Artist%20-%20Song", "Artist%20-%20Song"},
        {"", ""},
        // Everything else stays as it came: '+', '&', lower-case escapes, a lone '%'.
        {"A+B&c=%3d%25 100%", "A+B&c=%3d%25 100%"},
        {"line%0Abreak%0d%0A", "line%20break%20%20"},
        {"tab%09x", "tab%20x"},
        {"%1B[31mred", "%20[31mred"},
        {"raw\x1B" "esc\ttab", "raw%20esc%20tab"},
        // U+202E in escapes, half escaped, raw; U+200E, U+061C, U+FEFF.
        {"%E2%80%AEevil", "evil"},
        {"%E2\x80%AEevil", "evil"},
        {"\xE2\x80\xAE" "evil", "evil"},
        {"a%E2%80%8Eb%D8%9Cc%EF%BB%BFd", "abcd"},
        // Letters beyond ASCII stay in whatever form they came.
        {"Caf%C3%A9 Caf\xC3\xA9", "Caf%C3%A9 Caf\xC3\xA9"},
        {"Beyonc%E9", "Beyonc%E9"},
        {"%C2%85next", "%20next"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.sent, titleText::plainTitleWithoutControls(c.url)) << loggableText(c.url);
}

TEST(titleText, anXmlDocumentLosesThemInItsTextOnly)
{
    static const struct {
        std::string doc;
        std::string sent;
    } cases[] = {
        // The layout between elements stays.
        {"<metadata>\n\t<TIT2>Song</TIT2>\n</metadata>\n", "<metadata>\n\t<TIT2>Song</TIT2>\n</metadata>\n"},
        {"<m><TIT2>a\nb\tc\rd</TIT2></m>", "<m><TIT2>a b c d</TIT2></m>"},
        {"<m><TIT2>\x1B[2Jx</TIT2></m>", "<m><TIT2> [2Jx</TIT2></m>"},
        {"<m><TIT2>\xE2\x80\xAE" "evil\xE2\x80\x8B</TIT2></m>", "<m><TIT2>evil</TIT2></m>"},
        // Character references of the same characters, decimal or hexadecimal.
        {"<m><TIT2>a&#10;b&#x9;c&#X1b;d</TIT2></m>", "<m><TIT2>a b c d</TIT2></m>"},
        {"<m><TIT2>&#x202E;evil&#8207;</TIT2></m>", "<m><TIT2>evil</TIT2></m>"},
        {"<m><TIT2>&amp;&#233;&#x20;&#;&#x;&#12</TIT2></m>", "<m><TIT2>&amp;&#233;&#x20;&#;&#x;&#12</TIT2></m>"},
        {"<m><TIT2><![CDATA[a\nb&#10;]]></TIT2></m>", "<m><TIT2><![CDATA[a b&#10;]]></TIT2></m>"},
        {"<m a=\"x\x1By\">t</m>", "<m a=\"x y\">t</m>"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.sent, titleText::xmlWithoutControls(c.doc)) << loggableText(c.doc);
}
