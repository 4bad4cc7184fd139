// The console chooser: offers the configuration files of the working
// directory when none was loaded, and loads the one typed on standard input.

#include <algorithm>
#include <iostream>

#include "config/config.h"
#include "config/configLog.h"
#include "support/daemonMode.h"
#include "support/fileUtils.h"

namespace {

const std::size_t kShownFiles = 10;

} // namespace

bool config::chooseConfigFile() {
    return chooseConfigFile(std::cin);
}

bool config::chooseConfigFile(std::istream& in) {
    if (g_daemonMode)
        return false; // nobody at the console
    const std::vector<std::string> files = listFiles("./*.conf");
    if (files.empty()) {
        logConfigError("[CONFIG] Aborting as no config files (*.conf) could be found.");
        return false;
    }
    logConfigInfo("");
    logConfigInfo("[CONFIG] Choose one of the detected config file(s) to load or");
    logConfigInfo("[CONFIG] enter `x' to close this instance of the Soundmill:");
    logConfigInfo("[CONFIG] Note: Press `Enter' after choosing the config file.");
    if (files.size() > kShownFiles)
        logConfigInfo("[CONFIG]       Only the first 10 config files detected will be shown.");
    logConfigInfo("");
    for (std::size_t i = 0; i < std::min(files.size(), kShownFiles); ++i) {
        const std::string& f = files[i];
        const std::string shown = f.compare(0, 2, "./") == 0 ? f.substr(2) : f;
        logConfigInfo("[CONFIG]  [" + std::to_string(i) + "]  :  " + shown);
    }
    logConfigInfo("");
    std::string word;
    while (in >> word) {
        // Only the first character counts: "12" chooses file 1.
        const char c = word[0];
        if (c == 'x') {
            logConfigError("[CONFIG] Aborting at user request.");
            return false;
        }
        if (c >= '0' && c <= '9' && static_cast<std::size_t>(c - '0') < files.size())
            return load(files[static_cast<std::size_t>(c - '0')]);
        logConfigInfo("[CONFIG] You have entered an invalid option. Please enter a number matching the config "
                      "file required.");
    }
    return false;
}
