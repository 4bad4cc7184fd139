#pragma once
// The admin HTTP server on adminport: its runner thread accepts and parses
// requests and queues those of the API and the control paths; the main loop
// wakes on the request event and handleWebEvent answers them one by one on
// the main thread. The VU streams are handed their sockets on the runner
// thread, and "/crossdomain.xml" is answered by the HTTP server itself.

#include <memory>

#include "support/logLimit.h"
#include "support/socketOps.h"
#include "support/sync.h"
#include "support/web/httpServer.h"
#include "support/web/httpServerRequest.h"

class apiServer {
public:
    // Listens on every local address at the port (0: the kernel picks one).
    // Throws "API server startup error. " followed by the cause.
    explicit apiServer(int port);
    // Stops the runner, waiting up to 5 s for requests in hand.
    ~apiServer();
    apiServer(const apiServer&) = delete;
    apiServer& operator=(const apiServer&) = delete;

    // Set by the runner thread when it queues a request (automatic reset).
    WEX_namespace::event& requestEvent() noexcept;
    httpServer_SocketListener& listener() noexcept;
    // The port the listener is bound to.
    int port() const;

private:
    std::unique_ptr<httpServer_Runner> m_runner;
    httpServer_ListenerPtr m_listener;
};

// True when the request may go on. Otherwise the 401 reply has been sent:
// always while adminpassword is empty, and for every request of an address
// that failed too often (adminLoginBackoff).
bool checkAdminCredentials(httpServer_RequestEntry& request);
// Failed admin logins by address (main thread; kept for the process).
class loginBackoff;
loginBackoff& adminLoginBackoff();

// Answers one "/api" request; true when it was a restart that was carried
// out (a restart refused for a missing seq gives false).
bool dispatchApiRequest(const refPtr<httpServer_RequestEntry>& request);

// The main loop's action when the admin event wins: answers every queued
// request; true when one of them asked for a restart. A request whose action
// fails is answered 500 and the next one follows. A null server gives false.
// Main thread.
bool handleWebEvent(apiServer* server);

// "/kickdj": bans the DJ on air for the query's duration (hh:mm:ss, default
// 00:15:00).
void kickDJ(const httpServer_RequestEntry& request);
// A shift of the output past an hour either way would silence the station for
// as long; the text must be a whole number of seconds within this.
inline constexpr long long kMaxTimeShiftSeconds = 3600;
// Empty, with seconds set, when the text is a shift "/timeshift" takes; else
// the reason for the 400 reply.
std::string timeShiftFault(const std::string& text, long long& seconds);
// "/timeshift": g_timeShift from the query's t (default 0); nothing when t is
// refused by timeShiftFault.
void setTimeShift(const httpServer_RequestEntry& request);

// The hand-over paths, on the runner thread; the socket is theirs.
void vuMeterLeftHandoff(refPtr<httpServer_RequestEntry> request, socketOps::tSOCKET socket);
void vuMeterRightHandoff(refPtr<httpServer_RequestEntry> request, socketOps::tSOCKET socket);
void vuBinHandoff(refPtr<httpServer_RequestEntry> request, socketOps::tSOCKET socket);

// What one title-update web server keeps across its requests, handed to
// titleUpdateHandler as its user data: anyone may send a request, so its
// refusals share one line a second, and so do the starts of back-offs.
struct titleUpdateState {
    titleUpdateState();
    limitedLog refusals;
    limitedLog backoffs;
};

// The DJ title-update endpoint "/admin.cgi" of the title-update web server:
// 1 with "Title Updated" in the reply when the DJ on air sent its own login
// and the updinfo mode, 0 (not found) otherwise. A wrong password counts as
// a failed DJ login of the peer's address, and an address that the DJ
// ports refuse is refused here too. Never logs the query, which carries the
// DJ's password. userData is a titleUpdateState (null: one of its own).
// Serve thread of the web server.
int titleUpdateHandler(const char* query, const char* peer, char* reply, int* length, void* userData);
