#pragma once
// One admin HTTP request and its response, shared by the server's runner
// thread (which fills the request and sends the response) and the
// application thread that answers it.

#include "support/urlCoding.h"
#include "support/sync.h"
#include "support/web/refCount.h"

#include <map>
#include <string>

extern const std::string httpServer_notFoundHeader; // "HTTP/1.0 404 Resource Not Found\r\n"
extern const std::string httpServer_notFoundPage;

// "HTTP/1.1 200 OK", the content type and length, a blank line, the body.
std::string httpServer_okResponse(const std::string& contentType, const char* body, std::size_t length);
// The 404 reply with the not-found page.
std::string httpServer_notFoundResponse();
// The reply to a request refused before it was handled (400, 413, 414, 431
// or 501), which closes the connection.
std::string httpServer_refusalResponse(int status);

class httpServer_Connection;

// The request fields are written by the runner thread before the entry
// reaches the application and only read afterwards. The application writes
// responseText (directly or through reply) and then calls sendResponse once;
// the runner reads it only after it has seen responseReady.
class httpServer_RequestEntry : public refCountBaseMT {
public:
    // Throws "httpServer_RequestEntry error creating response pipe".
    httpServer_RequestEntry();
    ~httpServer_RequestEntry() override;

    // name in lower case; a static empty string when absent.
    const std::string& getHeader(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
    const std::map<std::string, std::string>& headers() const noexcept { return m_headers; }

    const std::string& method() const noexcept { return m_method; }
    const std::string& uri() const noexcept { return m_uri; }
    const std::string& version() const noexcept { return m_version; }
    const std::string& path() const noexcept { return m_path; }
    const queryList& queryParams() const noexcept { return m_queryParams; }
    std::string& body() noexcept { return m_body; }
    int contentLength() const noexcept { return m_contentLength; }
    const std::string& peerAddress() const noexcept { return m_peerAddress; }
    int peerPort() const noexcept { return m_peerPort; }
    int tag() const noexcept { return m_tag; }

    std::string& responseText() noexcept { return m_responseText; }
    // responseText = the 200 reply of the bytes, then sendResponse.
    void reply(const char* data, unsigned int length, const std::string& contentType);
    // Sets responseReady, then wakes the connection through wakePipe.
    void sendResponse();

private:
    friend class httpServer_Connection;

    event m_responseReady{false};
    int m_wakePipe[2] = {-1, -1}; // read end, write end
    std::string m_responseText;
    std::size_t m_sentCount = 0;
    int m_tag = 0;
    bool m_queued = false;
    std::string m_method;
    std::string m_uri;
    std::string m_version;
    std::string m_path;
    queryList m_queryParams;
    std::map<std::string, std::string> m_headers; // by lower-case name
    std::string m_body;
    int m_contentLength = 0;
    std::string m_peerAddress;
    int m_peerPort = 0;
};
