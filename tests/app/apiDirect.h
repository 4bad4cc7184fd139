#pragma once
// Calls an admin API handler directly, on the test's thread as on the main
// thread, and reads back what it answered; a text/xml answer must be
// well-formed XML.

#include <string>

#include <gtest/gtest.h>

#include "app/apiFrame.h"
#include "config/config.h"
#include "config/msgQueue.h"
#include "support/xml.h"

namespace apiDirect {

struct answer {
    std::string head; // status line and headers, up to the blank line
    std::string body;
};

inline answer call(apiHandler handler, apiForm form) {
    apiRequest request(new httpServer_RequestEntry);
    handler(request, form);
    const std::string& text = request->responseText();
    const std::size_t end = text.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos) << text;
    if (end == std::string::npos) return answer{text, std::string()};
    answer a{text.substr(0, end + 2), text.substr(end + 4)};
    // Whatever was sent, an XML reply must parse.
    if (a.head.find("text/xml") != std::string::npos) {
        EXPECT_NO_THROW(xmlNode::parseString(a.body)) << a.body.substr(0, 300);
    }
    return a;
}

// The body only.
inline std::string body(apiHandler handler, const apiForm& form) { return call(handler, form).body; }

// A reply as the frame opens it, with the restart element when asked.
inline std::string opening(const std::string& seq, bool restart = false) {
    return std::string(xmlHeader) + "<response seq=\"" + seq + "\">\n" + (restart ? "<restart>1</restart>\n" : "");
}

// The codes posted to the main-thread queue, oldest first; empties it.
inline std::vector<int> drain(msgQueue& queue) {
    std::vector<int> codes;
    for (int code = queue.pop().code(); code != 0; code = queue.pop().code()) codes.push_back(code);
    return codes;
}

} // namespace apiDirect
