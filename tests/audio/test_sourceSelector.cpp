// Which source owns the output: the sound card over a DJ, a DJ over the
// relay, the relay over the playlist, and none while the program stops.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "audio/activeSource.h"
#include "audio/sourceSelector.h"
#include "support/thread.h"

namespace {

class fakeInput final : public liveInput {
public:
    explicit fakeInput(const std::string& name) : m_name(name) {}
    bool onAir(std::string& name) override {
        if (m_onAir) name = m_name;
        return m_onAir;
    }
    bool stream(std::string& name, std::string& type) override {
        type = "mp3";
        return onAir(name);
    }
    void beginDecoding() override {}
    void endDecoding() noexcept override {}

    bool m_onAir = false;

private:
    std::string m_name;
};

TEST(sourceSelector, theSoundCardThenADJThenTheRelayThenThePlaylist) {
    static const struct {
        bool stopping, capture, dj, relay;
        activeSource expected;
    } cases[] = {
        {false, false, false, false, activeSource::playlist()},
        {false, false, false, true, activeSource::relay()},
        {false, false, true, true, activeSource::dj(uniString::utf8("night"))},
        {false, true, true, true, activeSource::capture()},
        {false, true, false, false, activeSource::capture()},
        {true, true, true, true, activeSource()},
        {true, false, false, false, activeSource()},
    };
    std::atomic<bool> capture{false};
    fakeInput dj("night");
    fakeInput relay("ignored");
    // Built once, before any row is applied, so current() has to look at the flags on each call. A
    // choice stored at construction would fail at the second row, where the relay comes on.
    const sourceSelector selector(capture, &dj, &relay);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.stopping) + std::to_string(c.capture) + std::to_string(c.dj) +
                     std::to_string(c.relay));
        setStopFlag(c.stopping);
        capture = c.capture;
        dj.m_onAir = c.dj;
        relay.m_onAir = c.relay;
        EXPECT_EQ(c.expected, selector.current());
    }
    // The last row leaves the stop flag set, and the flag outlives this test. Without the reset,
    // later tests in the same process would find the program stopping.
    setStopFlag(false);
    EXPECT_EQ(&dj, selector.dj());
    EXPECT_EQ(&relay, selector.relay());
}

// A relay has no name, whatever its input says.
TEST(sourceSelector, inputsThatAreNotThereAreNeverOnTheAir) {
    std::atomic<bool> capture{false};
    const sourceSelector bare(capture, nullptr, nullptr);
    EXPECT_EQ(activeSource::playlist(), bare.current());
    fakeInput relay("named");
    relay.m_onAir = true;
    const sourceSelector relayOnly(capture, nullptr, &relay);
    EXPECT_EQ(activeSource::relay(), relayOnly.current());
    EXPECT_TRUE(relayOnly.current().m_name.empty());
}

} // namespace
