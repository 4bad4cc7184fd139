#include "support/service.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "support/fileUtils.h"
#include "support/logTag.h"
#include "support/logger.h"
#include "support/processEntry.h"

uniString::utf8 g_workingDirectory;

namespace {

// Ends the logger's thread after what was queued before and destroys it.
void destroyLogger() noexcept {
    Tthread<WEX_logger::logger>* l = g_logger;
    if (!l) return;
    if (l->running()) {
        try {
            l->log(loggerStopMessage());
        } catch (...) {
            // Out of memory: the thread cannot be told to end, and joining
            // it would wait for ever.
            return;
        }
        (void)l->join();
    }
    g_logger = nullptr;
    delete l;
}

} // namespace

int stdServiceBase::runGuarded(std::vector<uniString::utf8>& words) {
    int r;
    try {
        onStart();
        r = run(words);
    } catch (const std::exception& e) {
        fatalError(uniString::utf8(e.what()));
        r = -1;
    } catch (...) {
        fatalError(uniString::utf8("Unknown exception"));
        r = -1;
    }
    finish();
    return r;
}

void stdServiceBase::finish() noexcept {
    try {
        onStop();
    } catch (...) {
        // The quit event must be set whatever the hook did.
    }
    (void)setEvent(g_quitEvent);
}

void stdServiceBase::stopLogger() {
    if (!g_logger) return;
    logText::info("<***>\tLogger shutdown");
    destroyLogger();
}

void stdServiceBase::startLogger(const uniString::utf8& version, bool reopen) {
    if (!reopen) {
        stopLogger();
        g_logger = new Tthread<WEX_logger::logger>();
    } else if (!g_logger) {
        throw std::logic_error("startLogger No logger to reopen");
    }
    try {
        addLogElements(reopen);
        g_logger->start();
        if (!reopen) {
            logText::info("<***>\tLogger startup");
            logText::info("<***>\tversion " + version.toStdString());
        } else {
            // The main body's tag: the reopen is its request.
            logText::info("[MAIN] Logger updating log file to use");
        }
    } catch (...) {
        destroyLogger();
        throw;
    }
}

void stdServiceBase::startDefaultLogger() noexcept {
    try {
        stopLogger();
        g_logger = new Tthread<WEX_logger::logger>();
        addConsoleLogElement();
        g_logger->start();
    } catch (...) {
        // A logger that did not start is kept: a later stopLogger ends it
        // quietly, and its messages are dropped with it.
    }
}

void stdServiceUnixgeneric::fatalError(const uniString::utf8& text) noexcept {
    try {
        captureWorkingDirectory();
    } catch (...) {
        // The fatal line matters more than the folder.
    }
    startDefaultLogger();
    try {
        logText::error("<***>\t" + text.toStdString());
    } catch (...) {
        return; // the line could not be queued; stopping would gain nothing
    }
    try {
        stopLogger();
    } catch (...) {
    }
}

void stdServiceUnixgeneric::captureWorkingDirectory() {
    g_workingDirectory = uniString::utf8(currentWorkingDirectory());
}
