#pragma once
// What a version-2 broadcaster makes of the server's reply to each step of
// its login and negotiation, from the reply's fields (helixon::splitReplyText).
// Plain functions; the texts are the reasons the broadcaster disconnects with.

#include <cstdint>
#include <string>
#include <vector>

namespace helixon {

typedef std::vector<std::string> replyFields;

struct verdict {
    bool accepted = false;
    std::string reason;   // refused: why, as the disconnect's reason
    std::string warning;  // accepted, with this warning to log (after the log prefix)
    std::string info;     // accepted, with this line to log (after the log prefix)
};

// The longest cipher key taken from a server.
constexpr std::size_t kMaxCipherKeyBytes = 256;

// CIPHER: field 1 of an accepted reply becomes the key.
verdict checkCipherReply(const replyFields& f, std::vector<std::uint8_t>& key);
// AUTHENTICATIONREQUEST.
verdict checkAuthenticationReply(const replyFields& f);
// MSGMIMETYPE ("Mime type", "mime type") and BROADCASTSETUP ("Broadcast
// setup", "broadcast setup").
verdict checkSetupReply(const replyFields& f, const std::string& title, const std::string& word);
// NEGOTIATEBUFFERSIZE.
verdict checkBufferReply(const replyFields& f);
// MAX_PAYLOAD_SIZE: an accepted value (kMinPayload to kMaxPayload) becomes
// maxPayload; a larger or negative one is refused with reasonPrefix +
// "Negotiated payload size larger than internal maximum", a smaller one with
// reasonPrefix + "Negotiated payload size smaller than internal minimum".
verdict checkPayloadReply(const replyFields& f, int& maxPayload, const std::string& reasonPrefix);
// ICYNAME, ICYGENRE, ICYURL, ICYPUB ("ICY-NAME" ...): a refusal with a
// reason is only a warning.
verdict checkIcyReply(const replyFields& f, const std::string& word);
// FLUSHCACHEDMETADATA ("metadata", "Metadata") and STANDBY ("standby", "Standby").
verdict checkStateReply(const replyFields& f, const std::string& word, const std::string& title);

} // namespace helixon
