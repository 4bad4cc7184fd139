#pragma once
// What every admin API operation shares: the form map, the reply frame
// (seq, restart element, closing tag, debug copy), the element builder and
// the table of operations. Main thread only.

#include <functional>
#include <map>
#include <string>

#include "support/logTag.h"
#include "support/uniString.h"
#include "support/web/httpServerRequest.h"

// The decoded form fields, in byte order of the key (test and setoptions
// depend on that order).
using apiForm = std::map<std::string, std::string>;
using apiRequest = refPtr<httpServer_RequestEntry>;
using apiHandler = void (*)(apiRequest, apiForm&);

inline constexpr logTag kApiTag{"[API]"};

extern const char* const xmlHeader; // "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"

// op name -> handler; built once for the process.
const std::map<std::string, apiHandler>& apiOpMap();

// The 200 reply of the text with its content type.
void sendReply(httpServer_RequestEntry& request, const std::string& text, const std::string& contentType);
// A whole "HTTP/1.1 <status>" reply of an HTML body, with the extra header
// lines (each ending in CR LF) before its content type and length.
void sendStatusReply(httpServer_RequestEntry& request, const std::string& status, const std::string& extraHeaders,
                     const std::string& body);
// The 400 page with the message escaped.
void sendBadRequest(httpServer_RequestEntry& request, const std::string& message);

// The first steps of every operation: the "[API] <handler> called" line
// (debug when apidebug is set; always, as info, when alwaysLog), then the
// seq check. False when seq was missing: the badsyntax reply is sent and
// the operation does nothing else.
bool beginOperation(const char* handlerName, apiRequest& request, apiForm& form, std::string& seq,
                    bool alwaysLog = false);

// xmlHeader + "<response seq=\"...\">\n".
std::string replyOpening(const std::string& seq);
// "<restart>1</restart>\n" while a restart is needed, else empty.
std::string restartElement();
// Appends "</response>\n", logs the debug copy (secrets masked) when
// apidebug is set and logDebugCopy, and sends the text as "text/xml".
void finishReply(apiRequest& request, std::string& text, bool logDebugCopy = true);

// What a secret is shown as; the same text sent back means "unchanged".
inline constexpr const char* kHiddenSecret = "****";

// One whole operation in the frame: beginOperation, the opening line and the
// restart element, then what body appends; a std::exception that body throws
// appends "<error>" + its text, encoded, + "</error>\n" after what was
// already appended. Then finishReply.
void runOperation(const char* handlerName, apiRequest& request, apiForm& form,
                  const std::function<void(std::string& text)>& body);

// The text with the content of every password, auth, adminpassword and
// djcipher element replaced by "****".
std::string maskSecretElements(const std::string& text);

// "<name>value</name>": texts escaped (xmlEscaped), bools "1"/"0", ints in
// decimal.
std::string xmlElement(const std::string& name, const uniString::utf8& value);
std::string xmlElement(const std::string& name, const char* value);
std::string xmlElement(const std::string& name, bool value);
std::string xmlElement(const std::string& name, int value);

// "hh:mm:ss" as seconds; each part is a decimal integer as atoi reads it,
// and the parts after the first that is no number count 0 (so "1:30" is 5400).
// Held to the int range.
int durationSeconds(const std::string& duration);
// The same without the limit.
long long durationTotal(const std::string& duration);
// The same, but a total below 0 or past INT_MAX throws "The field <field> is
// out of range ...".
int durationSecondsTHROW(const std::string& field, const std::string& duration);

// Dynamic text as XML character data: the five entities, UTF-8 kept, bytes
// that are no UTF-8 as U+FFFD, characters XML cannot hold left out. The
// encoded form (error texts) is the same.
std::string xmlEscaped(const std::string& text);
std::string xmlEncoded(const std::string& text);

// The leading decimal integer of a form value as atoi reads it (blanks, an
// optional sign, digits); 0 when there is none. Saturates instead of
// overflowing.
long long formInteger(const std::string& text);
// The same within the range of int.
int formInt(const std::string& text);
