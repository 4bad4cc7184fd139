// The decoder factory: type words, the program's list, stand-ins over it, failing makers.
#include "audio/abstractDecoder.h"
#include "audio/decoderFactory.h"
#include "audio/flacDecoder.h"
#include "audio/mp3Decoder.h"
#include "audio/oggDecoder.h"
#include "audio/wavDecoder.h"

#include "common/headerOnlyDecoder.h"
#include "common/logCapture.h"
#include "metadata/metadata.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using testLog::logLine;
using uniString::utf8;

namespace {

// A decoder that only says which maker built it.
class fakeDecoder final : public testDecoders::headerOnlyDecoder {
public:
    explicit fakeDecoder(const char* kind) : m_kind(kind) {}
    decoderOpenResult readHeader(filePtr, const utf8&, metadata&) override { return {}; }

    std::string m_kind;
};

std::unique_ptr<abstractDecoder> makeFakeMp3() { return std::unique_ptr<abstractDecoder>(new fakeDecoder("mp3")); }
std::unique_ptr<abstractDecoder> makeFakeWav() { return std::unique_ptr<abstractDecoder>(new fakeDecoder("wav")); }
std::unique_ptr<abstractDecoder> makeThrowing() { throw std::runtime_error("cannot open the kit"); }
std::unique_ptr<abstractDecoder> makeThrowingOther() { throw 42; }

// A factory with a list of its own, as a caller with its own decoders makes one.
decoderFactory fakeFactory()
{
    return decoderFactory({{"fakemp3", makeFakeMp3},
                           {"fakempeg", makeFakeMp3},
                           {"FakeWav", makeFakeWav},  // words are kept lower-case
                           {"throwing", makeThrowing},
                           {"throwingother", makeThrowingOther}});
}

}  // namespace

TEST(decoderFactory, typeWordsIgnoreCase)
{
    static const struct {
        const char* type;
        const char* kind;  // null: no decoder
    } cases[] = {
        {"fakemp3", "mp3"}, {"FAKEMP3", "mp3"}, {"FakeMpeg", "mp3"}, {"fakempeg", "mp3"},
        {"fakewav", "wav"}, {"FAKEWAV", "wav"}, {"aac", nullptr},    {"", nullptr},
        {"fakemp3 ", nullptr}, {"fake\xC3\xA9", nullptr},
    };
    testLog::capture log;
    const decoderFactory factory = fakeFactory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<abstractDecoder> d(factory.make(utf8(c.type)));
        if (!c.kind) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(dynamic_cast<fakeDecoder&>(*d).m_kind, c.kind);
    }
    EXPECT_TRUE(log.take().empty());  // an unknown type is not logged
}

TEST(decoderFactory, failingMakerGivesNullAndALogLine)
{
    testLog::capture log;
    const decoderFactory factory = fakeFactory();
    EXPECT_EQ(factory.make(utf8("throwing")), nullptr);
    EXPECT_EQ(factory.make(utf8("THROWINGOTHER")), nullptr);
    EXPECT_EQ(log.take(), (std::vector<logLine>{{'E', "make cannot open the kit"}, {'E', "make Unknown exception"}}));
}

TEST(decoderFactory, laterRegistrationReplacesTheMaker)
{
    decoderFactory::registerDecoder("replaced", makeFakeMp3);
    decoderFactory::registerDecoder("REPLACED", makeFakeWav);
    std::unique_ptr<abstractDecoder> d(decoderFactory().make(utf8("replaced")));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dynamic_cast<fakeDecoder&>(*d).m_kind, "wav");
}

// The program's list: without any registration the default factory knows its decoders.
TEST(decoderFactory, theProgramsDecodersAreListed)
{
    enum kind { mp3, wav, flac, ogg };
    static const struct {
        const char* type;
        kind k;
    } cases[] = {{"mp3", mp3}, {"MPEG", mp3}, {"Wav", wav}, {"flac", flac}, {"FLAC", flac}, {"ogg", ogg}, {"Ogg", ogg}};
    const decoderFactory factory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<abstractDecoder> d = factory.make(utf8(c.type));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(c.k == mp3, dynamic_cast<decmp3*>(d.get()) != nullptr);
        EXPECT_EQ(c.k == wav, dynamic_cast<decwav*>(d.get()) != nullptr);
        EXPECT_EQ(c.k == flac, dynamic_cast<decflac*>(d.get()) != nullptr);
        EXPECT_EQ(c.k == ogg, dynamic_cast<decogg*>(d.get()) != nullptr);
    }
    EXPECT_EQ(factory.make(utf8("aac")), nullptr);
}

// A stand-in over a listed word, and a null maker that takes the word away.
TEST(decoderFactory, registrationGoesOverTheList)
{
    decoderFactory::registerDecoder("MP3", makeFakeMp3);
    decoderFactory::registerDecoder("wav", nullptr);
    const decoderFactory factory;
    std::unique_ptr<abstractDecoder> d = factory.make(utf8("mp3"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dynamic_cast<fakeDecoder&>(*d).m_kind, "mp3");
    EXPECT_EQ(factory.make(utf8("wav")), nullptr);
    EXPECT_NE(dynamic_cast<decmp3*>(factory.make(utf8("mpeg")).get()), nullptr);
    // A factory with its own list is not touched by registrations.
    EXPECT_EQ(fakeFactory().make(utf8("mp3")), nullptr);
}
