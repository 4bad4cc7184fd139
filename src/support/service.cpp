#include "support/service.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "support/fileUtils.h"
#include "support/logger.h"
#include "support/processEntry.h"

uniString::utf8 g_workingDirectory;

namespace {

void logLine(const WEX_logger::message& m) {
    if (g_logger) g_logger->log(m);
}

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
    logLine(logMsgInfo(uniString::utf8("<***>\tLogger shutdown")));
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
            logLine(logMsgInfo(uniString::utf8("<***>\tLogger startup")));
            logLine(logMsgInfo(uniString::utf8("<***>\tversion ") + version));
        } else {
            logLine(logMsgInfo(uniString::utf8("[MAIN] Logger updating log file to use")));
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
        logLine(logMsgError(uniString::utf8("<***>\t") + text));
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
