#pragma once
// What a listener does with a complete request for a path, and the table of
// them. The table is read by the runner thread and may be changed by the
// application while the server runs: every operation takes its mutex and
// hands out copies.

#include "support/socketOps.h"
#include "support/sync.h"
#include "support/web/httpServerRequest.h"

#include <functional>
#include <map>
#include <string>

enum httpServer_HandlerKind {
    notFoundKind = 0, // a lookup of an unregistered path; the default handler answers
    queuedKind = 1,   // queued for the application, answered through the entry
    callbackKind = 2, // called on the runner thread at every time slice until it returns true
    fileKind = 3,     // the file, read whole at request time
    contentKind = 4,  // fixed content
    handoffKind = 5   // the function takes over the socket
};

// Handler functions run on the runner thread and must return quickly.
typedef std::function<bool(refPtr<httpServer_RequestEntry>)> httpServer_Callback;
// Owns (and closes) the socket from the call on; it is still non-blocking.
typedef std::function<void(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET)> httpServer_Handoff;

struct httpServer_PathHandler {
    int kind = notFoundKind;
    httpServer_Callback callback;
    httpServer_Handoff handoff;
    std::string contentType; // kinds 3 and 4
    std::string data;        // kind 3: the file name; kind 4: the content
    int tag = 0;             // kind 1: the tag; kinds 2 and 5: the user data
};

class httpServer_PathHandlerTable {
public:
    void add(const std::string& path, const httpServer_PathHandler& handler);
    void remove(const std::string& path);
    // The path's handler (exact, case-sensitive), or a kind-0 one.
    httpServer_PathHandler lookup(const std::string& path) const;
    httpServer_PathHandler defaultHandler() const;
    void setDefault(const httpServer_PathHandler& handler);

private:
    mutable WEX_namespace::mutex m_lock;
    std::map<std::string, httpServer_PathHandler> m_paths;
    httpServer_PathHandler m_default;
};
