// The version-2 wire format: frames byte for byte, the message codes, reply
// fields, metadata pieces, the login cipher against the published test
// vectors, the login texts, the reply checks and the frame reader on a real
// socket pair.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "output/helixonFrame.h"
#include "output/helixonReplies.h"
#include "support/circularBuffer.h"
#include "support/socketHandle.h"
#include "support/socketOps.h"

using namespace helixon;

namespace {

typedef std::vector<std::uint8_t> bytes;

// The bytes go through a std::string copied by its iterators, so zero bytes inside a frame survive
// and take part in the comparison.
bytes contents(sendBuffer& b)
{
    std::string s;
    b.toString(s);
    return bytes(s.begin(), s.end());
}

// Builds the expected frame by hand, apart from the writers under test: 0x5A, a zero byte, the
// type and the payload length with the high byte first, the payload and one zero terminator. The
// length leaves out the terminator, so "ACK" gives 10 bytes with a length of 3. The length field
// has 16 bits, so a payload has to stay below 65,536 bytes.
bytes frameOf(std::uint16_t type, const std::string& payload)
{
    // 7 is the 6-byte header plus the terminator. The vector starts as zeros, so byte 1 and the
    // last byte are right without being written.
    bytes f(7 + payload.size(), 0);
    f[0] = 0x5A;
    f[2] = static_cast<std::uint8_t>(type >> 8);
    f[3] = static_cast<std::uint8_t>(type & 0xFF);
    f[4] = static_cast<std::uint8_t>(payload.size() >> 8);
    f[5] = static_cast<std::uint8_t>(payload.size() & 0xFF);
    std::memcpy(f.data() + 6, payload.data(), payload.size());
    return f;
}

// A sendBuffer allocated on construction. The default capacity is 33 frames of 16,384 bytes, so
// the largest metadata document, 32 full pieces, fits with one frame to spare. The member is
// public so that a test can clear it between messages.
class buffer {
public:
    explicit buffer(std::uint32_t capacity = 540672) { m_b.allocate(capacity); }
    sendBuffer& operator*() { return m_b; }
    sendBuffer m_b;
};

// Data and key are passed with their sizes, not as C strings, so both may hold zero bytes, as the
// padding tests need.
std::string hexOf(const std::string& data, const std::string& key)
{
    return xteaEncipherHex(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                           reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
}

// Two digits make one byte: "4142" becomes "AB". The loop stops before a last digit that has no
// partner.
std::string fromHex(const std::string& hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

// The expected values are written as plain numbers, so a constant changed by mistake fails here
// even where writer and parser would still agree with each other.
TEST(helixonFrame, messageCodes)
{
    static const struct {
        std::uint16_t code, expected;
    } kCodes[] = {
        {AUTHENTICATIONREQUEST, 0x1001}, {BROADCASTSETUP, 0x1002}, {NEGOTIATEBUFFERSIZE, 0x1003},
        {STANDBY, 0x1004},               {TERMINATE, 0x1005},      {FLUSHCACHEDMETADATA, 0x1006},
        {LISTENERAUTHENTICATION, 0x1007}, {MAX_PAYLOAD_SIZE, 0x1008}, {CIPHER, 0x1009},
        {MSGMIMETYPE, 0x1040},           {FILETRANSFERBEGIN, 0x1050}, {FILETRANSFERDATA, 0x1051},
        {ICYNAME, 0x1100},               {ICYGENRE, 0x1101},       {ICYURL, 0x1102},
        {ICYPUB, 0x1103},                {METADATAXML, 0x3901},    {METADATAXMLNEW, 0x3902},
        {AUDIO_MP3, 0x7000},             {AUDIO_VLB, 0x8000},      {AUDIO_AAC, 0x8003},
        {AUDIO_OGG, 0x8004},
    };
    for (const auto& c : kCodes) EXPECT_EQ(c.expected, c.code);
    // The two limits belong together: 16377 bytes of payload, 6 of header and 1 terminator make
    // 16384. Changing one means changing the other.
    EXPECT_EQ(16377u, kMaxPayload);
    EXPECT_EQ(16384u, kMaxFrameBytes);
}

// Names match exactly and in lower case: "MP3" is refused by both lookups. "aac" and "aacp" share
// the type 0x8003 and differ in the mime type alone, so neither lookup can be derived from the
// other.
TEST(helixonFrame, contentTypesOfEncoderNames)
{
    static const struct {
        const char* name;
        bool found;
        std::uint16_t type;
        const char* mime;
    } kNames[] = {
        {"mp3", true, 0x7000, "audio/mpeg"}, {"mpeg", true, 0x7000, "audio/mpeg"}, {"aacp", true, 0x8003, "audio/aacp"},
        {"aac", true, 0x8003, "audio/aac"},  {"vlb", true, 0x8000, "audio/vlb"},   {"ogg", true, 0x8004, "audio/ogg"},
        {"MP3", false, 0, ""},               {"flac", false, 0, ""},
    };
    for (const auto& n : kNames) {
        // Both results are declared inside the loop, so a value left from the name before cannot
        // pass for this one. They are compared only when the name is known.
        std::uint16_t type = 0;
        std::string mime;
        EXPECT_EQ(n.found, audioTypeFor(n.name, type)) << n.name;
        EXPECT_EQ(n.found, mimeTypeFor(n.name, mime)) << n.name;
        if (n.found) {
            EXPECT_EQ(n.type, type) << n.name;
            EXPECT_EQ(n.mime, mime) << n.name;
        }
    }
}

TEST(helixonFrame, framesByteForByte)
{
    buffer b;
    // A std::string goes out without a NUL of its own: the length is 3 and the single zero at the
    // end is the frame's terminator. The stream overload used below counts a NUL as payload.
    writeTextMessage(*b, std::string("2.1"), CIPHER);
    EXPECT_EQ((bytes{0x5A, 0x00, 0x10, 0x09, 0x00, 0x03, '2', '.', '1', 0x00}), contents(*b));

    b.m_b.clear();
    std::ostringstream setup;
    setup << 96000 << ":" << 96000;
    writeTextMessage(*b, setup, BROADCASTSETUP);
    // "96000:96000" has 11 characters and the stream overload adds a NUL, so the payload is 12
    // bytes. The explicit 12 is needed here: without it the std::string would end before the NUL
    // and the expected length would be 11.
    EXPECT_EQ(frameOf(BROADCASTSETUP, std::string("96000:96000\0", 12)), contents(*b));

    // An empty text written with its NUL has payload length 1.
    b.m_b.clear();
    writeTextMessage(*b, std::ostringstream(), MSGMIMETYPE);
    // The last two zeros have different roles: the first is the text's NUL, counted in the length,
    // the second the frame's terminator, which is not.
    EXPECT_EQ((bytes{0x5A, 0x00, 0x10, 0x40, 0x00, 0x01, 0x00, 0x00}), contents(*b));

    b.m_b.clear();
    writeEmptyMessage(*b, STANDBY);
    // A message without payload still carries its terminator, so the shortest frame is 7 bytes.
    EXPECT_EQ((bytes{0x5A, 0x00, 0x10, 0x04, 0x00, 0x00, 0x00}), contents(*b));

    // The largest payload: 16384 bytes in all, length 0x3FF9.
    b.m_b.clear();
    // kMaxPayload is 16377, and 0x3F * 256 + 0xF9 = 16128 + 249 = 16377. The std::string overload
    // is used because a counted NUL would take the payload one byte over the limit.
    const std::string big(kMaxPayload, 'x');
    writeTextMessage(*b, big, ICYNAME);
    const bytes f = contents(*b);
    ASSERT_EQ(16384u, f.size());
    EXPECT_EQ(0x3F, f[4]);
    EXPECT_EQ(0xF9, f[5]);
    EXPECT_EQ(0, f.back());
}

// STANDBY takes 7 of the 12 bytes and leaves 5, while "toolong" needs 7 + 7 = 14. The write has to
// throw without leaving a header or part of the text behind, or the peer would read a broken frame
// after the good one.
TEST(helixonFrame, aFrameThatDoesNotFitLeavesTheBufferAsItWas)
{
    buffer b(12);
    writeEmptyMessage(*b, STANDBY);
    try {
        writeTextMessage(*b, std::string("toolong"), ICYNAME);
        FAIL() << "no overflow";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("writeTHROW overflow error.", e.what());
    }
    EXPECT_EQ(frameOf(STANDBY, ""), contents(*b));
}

// The writer takes exactly the bytes asked for: 6 of the 10 go into the frame and 4 stay in the
// ring. Asking for 5 of those 4 is an error that carries the caller's log prefix, not a shorter
// frame.
TEST(helixonFrame, audioFramesComeStraightFromTheRing)
{
    encoderOutputBuffer ring(1024);
    const std::string audio = "0123456789";
    ring.write(reinterpret_cast<const std::uint8_t*>(audio.data()), static_cast<unsigned>(audio.size()));
    buffer b;
    writeAudioFrame(*b, ring, 6, AUDIO_MP3, "[HLX2] 7 ");
    EXPECT_EQ(frameOf(AUDIO_MP3, "012345"), contents(*b));
    EXPECT_EQ(4u, ring.fill());
    try {
        writeAudioFrame(*b, ring, 5, AUDIO_MP3, "[HLX2] 7 ");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("[HLX2] 7 Could not fully load data from circular buffer. Internal error.", e.what());
    }
}

// Each colon ends a field, a rest that is not empty is closed as a field too, and one empty field
// always follows. So "ACK" and "ACK:" both give two fields and an empty text gives one. The reply
// checks count that last empty field: when they say "only 2 received", the server sent one word.
TEST(helixonFrame, replyFieldsSplitAsTheServerMeansThem)
{
    static const struct {
        const char* text;
        std::vector<std::string> fields;
    } kReplies[] = {
        {"ACK", {"ACK", ""}},
        {"ACK:Ok", {"ACK", "Ok", ""}},
        {"NAK:x:Deny", {"NAK", "x", "Deny", ""}},
        {"ACK:", {"ACK", ""}},
        {"", {""}},
        {"ACK:16377", {"ACK", "16377", ""}},
        {"NAK:full", {"NAK", "full", ""}},
        {"::", {"", "", ""}},
    };
    for (const auto& r : kReplies) EXPECT_EQ(r.fields, splitReplyText(r.text)) << r.text;
}

// Servers may or may not send a NUL inside the payload, and both must give the same fields. Of
// "ACK:a", NUL, "b:c" the part after the NUL is dropped, though the frame's length covers it.
TEST(helixonFrame, parseReplyReadsUpToTheFirstNul)
{
    static const struct {
        std::string payload;
        std::vector<std::string> fields;
    } kFrames[] = {
        {"ACK:Ok", {"ACK", "Ok", ""}},                    // no NUL: up to the terminator
        {std::string("ACK:a\0b:c", 9), {"ACK", "a", ""}},  // a NUL in the middle ends it
        {std::string("ACK:\0", 5), {"ACK", ""}},
        {"", {""}},
    };
    for (const auto& f : kFrames) {
        // frameOf adds the terminator, which is what ends the text in the rows whose payload has
        // no NUL.
        const bytes frame = frameOf(STANDBY, f.payload);
        std::vector<std::string> fields;
        std::uint16_t type = 0;
        parseReply(frame.data(), frame.size(), fields, type);
        EXPECT_EQ(STANDBY, type);
        EXPECT_EQ(f.fields, fields);
    }
}

// Each piece spends 6 payload bytes on its own header, so a slice holds maxPayload - 6 bytes: 94
// for a size of 100. A document of 95 bytes therefore takes two pieces with 1 byte in the last,
// and 95 + 2 * 13 = 121 bytes in the buffer. An empty document writes no frame. A size of 7 is the
// smallest that still moves a byte per piece.
TEST(helixonFrame, metadataPiecesOfTheNegotiatedSize)
{
    static const struct {
        int maxPayload;
        std::size_t documentBytes;
        unsigned pieces;
        std::size_t lastSlice;
    } kDocuments[] = {
        {16377, 16371, 1, 16371}, {16377, 16372, 2, 1}, {16377, 1, 1, 1},    {16377, 0, 0, 0},
        {100, 94, 1, 94},         {100, 95, 2, 1},      {100, 94 * 32, 32, 94}, {7, 3, 3, 1},
    };
    for (const auto& d : kDocuments) {
        std::string doc(d.documentBytes, 'a');
        // The letters cycle, so a slice copied from a neighbouring offset shows up in the joined
        // text, which a document of one repeated letter would hide.
        for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>('a' + i % 26);
        buffer b;
        EXPECT_EQ(d.pieces, writeMetadataPieces(*b, doc, METADATAXMLNEW, d.maxPayload));
        const bytes all = contents(*b);
        EXPECT_EQ(metadataFrameBytes(doc.size(), d.maxPayload), all.size());
        // Walk the frames: header, piece header (id 1, span, index), slice, terminator.
        std::size_t at = 0;
        std::string joined;
        for (unsigned index = 1; index <= d.pieces; ++index) {
            // ASSERT leaves the test here, so a buffer that is too short is reported before the
            // frame's header is read past its end.
            ASSERT_LT(at + 6, all.size());
            EXPECT_EQ(0x5A, all[at]);
            EXPECT_EQ(0x39, all[at + 2]);
            EXPECT_EQ(0x02, all[at + 3]);
            const std::size_t length = (all[at + 4] << 8) | all[at + 5];
            EXPECT_LE(length, static_cast<std::size_t>(d.maxPayload));
            const std::uint8_t* p = &all[at + 6];
            EXPECT_EQ(1, (p[0] << 8) | p[1]);
            EXPECT_EQ(d.pieces, static_cast<unsigned>((p[2] << 8) | p[3]));
            EXPECT_EQ(index, static_cast<unsigned>((p[4] << 8) | p[5]));
            // The last piece alone may be short. The sizes of the earlier ones are covered by the
            // upper limit above and by the joined text below.
            if (index == d.pieces) {
                EXPECT_EQ(d.lastSlice, length - 6);
            }
            joined.append(reinterpret_cast<const char*>(p + 6), length - 6);
            EXPECT_EQ(0, all[at + 6 + length]);
            // The step is the 6-byte header, the payload and the terminator. Landing exactly on
            // the end afterwards shows that nothing follows the last piece.
            at += 7 + length;
        }
        EXPECT_EQ(all.size(), at);
        EXPECT_EQ(doc, joined);
    }
    // The limit is 32 pieces of 16371 bytes: 32 * 16371 = 523872. With a size of 6 the piece
    // header fills the payload and no document fits at all.
    EXPECT_EQ(523872u, metadataLimit(16377));
    EXPECT_EQ(0u, metadataLimit(6));
}

// Every vector is a single 8-byte block under a 16-byte key, given in hex and decoded first. The
// result is compared as 16 lower-case digits, so the byte order within the block and the key is
// checked along with the rounds.
TEST(helixonFrame, cipherAgainstThePublishedVectors)
{
    static const struct {
        const char* keyHex;
        const char* plainHex;
        const char* cipher;
    } kVectors[] = {
        {"000102030405060708090a0b0c0d0e0f", "4142434445464748", "497df3d072612cb5"},
        {"000102030405060708090a0b0c0d0e0f", "4141414141414141", "e78f2d13744341d8"},
        {"00000000000000000000000000000000", "4141414141414141", "ed23375a821a8c2d"},
        {"00000000000000000000000000000000", "0000000000000000", "dee9d4d8f7131ed9"},
    };
    for (const auto& v : kVectors) EXPECT_EQ(v.cipher, hexOf(fromHex(v.plainHex), fromHex(v.keyHex))) << v.plainHex;
}

// The output has 16 digits for each 8-byte block begun: 5 and 8 bytes give 16 digits, 9 bytes give
// 32. Data that already fills its block gets no extra one, and empty data gives an empty text. The
// nine-byte case also shows that blocks do not depend on each other, since its text is the two
// single-block texts joined.
TEST(helixonFrame, cipherPaddingOfDataAndKey)
{
    const std::string key16 = fromHex("000102030405060708090a0b0c0d0e0f");
    EXPECT_EQ("", hexOf("", key16));
    EXPECT_EQ(16u, hexOf("ABCDE", key16).size());
    EXPECT_EQ(16u, hexOf("ABCDEFGH", key16).size());
    EXPECT_EQ(32u, hexOf("ABCDEFGHI", key16).size());
    // Data padded with zero bytes to a whole block.
    EXPECT_EQ(hexOf(std::string("ABCDE\0\0\0", 8), key16), hexOf("ABCDE", key16));
    // The second block of nine bytes is "I" and seven zeros.
    EXPECT_EQ(hexOf("ABCDEFGH", key16) + hexOf(std::string("I\0\0\0\0\0\0\0", 8), key16), hexOf("ABCDEFGHI", key16));
    // A short key is padded with zeros, a long one cut to 16 bytes; an empty one is all zeros.
    EXPECT_EQ(hexOf("AAAAAAAA", std::string("abc") + std::string(13, '\0')), hexOf("AAAAAAAA", "abc"));
    EXPECT_EQ(hexOf("AAAAAAAA", key16), hexOf("AAAAAAAA", key16 + "WXYZ"));
    EXPECT_EQ("ed23375a821a8c2d", hexOf("AAAAAAAA", ""));
    // Every half is 8 lower-case digits.
    for (const char c : hexOf("some user id", "key"))
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
}

// The first argument picks the form: false sends version "2" with the plain texts, true sends
// "2.1" with user and secret enciphered separately. The colons stay outside the cipher, and hex
// digits contain none, so the server can still split the text. An empty name or secret stays an
// empty field.
TEST(helixonFrame, loginTextsOfBothForms)
{
    EXPECT_EQ("2:7:user:secret", loginText(false, 7, "user", "secret", {}));
    const std::vector<std::uint8_t> key = {'k', 'e', 'y'};
    EXPECT_EQ("2.1:7:" + hexOf("user", "key") + ":" + hexOf("secret", "key"), loginText(true, 7, "user", "secret", key));
    EXPECT_EQ("2.1:1::", loginText(true, 1, "", "", key));
    EXPECT_EQ("2.1:1:" + hexOf("u", "") + ":", loginText(true, 1, "u", "", {}));
}

// The checks differ in two ways worth keeping. A NAK refuses the connection, except for the ICY
// fields, where it is accepted with a warning. An empty reply is "badly formed" where fields are
// counted first, but an "unknown" response in checkSetupReply, which also takes a bare "ACK".
// "NAK:full" passes the count of three because of the empty last field, so its reason ends after
// "because".
TEST(helixonReplies, everyCheckAcceptsAndRefusesWithItsText)
{
    // The lambdas in the table capture nothing and so convert to this pointer, which lets checks
    // with extra text arguments share one column.
    typedef helixon::verdict (*check)(const replyFields&);
    static const struct {
        const char* name;
        check fn;
        // A literal with a hex escape before a letter from A to F has to be split, as in "\x07"
        // "ACK:1". Unsplit, the A and C would be read as further digits of the escape.
        const char* reply;
        bool accepted;
        const char* reason;   // or the warning when accepted
    } kCases[] = {
        {"auth", [](const replyFields& f) { return checkAuthenticationReply(f); }, "ACK:1:Allow", true, ""},
        {"auth", [](const replyFields& f) { return checkAuthenticationReply(f); }, "NAK:full", false,
         "Authentication failed because "},
        {"auth", [](const replyFields& f) { return checkAuthenticationReply(f); }, "NAK:x:Deny", false,
         "Authentication failed because Deny"},
        {"auth", [](const replyFields& f) { return checkAuthenticationReply(f); }, "ACK", false,
         "Badly formed authentication response. Needs 3 fields, only 2 received"},
        {"auth", [](const replyFields& f) { return checkAuthenticationReply(f); }, "HELLO:a:b", false,
         "Unknown authentication response [HELLO]"},
        {"mime", [](const replyFields& f) { return checkSetupReply(f, "Mime type", "mime type"); }, "ACK:Ok", true, ""},
        {"mime", [](const replyFields& f) { return checkSetupReply(f, "Mime type", "mime type"); }, "NAK:bad", false,
         "Mime type failed because bad"},
        {"mime", [](const replyFields& f) { return checkSetupReply(f, "Mime type", "mime type"); }, "what", false,
         "Unknown mime type response [what]"},
        // the server's words reach the log escaped
        {"mime", [](const replyFields& f) { return checkSetupReply(f, "Mime type", "mime type"); }, "NAK:\x1b[2J\r\n",
         false, "Mime type failed because \\x1B[2J\\x0D\\x0A"},
        {"buffer", [](const replyFields& f) { return checkBufferReply(f); }, "\x07" "ACK:1", false,
         "Unknown buffer negotiation response [\\x07ACK]"},
        {"setup", [](const replyFields& f) { return checkSetupReply(f, "Broadcast setup", "broadcast setup"); }, "ACK",
         true, ""},
        {"setup", [](const replyFields& f) { return checkSetupReply(f, "Broadcast setup", "broadcast setup"); },
         "NAK:rate", false, "Broadcast setup failed because rate"},
        {"setup", [](const replyFields& f) { return checkSetupReply(f, "Broadcast setup", "broadcast setup"); }, "", false,
         "Unknown broadcast setup response []"},
        {"buffer", [](const replyFields& f) { return checkBufferReply(f); }, "ACK:240", true, ""},
        {"buffer", [](const replyFields& f) { return checkBufferReply(f); }, "NAK:no", false,
         "Buffer negotiation failed because no"},
        {"buffer", [](const replyFields& f) { return checkBufferReply(f); }, "", false,
         "Badly formed negotiate buffer size response. Needs 2 fields, only 1 received"},
        {"buffer", [](const replyFields& f) { return checkBufferReply(f); }, "OK:1", false,
         "Unknown buffer negotiation response [OK]"},
        {"name", [](const replyFields& f) { return checkIcyReply(f, "ICY-NAME"); }, "ACK", true, ""},
        {"name", [](const replyFields& f) { return checkIcyReply(f, "ICY-NAME"); }, "NAK:too long", true,
         "ICY-NAME failed because too long"},
        {"name", [](const replyFields& f) { return checkIcyReply(f, "ICY-NAME"); }, "yes", false,
         "Unknown ICY-NAME response [yes]"},
        {"flush", [](const replyFields& f) { return checkStateReply(f, "metadata", "Metadata"); }, "ACK:Ok", true, ""},
        {"flush", [](const replyFields& f) { return checkStateReply(f, "metadata", "Metadata"); }, "NAK:busy", false,
         "Metadata failed because busy"},
        {"flush", [](const replyFields& f) { return checkStateReply(f, "metadata", "Metadata"); }, "", false,
         "Badly formed metadata response. Needs 2 fields, only 1 received"},
        {"standby", [](const replyFields& f) { return checkStateReply(f, "standby", "Standby"); }, "ACK:go", true, ""},
        {"standby", [](const replyFields& f) { return checkStateReply(f, "standby", "Standby"); }, "NAK:wait", false,
         "Standby failed because wait"},
        {"standby", [](const replyFields& f) { return checkStateReply(f, "standby", "Standby"); }, "ack:go", false,
         "Unknown standby response [ack]"},
    };
    for (const auto& c : kCases) {
        const helixon::verdict v = c.fn(splitReplyText(c.reply));
        EXPECT_EQ(c.accepted, v.accepted) << c.name << " " << c.reply;
        // An accepted row compares the warning, so its empty text also proves that no warning was
        // given.
        EXPECT_EQ(c.reason, c.accepted ? v.warning : v.reason) << c.name << " " << c.reply;
    }
}

// One key vector serves all the calls, so each accepted reply has to replace the old key, not add
// to it. A key may have up to 256 bytes; 257 are refused, not cut.
TEST(helixonReplies, cipherKeyChecks)
{
    std::vector<std::uint8_t> key;
    EXPECT_TRUE(checkCipherReply(splitReplyText("ACK:secretkey"), key).accepted);
    EXPECT_EQ(std::string("secretkey"), std::string(key.begin(), key.end()));
    // "ACK" gives an empty key, which enciphers as all zeros.
    EXPECT_TRUE(checkCipherReply(splitReplyText("ACK"), key).accepted);
    // The key still held "secretkey" before this reply, so this fails if an empty key leaves the
    // old one in place.
    EXPECT_TRUE(key.empty());
    EXPECT_TRUE(checkCipherReply(splitReplyText("ACK:" + std::string(256, 'k')), key).accepted);
    EXPECT_EQ(256u, key.size());
    EXPECT_EQ("Cipher key is too long", checkCipherReply(splitReplyText("ACK:" + std::string(257, 'k')), key).reason);
    EXPECT_EQ("Cipher response failed because nope", checkCipherReply(splitReplyText("NAK:nope"), key).reason);
    EXPECT_EQ("Unknown cipher response [2.1]", checkCipherReply(splitReplyText("2.1:x"), key).reason);
    EXPECT_EQ("Badly formed authentication response. Needs 3 fields, only 1 received",
              checkCipherReply(splitReplyText(""), key).reason);
}

// The accepted range is 7 to 16377. 7 is the 6-byte piece header plus one byte of the document;
// 16377 is the largest payload a frame may carry. A reply of -1 is refused with the text for a
// size that is too large. The prefix "P " appears in the two range errors and not in the other
// texts.
TEST(helixonReplies, payloadSizeChecks)
{
    static const struct {
        const char* reply;
        bool accepted;
        int size;
        const char* text;
    } kCases[] = {
        {"ACK:16377", true, 16377, "Negotiated payload size is 16377"},
        {"ACK:8000", true, 8000, "Negotiated payload size is 8000"},
        {"ACK:7", true, 7, "Negotiated payload size is 7"},
        {"ACK:16378", false, 0, "P Negotiated payload size larger than internal maximum"},
        {"ACK:-1", false, 0, "P Negotiated payload size larger than internal maximum"},
        // "ACK:" reads as 0, by which a piece's slice would divide.
        {"ACK:", false, 0, "P Negotiated payload size smaller than internal minimum"},
        {"ACK:6", false, 0, "P Negotiated payload size smaller than internal minimum"},
        {"NAK:no", false, 0, "Payload negotiation failed because no"},
        {"", false, 0, "Badly formed payload negotiation response. Needs 2 fields, only 1 received"},
        {"SURE:1", false, 0, "Unknown payload negotiation response [SURE]"},
    };
    for (const auto& c : kCases) {
        // Starts at the internal maximum so that the check after the call can tell whether a
        // refused reply left the size alone. It has to be set anew for each row, since accepted
        // rows change it.
        int size = 16377;
        const helixon::verdict v = checkPayloadReply(splitReplyText(c.reply), size, "P ");
        EXPECT_EQ(c.accepted, v.accepted) << c.reply;
        EXPECT_EQ(c.text, c.accepted ? v.info : v.reason) << c.reply;
        EXPECT_EQ(c.accepted ? c.size : 16377, size) << c.reply;
    }
}

namespace {

// A connected pair of non-blocking sockets: the reader's end and the peer's.
struct socketPair {
    // Throws before either handle owns anything if the pair cannot be made. After that each
    // descriptor belongs to its socketHandle.
    socketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        reader.reset(fds[0]);
        peer.reset(fds[1]);
        // The reader's end must not block: the tests call readStep with too little data and expect
        // wouldBlock, where a blocking socket would hang the test.
        socketOps::setNonblock(reader.get(), true);
    }
    // Sender and reader share one thread, so nothing drains the socket during the send and the
    // bytes have to fit in its buffer. A partial send counts as a failure. ASSERT in here leaves
    // this method, not the test that called it.
    void send(const bytes& b) { ASSERT_EQ(static_cast<ssize_t>(b.size()), ::send(peer.get(), b.data(), b.size(), 0)); }
    socketHandle reader, peer;
};

} // namespace

// Data arrives in arbitrary pieces, so the reader has to keep what it has between steps and to
// stop at the end of its own frame. Reading further would swallow the start of the next reply.
TEST(helixonFrameReader, readsOneFrameAndLeavesTheNextInTheSocket)
{
    socketPair s;
    frameReader r;
    EXPECT_EQ(frameReader::wouldBlock, r.readStep(s.reader.get()));
    bytes two = frameOf(CIPHER, "ACK:key");
    const bytes second = frameOf(AUTHENTICATIONREQUEST, "ACK:1:Allow");
    // The first frame in two pieces, the second one behind it.
    s.send(bytes(two.begin(), two.begin() + 4));
    // Four bytes end inside the 6-byte header, before the length is known.
    EXPECT_EQ(frameReader::wouldBlock, r.readStep(s.reader.get()));
    // What remains of the first frame and the whole second one go out in a single send, so both
    // are waiting when the reader next looks.
    two.erase(two.begin(), two.begin() + 4);
    two.insert(two.end(), second.begin(), second.end());
    s.send(two);
    ASSERT_EQ(frameReader::complete, r.readStep(s.reader.get()));
    // The count covers header and terminator: 7 + 7 = 14 for "ACK:key". parseReply expects the
    // whole frame, not the payload alone.
    EXPECT_EQ(frameOf(CIPHER, "ACK:key").size(), r.count());
    std::vector<std::string> fields;
    std::uint16_t type = 0;
    parseReply(r.frame(), r.count(), fields, type);
    EXPECT_EQ(CIPHER, type);
    EXPECT_EQ((std::vector<std::string>{"ACK", "key", ""}), fields);

    // The reader holds the finished frame until reset. Nothing more is sent after it, so the
    // second frame can come only from bytes that the first read left alone.
    r.reset();
    ASSERT_EQ(frameReader::complete, r.readStep(s.reader.get()));
    EXPECT_EQ(bytes(r.frame(), r.frame() + r.count()), second);
}

TEST(helixonFrameReader, malformedFramesEndTheConnection)
{
    bytes noSync = frameOf(STANDBY, "ACK");
    noSync[0] = 'X';
    bytes longest = {0x5A, 0, 0x10, 0x04, 0x3F, 0xF9};  // 16377: taken
    // Header, payload and terminator make 16384 bytes, the largest frame. resize fills everything
    // after the header with 'a', so the terminator has to be set afterwards.
    longest.resize(6 + 16377 + 1, 'a');
    longest.back() = 0;
    // The header stands alone, with no payload behind it. The length must be refused as soon as it
    // is read; a reader that waited for the payload would return wouldBlock here.
    bytes tooLong = {0x5A, 0, 0x10, 0x04, 0x3F, 0xFA};  // 16378
    bytes noTerminator = frameOf(STANDBY, "ACK");
    noTerminator.back() = 'x';
    static const struct {
        const char* name;
        const bytes* data;
        bool closeAfter;
        frameReader::result result;
        const char* reason;
    } kCases[] = {
        {"sync", &noSync, false, frameReader::failed, "Bad packet. no sync byte"},
        {"16377", &longest, false, frameReader::complete, ""},
        {"16378", &tooLong, false, frameReader::failed, "Payload is larger than allowed maximum"},
        {"terminator", &noTerminator, false, frameReader::failed, "Packet is not null terminated"},
        {"closed", &tooLong, true, frameReader::failed, "Server went away"},
    };
    for (const auto& c : kCases) {
        socketPair s;
        frameReader r;
        if (c.closeAfter) {
            // Three bytes stop before the length field, so the oversized length of this frame is
            // never seen and the closed connection is the one possible reason.
            s.send(bytes(c.data->begin(), c.data->begin() + 3));
            s.peer.reset();
        } else {
            s.send(*c.data);
        }
        // One step has to reach the result, even for the frame of 16384 bytes: readStep goes on
        // while bytes are there and does not stop after the header.
        frameReader::result got = r.readStep(s.reader.get());
        EXPECT_EQ(c.result, got) << c.name;
        if (c.result == frameReader::failed) {
            EXPECT_EQ(c.reason, r.reason()) << c.name;
        }
    }
}
