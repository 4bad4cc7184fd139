// Values the file reader refuses or cuts: ports outside 1 to 65535 and
// cross-fades longer than 30 seconds, each with a warning.

#include <gtest/gtest.h>

#include <cstdint>

#include "config/config.h"
#include "configTestFiles.h"

namespace {

class optionLimits : public configFiles {};

struct limitCase {
    const char* file;
    int port2;          // serverport(2) after loading
    unsigned xfade;     // xfade() after loading
    const char* warning; // the one warning, or ""
};

static const limitCase kCases[] = {
    {"serverport_2=70000\n", 8000, 1,
     "[CONFIG] Port out of range on line 1 -> serverport_2=70000 refused for endpoint 2 (use 1 to 65535)"},
    {"serverport_2=9000\nserverport_2=0\n", 9000, 1,
     "[CONFIG] Port out of range on line 2 -> serverport_2=0 refused for endpoint 2 (use 1 to 65535)"},
    {"serverport_2=-8000\n", 8000, 1,
     "[CONFIG] Port out of range on line 1 -> serverport_2=-8000 refused for endpoint 2 (use 1 to 65535)"},
    {"serverport_2=port\n", 8000, 1,
     "[CONFIG] Port out of range on line 1 -> serverport_2=port refused for endpoint 2 (use 1 to 65535)"},
    {"serverport_2=99999999999999999999\n", 8000, 1,
     "[CONFIG] Port out of range on line 1 -> serverport_2=99999999999999999999 refused for endpoint 2 (use 1 to "
     "65535)"},
    {"serverport_2=1\n", 1, 1, ""},
    {"serverport_2=65534\n", 65534, 1, ""},
    // A version-1 endpoint's source connection uses port + 1: 65535 only for version 2,
    // whose protocol may follow the port.
    {"serverport_2=65535\n", 8000, 1,
     "[CONFIG] Port out of range on line 1 -> serverport_2=65535 refused for endpoint 2 (use 1 to 65534 for a "
     "version-1 endpoint)"},
    {"outprotocol_2=1\nserverport_2=9000\nserverport_2=65535\n", 9000, 1,
     "[CONFIG] Port out of range on line 3 -> serverport_2=65535 refused for endpoint 2 (use 1 to 65534 for a "
     "version-1 endpoint)"},
    {"serverport_2=65535\nserverport_2=9000\n", 9000, 1,
     "[CONFIG] Port out of range on line 1 -> serverport_2=65535 refused for endpoint 2 (use 1 to 65534 for a "
     "version-1 endpoint)"},
    {"serverport_2=65535\noutprotocol_2=2\n", 65535, 1, ""},
    {"outprotocol_2=3\nserverport_2=65535\n", 65535, 1, ""},
    {"outprotocol_1=2\nserverport_2=65535\noutprotocol_2=7\n", 8000, 1,
     "[CONFIG] Port out of range on line 2 -> serverport_2=65535 refused for endpoint 2 (use 1 to 65534 for a "
     "version-1 endpoint)"},
    {"xfade=30\n", 8000, 30, ""},
    {"xfade=0\n", 8000, 0, ""},
    {"xfade=31\n", 8000, 30,
     "[CONFIG] Cross-fade too long on line 1 -> xfade=31 cut to 30 seconds (xfade is in seconds, at most 30)"},
    {"xfade=3000\n", 8000, 30,
     "[CONFIG] Cross-fade too long on line 1 -> xfade=3000 cut to 30 seconds (xfade is in seconds, at most 30)"},
    {"xfade=100000\n", 8000, 30,
     "[CONFIG] Cross-fade too long on line 1 -> xfade=100000 cut to 30 seconds (xfade is in seconds, at most 30)"},
    {"xfade=-1\n", 8000, 30,
     "[CONFIG] Cross-fade too long on line 1 -> xfade=-1 cut to 30 seconds (xfade is in seconds, at most 30)"},
};

TEST_F(optionLimits, portsAndCrossFadeAreKeptInRange) {
    for (const limitCase& k : kCases) {
        SCOPED_TRACE(k.file);
        config c;
        ASSERT_TRUE(c.load(write("a.conf", k.file)));
        // The 16-bit option reads back negative above 32767.
        EXPECT_EQ(static_cast<std::uint16_t>(c.serverport(2)), k.port2);
        EXPECT_EQ(c.xfade(), k.xfade);
        // The cases set endpoint options alone; the warnings that such an
        // endpoint is skipped are not what is looked at here.
        std::vector<std::string> warnings;
        for (const std::string& w : c.deferredMessages())
            if (w.find(") is skipped: it has no ") == std::string::npos) warnings.push_back(w);
        if (*k.warning) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0], k.warning);
        } else {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        }
    }
}

// A refused port leaves the endpoint that the rest of its lines make.
TEST_F(optionLimits, refusedPortKeepsTheEndpoint) {
    config c;
    ASSERT_TRUE(c.load(write("a.conf", "outprotocol_2=1\npassword_2=own\nserverport_2=70000\n")));
    std::vector<endpointConfig> endpoints;
    c.getEndpoints(endpoints);
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].name, "endpoint2");
    EXPECT_EQ(endpoints[0].serverport, 8000);
}

} // namespace
