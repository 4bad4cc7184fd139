#pragma once
// The process entry: the service word of the command line, the foreground
// and daemon runs, and the signal thread that turns the nine process signals
// into events for the main loop.

#include <pthread.h>

#include <vector>

#include "support/sync.h"
#include "support/thread.h"
#include "support/uniString.h"

// Set on SIGINT, SIGQUIT and SIGTERM, by the service's finish and by the
// application's shutdown; manual reset, cleared by each pass of the service.
extern WEX_namespace::event g_quitEvent;
// Automatic reset: several deliveries before the main loop wakes count once.
extern WEX_namespace::event g_sigwinchEvent;
extern WEX_namespace::event g_sighupEvent;
extern WEX_namespace::event g_sigusr1Event;
extern WEX_namespace::event g_sigusr2Event;

// Runs signalWaitThread; started by the foreground and daemon runs.
extern functionThread g_signalThread;

// Set or clear the event; false when the operation threw (swallowed).
bool setEvent(WEX_namespace::event& e) noexcept;
bool resetEvent(WEX_namespace::event& e) noexcept;

// True once SIGINT, SIGQUIT or SIGTERM has arrived in this process; never
// cleared. A pass of the service that starts after it keeps g_quitEvent set,
// so that a quit sent between two passes is not lost.
bool quitSignalled() noexcept;

// The application's service run, handed in by the program's main: constructs
// its service object and runs it guarded with the words.
using serviceRunFunction = int (*)(std::vector<uniString::utf8>& words);

// What a daemon start checks before it detaches, so that a start that cannot
// run fails where it was asked rather than in a child nobody watches: 0 when
// the run may go ahead, otherwise the exit status, the reason having been
// written to standard error. Called with the words the service will get.
using startCheckFunction = int (*)(std::vector<uniString::utf8>& words);

// The arguments after the program name, in order.
std::vector<uniString::utf8> commandLineWords(int argc, char* argv[]);

// Dispatch on the first word (any case): "install", "uninstall", "daemon",
// "run"; any other word runs in the foreground with every word kept. The
// foreground and daemon runs call runService with the signal thread running;
// a daemon start runs daemonCheck (when given) first and does not detach when
// it fails.
int serviceMain(std::vector<uniString::utf8>& words, serviceRunFunction runService,
                startCheckFunction daemonCheck = nullptr);
int run_run(std::vector<uniString::utf8>& words, serviceRunFunction runService);
int run_daemon(std::vector<uniString::utf8>& words, serviceRunFunction runService,
               startCheckFunction check = nullptr);
int run_install();
int run_uninstall();

// Body of g_signalThread: waits for the signals until the process entry ends
// it (a quit signal does not end it, so that later passes still hear them).
bool signalWaitThread();

// Start g_signalThread, and end it (it ends only so, not on a quit signal).
// The foreground and daemon runs call them around the service.
void startSignalThread();
void stopSignalThread() noexcept;

// Sends sig to the signal thread (blocked there, so taken by its sigwait);
// what pthread_kill returns, ESRCH when the thread is not running. On the
// thread that started it only.
int sendToSignalThread(int sig) noexcept;
