#pragma once
// Options set as the program sets them: written to a configuration file of
// their own and loaded into g_config, which starts again from the defaults.

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "config/config.h"

namespace testConfig {

inline void loadOptions(const std::string& text) {
    char path[] = "/tmp/vt_options_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string body = text + "\n";
    const ssize_t written = ::write(fd, body.data(), body.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(body.size())) ::unlink(path);
    ASSERT_EQ(static_cast<ssize_t>(body.size()), written);
    g_config.reset();
    const bool loaded = g_config.load(path);
    ::unlink(path);
    ASSERT_TRUE(loaded);
}

} // namespace testConfig
