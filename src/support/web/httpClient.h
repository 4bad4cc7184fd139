#pragma once
// The HTTP/1.1 client's requests and responses: what the caller fills in,
// what the connection delivers back, and the address it connects to. The
// connection (httpClientConnection.h) works through a queue of requests; the
// runner (httpClientRunner.h) steps connections on its thread.

#include "support/sync.h"
#include "support/urlCoding.h"
#include "support/web/refCount.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>

class httpClient_Request;
class httpClient_RequestResponseEntry;

// A response is held whole until it is complete: one larger than this
// (status line, headers and body together, or an announced length or chunk
// past it) fails with httpClient_tooLargeText.
const std::size_t httpClient_maxResponseBytes = 16 * 1024 * 1024;
extern const char* const httpClient_tooLargeText;  // "Response larger than 16 MiB"

// Callbacks run on the runner thread while it holds its connection list:
// they must return quickly and must not add, remove or execute on
// connections of their own runner.
typedef void (*httpClient_CompletionCallback)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>,
                                              void*);
typedef void (*httpClient_FailureCallback)(refPtr<httpClient_Request>, const std::string&, void*);
typedef void (*httpClient_StatusCallback)(refPtr<httpClient_Request>, const std::string&, void*);
typedef bool (*httpClient_ContinuePredicate)(refPtr<httpClient_Request>, void*);

// The response record; also a progress or failure note of the blocking calls.
class httpClient_RequestResponseEntry : public refCountBaseMT {
public:
    enum { statusKind = 0, failureKind = 1, completeKind = 2 };

    int m_kind = statusKind;
    std::string m_text; // the reason phrase, or the note's text
    std::string m_version;
    int m_statusCode = 0;
    std::map<std::string, std::string> m_headers; // names as received; trailers join them
    std::string m_body;
};

// Where a connection goes: the host as given, its dotted IPv4 address.
struct httpClient_Address {
    // A host that starts with a digit and holds a '.' is used as it is;
    // otherwise it is resolved. Throws "Could not resolve address for " + host.
    httpClient_Address(const std::string& host, int port);

    std::string m_host;
    std::string m_dottedAddress;
    int m_port;
};

// One request. The connection reads its fields while it is queued: leave
// them unchanged from queueRequest until its completion or failure callback.
class httpClient_Request : public refCountBaseMT {
public:
    httpClient_Request(const std::string& host, const std::string& path);
    httpClient_Request(const std::string& host, int port, const std::string& path);
    httpClient_Request(const std::string& host, int port, const std::string& method, const std::string& path);
    httpClient_Request(const urlComponents& url, const std::string& method);

    static refPtr<httpClient_Request> create(const httpClient_Address& address, const std::string& method,
                                             const std::string& path);

    std::string host() const;
    int port() const;

    urlComponents m_url;
    // A query already in URL form (from a URL text), sent as it is after the
    // escaped path and query list.
    std::string m_rawQuery;
    std::string m_method = "GET";
    int m_maxAttempts = 1;
    int m_timeoutMs = 30000; // 0: no limit
    std::map<std::string, std::string> m_headers;
    std::string m_body;

    // Delivery point of the blocking calls.
    void pushResponse(refPtr<httpClient_RequestResponseEntry> entry);
    bool hasNoResponse();
    // The first delivered record, or an empty refPtr.
    refPtr<httpClient_RequestResponseEntry> popResponse();
    WEX_namespace::event& responseReady() noexcept { return m_responseReady; }

private:
    WEX_namespace::mutex m_responseLock; // guards m_responses
    std::deque<refPtr<httpClient_RequestResponseEntry>> m_responses;
    WEX_namespace::event m_responseReady{false};
};

// The request text of one attempt: request line, headers in name order,
// "Content-Length:" with the body's size, an empty line, the body.
std::string buildRequestText(const httpClient_Request& request);

// Wall-clock milliseconds in unsigned 32-bit arithmetic (it wraps).
std::uint32_t msNow() noexcept;
// True when limitMs is not 0 and more than limitMs have passed since start;
// a clock that went back moves start to now.
bool timedOut(std::uint32_t& start, int limitMs) noexcept;
