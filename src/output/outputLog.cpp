/*
 * Passes text at four levels to the global logger through one helper, and masks passwords in text
 * that is about to be logged. The masking is a separate step that the caller has to make.
 */
#include "output/outputLog.h"

#include "support/logger.h"

namespace outputLog {

namespace {
void put(WEX_logger::message (*build)(const uniString::utf8&), const std::string& text)
{
    if (g_logger) g_logger->log(build(uniString::utf8(text)));
}
} // namespace

void error(const std::string& text) { put(logMsgError, text); }
void warning(const std::string& text) { put(logMsgWarning, text); }
void info(const std::string& text) { put(logMsgInfo, text); }
void debug(const std::string& text) { put(logMsgDebug, text); }

// Copies the text piece by piece, hiding each value up to "&", a blank or a line end:
// "?pass=abc&mode=x" becomes "?pass=*****&mode=x".
std::string maskPassword(const std::string& text)
{
    static const std::string key = "pass=";
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(key, from);
        if (at == std::string::npos) break;
        // Only a parameter name: at the start of the text or after "?", "&" or a space.
        const bool parameter = at == 0 || text[at - 1] == '?' || text[at - 1] == '&' || text[at - 1] == ' ';
        out.append(text, from, at + key.size() - from);
        from = at + key.size();
        // In "bypass=1" the key follows a "y", so the value is left as it is and the search goes
        // on behind it.
        if (!parameter) continue;
        out += "*****";
        while (from < text.size() && text[from] != '&' && text[from] != ' ' && text[from] != '\r' &&
               text[from] != '\n')
            ++from;
    }
    out.append(text, from, std::string::npos);
    return out;
}

} // namespace outputLog
