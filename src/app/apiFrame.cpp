/*
 * Carries an admin operation from its form to its XML reply. beginOperation checks seq,
 * replyOpening starts the text, the handler's own part is appended, and finishReply closes and
 * sends it; runOperation runs that chain around a callback, while handlers needing another order
 * call the steps themselves. Once beginOperation has returned false, a reply is already out and
 * the handler must stop. The remaining functions turn values into escaped XML and form texts into
 * bounded numbers.
 */
#include "app/apiFrame.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "app/apiOperations.h"
#include "config/config.h"
#include "support/xml.h"

namespace {

bool apiDebug() { return g_config.apidebug(); }

} // namespace

const char* const xmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

const std::map<std::string, apiHandler>& apiOpMap() {
    // Built at the first call. Keys compare byte by byte, so an op name in different case is not
    // found.
    static const std::map<std::string, apiHandler> map = {
        {"test", API_test},
        {"getoptions", API_getoptions},
        {"setoptions", API_setoptions},
        {"getendpoints", API_getendpoints},
        {"setendpoint", API_setendpoint},
        {"deleteendpoint", API_deleteendpoint},
        {"listplaylists", API_listplaylists},
        {"playlistdata", API_playlistdata},
        {"addplaylist", API_addplaylist},
        {"deleteplaylist", API_deleteplaylist},
        {"listevents", API_listevents},
        {"addevent", API_addevent},
        {"deleteevent", API_deleteevent},
        {"abortevent", API_abortevent},
        {"listdjs", API_listdjs},
        {"adddj", API_adddj},
        {"modifydj", API_modifydj},
        {"deletedj", API_deletedj},
        {"kickdj", API_kickdj},
        {"unkickdj", API_unkickdj},
        {"getstatus", API_getstatus},
        {"logdata", API_logdata},
        {"nexttrack", API_nexttrack},
        {"capture", API_capture},
        {"quit", API_quit},
        {"restart", API_restart},
    };
    return map;
}

void sendReply(httpServer_RequestEntry& request, const std::string& text, const std::string& contentType) {
    request.reply(text.data(), static_cast<unsigned int>(text.size()), contentType);
}

void sendStatusReply(httpServer_RequestEntry& request, const std::string& status, const std::string& extraHeaders,
                     const std::string& body) {
    // Content-Length counts bytes, which size() gives even for a body with multi-byte UTF-8. An
    // extra header lacking its CR LF would run into Content-Type.
    request.responseText() = "HTTP/1.1 " + status + "\r\n" + extraHeaders + "Content-Type: text/html\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    request.sendResponse();
}

void sendBadRequest(httpServer_RequestEntry& request, const std::string& message) {
    sendStatusReply(request, "400 Bad Request", "",
                    "<html><head><title>Bad Request</title></head><body>Bad Request<p>" + xmlEscaped(message) +
                        "</body></html>");
}

bool beginOperation(const char* handlerName, apiRequest& request, apiForm& form, std::string& seq,
                    bool alwaysLog) {
    const std::string line = std::string(handlerName) + " called";
    if (alwaysLog)
        kApiTag.info(line);
    else if (apiDebug())
        kApiTag.debug(line);
    // operator[] inserts an empty seq when the field is absent, but that path returns false, so
    // handlers that walk the form see only fields that were sent.
    seq = form["seq"];
    if (!seq.empty()) return true;
    sendReply(*request, std::string(xmlHeader) +
                            "<response badsyntax=\"1\"><error>Missing seq parameter</error></response>",
              "text/xml");
    if (apiDebug()) kApiTag.debug("Missing seq parameter");
    return false;
}

std::string replyOpening(const std::string& seq) {
    return std::string(xmlHeader) + "<response seq=\"" + xmlEscaped(seq) + "\">\n";
}

// Reads the flag at the moment of the call. runOperation calls it before body, so a restart need
// raised by body first shows in a later reply; API_setoptions calls it after its change for that
// reason.
std::string restartElement() {
    return g_restartNeeded.load() ? "<restart>1</restart>\n" : "";
}

void finishReply(apiRequest& request, std::string& text, bool logDebugCopy) {
    text += "</response>\n";
    // Only the logged copy is masked; the client receives text as it stands. API_test turns this
    // copy off because it logs its own.
    if (logDebugCopy && apiDebug()) kApiTag.debug(maskSecretElements(text));
    sendReply(*request, text, "text/xml");
}

