#pragma once
// The service framework around the application's run: guards it against
// escaping exceptions, owns the logger's lifetime (g_logger), keeps the
// working directory and writes a last fatal line when the run fails.
//
// Everything here runs on the main thread, and the logger is replaced only
// while no other thread logs.

#include <vector>

#include "support/uniString.h"

// The working directory with a trailing "/"; empty until captured.
extern uniString::utf8 g_workingDirectory;

class stdServiceBase {
public:
    stdServiceBase() = default;
    virtual ~stdServiceBase() = default;
    stdServiceBase(const stdServiceBase&) = delete;
    stdServiceBase& operator=(const stdServiceBase&) = delete;

    // onStart, then run; an exception escaping them goes to fatalError and
    // gives -1. finish runs in every case.
    int runGuarded(std::vector<uniString::utf8>& words);

    // Called only while the logger's thread is not running.
    virtual void addConsoleLogElement() = 0;
    // reopen false: a fresh logger without a running thread gets its
    // elements; reopen true: stops the running thread and replaces elements.
    virtual void addLogElements(bool reopen) = 0;
    virtual void onStart() = 0;
    virtual int run(std::vector<uniString::utf8>& words) = 0;
    // onStop, then sets g_quitEvent. Cannot fail.
    virtual void finish() noexcept;
    // After every pass of the application's main body.
    virtual void onRunEnd() {}
    virtual void onInit() = 0;
    virtual void onStop() = 0;
    // Writes what was queued, then destroys the logger; g_logger null afterwards.
    virtual void stopLogger();
    // reopen false: a new logger with addLogElements(false), started, then
    // the startup and version lines. reopen true: addLogElements(true) and
    // the thread started again; lines queued meanwhile stay queued. On a
    // failure the logger is destroyed and the failure passed on.
    virtual void startLogger(const uniString::utf8& version, bool reopen);
    // A new logger with only the console element; failures are swallowed.
    virtual void startDefaultLogger() noexcept;
    // Logs "<***>\t" and the text through a default logger of its own. Never throws.
    virtual void fatalError(const uniString::utf8& text) noexcept = 0;
    virtual void captureWorkingDirectory() = 0;
};

// The POSIX part; the application's class derives from it.
class stdServiceUnixgeneric : public stdServiceBase {
public:
    void onInit() override {}
    void onStop() override {}
    void fatalError(const uniString::utf8& text) noexcept override;
    // Throws when the working directory cannot be read.
    void captureWorkingDirectory() override;
};
