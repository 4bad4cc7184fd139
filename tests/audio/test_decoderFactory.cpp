// The decoder factory: type words, registration from other files, failing makers.
#include "audio/abstractDecoder.h"
#include "audio/decoderFactory.h"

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
    void readHeader(const utf8&, FILE*, metadata&, int64_t&, double&) override {}

    std::string m_kind;
};

abstractDecoder* makeFakeMp3() { return new fakeDecoder("mp3"); }
abstractDecoder* makeFakeWav() { return new fakeDecoder("wav"); }
abstractDecoder* makeThrowing() { throw std::runtime_error("cannot open the kit"); }
abstractDecoder* makeThrowingOther() { throw 42; }

// Registered the way a decoder's own .cpp does it.
const decoderRegistration s_fakeMp3("fakemp3", makeFakeMp3);
const decoderRegistration s_fakeMpeg("fakempeg", makeFakeMp3);
const decoderRegistration s_fakeWav("FakeWav", makeFakeWav);  // words are kept lower-case
const decoderRegistration s_throwing("throwing", makeThrowing);
const decoderRegistration s_throwingOther("throwingother", makeThrowingOther);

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
    decoderFactory factory;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::unique_ptr<abstractDecoder> d(factory.make(utf8(c.type)));
        if (!c.kind) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(dynamic_cast<fakeDecoder&>(*d).m_kind, c.kind);
        EXPECT_FALSE(d->ownsFile());  // the base's answer
    }
    EXPECT_TRUE(log.take().empty());  // an unknown type is not logged
}

TEST(decoderFactory, failingMakerGivesNullAndALogLine)
{
    testLog::capture log;
    decoderFactory factory;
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
