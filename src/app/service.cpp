/*
 * Runs the program in passes: each loads the configuration from the command words, starts the
 * logger, runs the main body and stops the logger again. Another pass follows only when the body
 * returned 45 and no quit was signalled. The log elements are built here from the configuration
 * and handed to the global logger, which can also have them replaced during a pass.
 */
#include "app/service.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/apiLogger.h"
#include "app/mainBody.h"
#include "config/config.h"
#include "support/logger.h"
#include "support/logTag.h"
#include "support/loggerElements.h"
#include "support/processEntry.h"

namespace {

const int kLogRotateIntervalMs = 86400000; // a day
const int kLogBackups = 5;

} // namespace

vtCoderService::~stdServiceUnix() = default;

void vtCoderService::addConsoleLogElement() {
    std::unique_ptr<WEX_logger::consoleLogger_element> element(
        new WEX_logger::consoleLogger_element(uniString::utf8(getProgramName())));
    g_logger->addElement(element.get());
    // Given up only after addElement has returned: if that throws, the unique_ptr still deletes
    // the element.
    element.release();
}

void vtCoderService::addLogElements(bool reopen) {
    if (!g_logger) throw std::logic_error("addLogElements No logger");
    WEX_logger::logger& target = *g_logger;
    std::vector<uniString::utf8> reopenedPaths;
    if (reopen) {
        // The stop message is logged and the logger's thread joined before the element list
        // changes, so the thread cannot be using an element that is deleted below.
        target.log(loggerStopMessage());
        (void)g_logger->join();
        // Collected first, because removeElement changes the list that this loop walks.
        std::vector<WEX_logger::logger_element*> replaced;
        for (WEX_logger::logger_element* e : target.elements())
            if (dynamic_cast<apiLogger_element*>(e) || dynamic_cast<WEX_logger::fileLogger_element*>(e))
                replaced.push_back(e);
        for (WEX_logger::logger_element* e : replaced) {
            // The path is copied before the element is deleted; it decides below between resume
            // and start.
            if (auto* file = dynamic_cast<WEX_logger::fileLogger_element*>(e)) reopenedPaths.push_back(file->path());
            target.removeElement(e);
            delete e;
        }
    }

    addApiLogElement();

    const uniString::utf8 logFile(g_config.getLogFileName());
    if (!logFile.empty()) {
        // One rotation per pass: a file this pass already opened is resumed.
        const bool opened = std::find(reopenedPaths.begin(), reopenedPaths.end(), logFile) != reopenedPaths.end();
        // If the configured name has changed since the old element was opened, the path is not
        // found and the new file begins with start.
        std::unique_ptr<WEX_logger::fileLogger_element> element(new WEX_logger::fileLogger_element(
            uniString::utf8(getProgramName()), logFile, kLogRotateIntervalMs, kLogBackups,
            opened ? WEX_logger::fileLogger_element::generation::resume
                   : WEX_logger::fileLogger_element::generation::start));
        target.addElement(element.get());
        element.release();
    }

    // On reopen the console element was left in place above; adding one here would print each line
    // twice.
    if (!reopen && g_config.getScreenLogEnabled()) addConsoleLogElement();
}

void vtCoderService::onStart() {
    onInit();
    captureWorkingDirectory();
}

// The configuration takes the words it knows and returns the rest. With "a" and "b" left over the
// result is "Exception in main: Bad cmd line parameters a b ", with a space after the last word.
std::string loadFromWords(const std::vector<uniString::utf8>& words) {
    std::vector<std::string> textWords;
    for (const uniString::utf8& w : words) textWords.push_back(w.toStdString());
    const std::vector<std::string> rest = g_config.loadFromCommandLine(textWords);
    if (rest.empty()) return std::string();
    std::string text = "Bad cmd line parameters ";
    for (const std::string& w : rest) text += w + " ";
    return "Exception in main: " + text;
}

int vtCoderService::run(std::vector<uniString::utf8>& words) {
    int result = -1;
    for (;;) {
        // A quit signal that came before this pass must still end it.
        if (!quitSignalled()) (void)resetEvent(g_quitEvent);

        const std::string badWords = loadFromWords(words);
        if (!badWords.empty()) {
            // Reported as the body's failures are; no logger of this pass
            // runs yet, so the line goes out through the fatal-error logger.
            fatalError(uniString::utf8(badWords));
            return result;
        }

        // Started after the configuration is loaded, since the log file name and the screen log
        // switch come from it.
        startLogger(uniString::utf8(getVersionString()), false);
        bool caught = false;
        try {
            logText::debug("<***>\t" + getBuildNote());
            result = mainBody(*this);
        } catch (const std::exception& e) {
            logText::error(std::string("<***>\tException in main: ") + e.what());
            caught = true;
        } catch (...) {
            logText::error("<***>\tUnknown exception in main()");
            caught = true;
        }
        // Reached after an exception too, because both handlers swallow it; so a started logger is
        // stopped before the next pass or the return.
        onRunEnd();
        stopLogger();
        // caught is tested on its own because result outlives a pass: after a first pass that
        // returned 45, a second one that throws would still show 45 and be run again.
        if (caught || result != kRestartResult || quitSignalled()) return result;
    }
}

int runService(std::vector<uniString::utf8>& words) {
    vtCoderService service;
    return service.runGuarded(words);
}
