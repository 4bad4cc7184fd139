#pragma once
// The client's runner thread, which time-slices any number of connections
// around one wait, and the blocking calls over it: execute waits on the
// calling thread for a request's response; httpGet fetches an "http://" URL.

#include "support/sync.h"
#include "support/thread.h"
#include "support/web/httpClientConnection.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

// Microseconds, each below 1,000,000: the wait of a busy pass grows by
// timeoutStep from minTimeout up to maxTimeout while nothing happens.
struct httpClient_TimeSetting {
    unsigned maxTimeout;
    unsigned minTimeout;
    unsigned timeoutStep;
};
extern const httpClient_TimeSetting httpClient_defaultTimeSetting; // {1000, 100, 100}

class httpClient_Runner : public Tthread<vthread_stub> {
public:
    // Starts the thread.
    explicit httpClient_Runner(const httpClient_TimeSetting& setting = httpClient_defaultTimeSetting);
    // Stops and joins the thread, then drops the connections.
    ~httpClient_Runner() override;
    httpClient_Runner(const httpClient_Runner&) = delete;
    httpClient_Runner& operator=(const httpClient_Runner&) = delete;

    // Any thread but the runner's (its callbacks included).
    void addConnection(httpClient_ConnectionPtr connection);
    // logic_error "... Connection for <address>:<port> does not exist".
    void removeConnection(httpClient_ConnectionPtr connection);
    httpClient_ConnectionPtr createConnection(const httpClient_Address& address);

    int operator()() override;

    // The wait of the next busy pass, in microseconds.
    unsigned selectTimeout();

private:
    template <typename F>
    void changeConnections(F change);
    // Waits on the sockets; without a limit when no connection has work.
    void waitForSockets(std::vector<socketOps::waitEntry>& entries, bool busy);

    WEX_namespace::mutex m_stopLock;
    bool m_stopRequested = false;
    const unsigned m_maxTimeout;
    const unsigned m_minTimeout;
    const unsigned m_timeoutStep;
    WEX_namespace::mutex m_timeoutLock; // guards m_selectTimeout for selectTimeout()
    unsigned m_selectTimeout;
    std::vector<httpClient_ConnectionPtr> m_connections;
    WEX_namespace::mutex m_listLock; // held by the thread for a whole pass, its wait included
    WEX_namespace::mutex m_gate;     // taken by callers before listLock
    std::shared_ptr<httpClient_Wake> m_wake;
};

typedef refPtr<httpClient_RequestResponseEntry> httpClient_ResponsePtr;
typedef refPtr<httpClient_Request> httpClient_RequestPtr;

// Blocking calls: the response, or std::runtime_error with the failure text.
// Over a connection, it must be listed in a running runner; over a runner, a
// connection is made for the call and removed after it; with neither, a
// runner lives for the call.
void execute(const httpClient_RequestPtr& request, const httpClient_ConnectionPtr& connection,
             httpClient_ResponsePtr& response);
void execute(const httpClient_RequestPtr& request, const httpClient_ConnectionPtr& connection, std::string& version,
             int& statusCode, std::map<std::string, std::string>& headers, std::string& body);
void execute(const httpClient_RequestPtr& request, const httpClient_ConnectionPtr& connection, int& statusCode,
             std::string& body);
void execute(const httpClient_RequestPtr& request, const httpClient_ConnectionPtr& connection, std::string& body);

void execute(const httpClient_RequestPtr& request, httpClient_Runner& runner, httpClient_ResponsePtr& response);
void execute(const httpClient_RequestPtr& request, httpClient_Runner& runner, std::string& version, int& statusCode,
             std::map<std::string, std::string>& headers, std::string& body);
void execute(const httpClient_RequestPtr& request, httpClient_Runner& runner, int& statusCode, std::string& body);
void execute(const httpClient_RequestPtr& request, httpClient_Runner& runner, std::string& body);

void execute(const httpClient_RequestPtr& request, httpClient_ResponsePtr& response);
void execute(const httpClient_RequestPtr& request, std::string& version, int& statusCode,
             std::map<std::string, std::string>& headers, std::string& body);
void execute(const httpClient_RequestPtr& request, int& statusCode, std::string& body);
void execute(const httpClient_RequestPtr& request, std::string& body);

// "http://host[:port]/path[?query]": the path is taken as the URL gives it
// (its escapes decoded, then escaped again on the way out) and the query is
// sent unchanged. Throws "Not an http url", "Address is blank", or the
// request's failure text.
void httpGet(const std::string& url, int& statusCode, std::string& body);
