#pragma once
// The application's service: runs passes of the main body with the logger
// started and stopped around each, again after an admin restart.

#include <string>
#include <vector>

#include "support/service.h"
#include "support/uniString.h"

class config;
struct vt_coder_service; // names the application among the services

template <class Application, class Configuration>
class stdServiceUnix;

template <>
class stdServiceUnix<vt_coder_service, config> final : public stdServiceUnixgeneric {
public:
    stdServiceUnix() = default;
    ~stdServiceUnix() override;

    // A console element named after the program; only while the logger's
    // thread is not running.
    void addConsoleLogElement() override;
    // reopen false: the API element, the file element when a log file is
    // configured, and the console element when the screen log is on.
    // reopen true: stops the logger's thread and replaces the API and file
    // elements; the console element stays. A log file the same pass opened
    // before is appended to, so that a pass rotates it once.
    void addLogElements(bool reopen) override;
    void onStart() override;
    // Passes of the main body while it returns the restart code 45; the
    // result of the last pass, -1 when no pass returned. A further word after
    // the configuration file fails with "Bad cmd line parameters ".
    int run(std::vector<uniString::utf8>& words) override;
    // Loads the configuration from the words and makes the start-up checks a
    // daemon start makes before it detaches; 0 when they pass (the
    // configuration is reset again for the run), else the run's result for
    // that failure, -1 or -2, its lines written on the console as a run writes
    // them. Before any logger of a pass exists.
    int checkStart(std::vector<uniString::utf8>& words);
};

typedef stdServiceUnix<vt_coder_service, config> vtCoderService;

// Loads the configuration from the first word; the line that reports the
// further words when any remain ("Exception in main: Bad cmd line parameters
// ..."), else empty.
std::string loadFromWords(const std::vector<uniString::utf8>& words);

// The main body's result that asks for another pass.
constexpr int kRestartResult = 45;

// The service run that the program's main hands to the process entry:
// constructs the service object and runs it guarded with the words.
int runService(std::vector<uniString::utf8>& words);
// The daemon start's check that the program hands to the process entry.
int checkDaemonStart(std::vector<uniString::utf8>& words);
