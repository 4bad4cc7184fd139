// The annotated example configuration that the README points to: every
// statement is one the reader knows, and none draws a warning.

#include <gtest/gtest.h>

#include <vector>

#include "config/config.h"

namespace {

TEST(exampleConfig, loadsWithoutWarnings) {
    config c;
    ASSERT_TRUE(c.load(VT_SOURCE_DIR "/examples/vt_coder.conf"));
    const std::vector<std::string> warnings = c.deferredMessages();
    EXPECT_TRUE(warnings.empty()) << warnings.front();

    std::vector<endpointConfig> endpoints;
    c.getEndpoints(endpoints);
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[0].encoder, "mp3");
    EXPECT_EQ(endpoints[1].encoder, "aacp");
    for (const endpointConfig& e : endpoints) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.outprotocol, serverProtocol_v1);
        EXPECT_FALSE(e.serverip.empty());
        EXPECT_NE(e.password, config::default_password());
    }
    EXPECT_FALSE(c.playlistfile().empty());
    EXPECT_FALSE(c.getLogFileName().empty());
    EXPECT_GT(c.xfade(), 0u);
}

} // namespace
