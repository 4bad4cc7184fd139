// The checks of a daemon start before it detaches. Apart from the service's
// run, so that a program or test that brings its own main body links without
// this one.

#include <exception>
#include <string>
#include <vector>

#include "app/mainBody.h"
#include "app/service.h"
#include "config/config.h"
#include "support/logTag.h"
#include "support/logger.h"

int vtCoderService::checkStart(std::vector<uniString::utf8>& words) {
    const std::string badWords = loadFromWords(words);
    if (!badWords.empty()) {
        fatalError(uniString::utf8(badWords));
        return -1;
    }
    try {
        checkBeforeDetaching(*this);
    } catch (const std::exception& e) {
        // The lines the run would have written before stopping, on a console
        // logger of their own: the warnings of the load, then the reason.
        startDefaultLogger();
        for (const std::string& m : g_config.deferredMessages()) logText::warning(m);
        logText::error(e.what());
        stopLogger();
        g_config.reset();
        return -2;
    }
    g_config.reset();
    return 0;
}

int checkDaemonStart(std::vector<uniString::utf8>& words) {
    vtCoderService service;
    return service.checkStart(words);
}