void runOperation(const char* handlerName, apiRequest& request, apiForm& form,
                  const std::function<void(std::string& text)>& body) {
    std::string seq;
    if (!beginOperation(handlerName, request, form, seq)) return;
    std::string text = replyOpening(seq) + restartElement();
    try {
        body(text);
    } catch (const std::exception& e) {
        text += "<error>" + xmlEncoded(e.what()) + "</error>\n";
    }
    finishReply(request, text);
}

std::string maskSecretElements(const std::string& text) {
    static const char* const kSecret[] = {"password", "auth", "adminpassword", "djcipher"};
    std::string out = text;
    for (const char* name : kSecret) {
        const std::string open = std::string("<") + name + ">";
        const std::string close = std::string("</") + name + ">";
        std::size_t at = 0;
        while ((at = out.find(open, at)) != std::string::npos) {
            const std::size_t start = at + open.size();
            const std::size_t end = out.find(close, start);
            // Without a closing tag after this point, no later element of this name can be
            // complete either, so the search for the name ends.
            if (end == std::string::npos) break;
            out.replace(start, end - start, "****");
            // Continues behind the closing tag, 4 being the length of the mask. For
            // "<auth>ab</auth>" start is 6 and end is 8; after the replacement at becomes 6 + 4 +
            // 7 = 17.
            at = start + 4 + close.size();
        }
    }
    return out;
}

std::string xmlEscaped(const std::string& text) {
    return uniString::escapeXML(uniString::utf8(text)).toStdString();
}

// Error texts quote what a client sent: the same escaping keeps UTF-8 and
// leaves out what XML cannot hold, where character references would give
// ill-formed XML for controls and one character per byte of UTF-8.
std::string xmlEncoded(const std::string& text) { return xmlEscaped(text); }

// Only the value is escaped; name goes into both tags unchanged and has to be a valid element name
// already.
std::string xmlElement(const std::string& name, const uniString::utf8& value) {
    return "<" + name + ">" + uniString::escapeXML(value).toStdString() + "</" + name + ">";
}

// Needed beside the utf8 overload: a string literal would otherwise convert to bool and come out
// as "1". A null pointer gives an empty element.
std::string xmlElement(const std::string& name, const char* value) {
    return "<" + name + ">" + xmlEncoded(value ? value : "") + "</" + name + ">";
}

std::string xmlElement(const std::string& name, bool value) {
    return "<" + name + ">" + (value ? "1" : "0") + "</" + name + ">";
}

std::string xmlElement(const std::string& name, int value) {
    return "<" + name + ">" + std::to_string(value) + "</" + name + ">";
}

long long formInteger(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

int formInt(const std::string& text) {
    const long long value = formInteger(text);
    // Compares while still in 64 bits, so the cast never sees a value outside int: "3000000000"
    // gives 2147483647.
    return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

int durationSeconds(const std::string& duration) {
    return static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, durationTotal(duration))));
}

int durationSecondsTHROW(const std::string& field, const std::string& duration) {
    const long long total = durationTotal(duration);
    // The limit in the message is INT_MAX itself: 596523 * 3600 + 14 * 60 + 7 = 2147483647.
    if (total < 0 || total > INT_MAX)
        throw std::runtime_error("The field " + field + " is out of range (0 to 596523:14:07)");
    return static_cast<int>(total);
}

// Reads up to three parts from the left, so a lone number means hours: "2" is 7200 and "1:02:03"
// is 3600 + 120 + 3 = 3723. Minutes and seconds may exceed 59: "0:90" is 5400.
long long durationTotal(const std::string& duration) {
    static const long long kScale[] = {3600, 60, 1};
    long long total = 0;
    const char* at = duration.c_str();
    for (long long scale : kScale) {
        char* end = nullptr;
        // strtoll saturates where atoi would overflow.
        const long long part = std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, std::strtoll(at, &end, 10)));
        // strtoll leaves end at the start when it finds no number, so "1::5" stops here with 3600.
        if (end == at) break;
        total += part * scale; // at most 3 * INT_MAX * 3600 in size
        if (*end != ':') break;
        at = end + 1;
    }
    return total;
}
