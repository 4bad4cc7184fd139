/*
 * Judges the fields of a server's reply and turns them into a verdict: go on, go on with a line to
 * log, or refuse with a reason. The first field decides, "ACK" or "NAK", and anything else is
 * refused as unknown. The functions keep no state; the key and the payload size are written to the
 * caller's variables once the reply has passed every check. The fields must come from
 * splitReplyText or parseReply, which deliver at least one, since some checks read the first
 * without counting.
 */
#include "output/helixonReplies.h"

#include <cstdlib>

#include "output/helixonFrame.h"
#include "support/stringUtils.h"

namespace helixon {

namespace {

verdict accept()
{
    verdict v;
    v.accepted = true;
    return v;
}

verdict refuse(const std::string& reason)
{
    verdict v;
    v.reason = reason;
    return v;
}

// A field of the server's reply as it may appear in a log line.
std::string shown(const std::string& field) { return loggableText(field); }

std::string tooFew(const std::string& word, std::size_t needed, std::size_t count)
{
    return "Badly formed " + word + " response. Needs " + std::to_string(needed) + " fields, only " +
           std::to_string(count) + " received";
}

} // namespace

verdict checkCipherReply(const replyFields& f, std::vector<std::uint8_t>& key)
{
    // The authentication text serves here, although two fields suffice.
    if (f.size() < 2) return refuse(tooFew("authentication", 3, f.size()));
    if (f[0] == "NAK") return refuse("Cipher response failed because " + shown(f[1]));
    if (f[0] != "ACK") return refuse("Unknown cipher response [" + shown(f[0]) + "]");
    if (f[1].size() > kMaxCipherKeyBytes) return refuse("Cipher key is too long");
    // Assigned after the length check, so a refused reply leaves the key as it was.
    key.assign(f[1].begin(), f[1].end());
    return accept();
}

verdict checkAuthenticationReply(const replyFields& f)
{
    // Three fields are needed because the reason is read from the third. A bare "ACK" splits into
    // two and is refused here, while "ACK:2.1" splits into three and passes.
    if (f.size() <= 2) return refuse(tooFew("authentication", 3, f.size()));
    if (f[0] == "NAK") return refuse("Authentication failed because " + shown(f[2]));
    if (f[0] == "ACK") return accept();
    return refuse("Unknown authentication response [" + shown(f[0]) + "]");
}

verdict checkSetupReply(const replyFields& f, const std::string& title, const std::string& word)
{
    // Unlike most of its neighbours this looks at the first field before counting: an accepted
    // setup needs nothing more, and the second field matters just for the reason.
    if (f[0] == "NAK") {
        if (f.size() < 2) return refuse(tooFew(word, 2, 1));
        return refuse(title + " failed because " + shown(f[1]));
    }
    if (f[0] == "ACK") return accept();
    return refuse("Unknown " + word + " response [" + shown(f[0]) + "]");
}

verdict checkBufferReply(const replyFields& f)
{
    // Only an empty reply has a single field, so the count reported is always 1.
    if (f.size() < 2) return refuse(tooFew("negotiate buffer size", 2, 1));
    if (f[0] == "NAK") return refuse("Buffer negotiation failed because " + shown(f[1]));
    if (f[0] != "ACK") return refuse("Unknown buffer negotiation response [" + shown(f[0]) + "]");
    verdict v = accept();
    // The size is logged and not used for anything else.
    v.info = "Negotiated buffer size is " + shown(f[1]) + "KB";
    return v;
}

verdict checkPayloadReply(const replyFields& f, int& maxPayload, const std::string& reasonPrefix)
{
    if (f.size() < 2) return refuse(tooFew("payload negotiation", 2, 1));
    if (f[0] == "NAK") return refuse("Payload negotiation failed because " + shown(f[1]));
    if (f[0] != "ACK") return refuse("Unknown payload negotiation response [" + shown(f[0]) + "]");
    // Text without a leading number reads as 0 and is refused below as too small. "ACK:4096" gives
    // 4096.
    const int value = std::atoi(f[1].c_str());
    if (value < 0 || value > static_cast<int>(kMaxPayload))
        return refuse(reasonPrefix + "Negotiated payload size larger than internal maximum");
    // Below this no metadata piece header and data fit, and the piece size divides by zero.
    if (value < kMinPayload) return refuse(reasonPrefix + "Negotiated payload size smaller than internal minimum");
    // The caller's size changes only after both bounds held; the piece arithmetic depends on that
    // range.
    maxPayload = value;
    verdict v = accept();
    v.info = "Negotiated payload size is " + std::to_string(value);
    return v;
}

verdict checkIcyReply(const replyFields& f, const std::string& word)
{
    if (f[0] == "NAK") {
        if (f.size() < 2) return refuse(tooFew(word, 2, 1));
        // The station texts are not needed for streaming, so a "NAK" lets the login go on. A reply
        // that is neither "ACK" nor "NAK" still ends it.
        verdict v = accept();
        v.warning = word + " failed because " + shown(f[1]);
        return v;
    }
    if (f[0] == "ACK") return accept();
    return refuse("Unknown " + word + " response [" + shown(f[0]) + "]");
}

verdict checkStateReply(const replyFields& f, const std::string& word, const std::string& title)
{
    if (f.size() < 2) return refuse(tooFew(word, 2, 1));
    if (f[0] == "NAK") return refuse(title + " failed because " + shown(f[1]));
    if (f[0] == "ACK") return accept();
    return refuse("Unknown " + word + " response [" + shown(f[0]) + "]");
}

} // namespace helixon
