/*
 * Builds the reply texts and carries an answer from the application to the runner. The application
 * fills responseText, and sendResponse then sets an event and writes a byte to the entry's own
 * pipe, which gives the runner a descriptor it can wait on beside its sockets.
 */
#include "support/web/httpServerRequest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

const std::string httpServer_notFoundHeader = "HTTP/1.0 404 Resource Not Found\r\n";
const std::string httpServer_notFoundPage =
    "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Tinyhub)</BODY></HTML>";

std::string httpServer_okResponse(const std::string& contentType, const char* body, std::size_t length) {
    std::string text = "HTTP/1.1 200 OK\r\nContent-Type:" + contentType + "\r\nContent-Length:" +
                       std::to_string(length) + "\r\n\r\n";
    // With length 0 the body is not touched, so it may be null. The explicit length keeps zero
    // bytes in the content.
    if (length != 0) text.append(body, length);
    return text;
}

std::string httpServer_notFoundResponse() {
    return httpServer_notFoundHeader + "Content-Type:text/html\r\nContent-Length:" +
           std::to_string(httpServer_notFoundPage.size()) + "\r\n\r\n" + httpServer_notFoundPage;
}

std::string httpServer_refusalResponse(int status) {
    static const struct {
        int status;
        const char* reason;
    } kReasons[] = {{400, "Bad Request"},
                    {413, "Payload Too Large"},
                    {414, "URI Too Long"},
                    {431, "Request Header Fields Too Large"},
                    {501, "Not Implemented"}};
    // A status outside the table keeps its number but gets this reason: 418 gives "418 Bad
    // Request".
    const char* reason = "Bad Request";
    for (const auto& r : kReasons)
        if (r.status == status) reason = r.reason;
    const std::string line = std::to_string(status) + " " + reason;
    const std::string page = "<html><head><title>" + line + "</title></head><body>" + line + "</body></html>";
    return "HTTP/1.1 " + line + "\r\nContent-Type:text/html\r\nContent-Length:" + std::to_string(page.size()) +
           "\r\nConnection:close\r\n\r\n" + page;
}

httpServer_RequestEntry::httpServer_RequestEntry() {
    // A failed pipe2 opens nothing, so throwing leaks no descriptor although the destructor won't
    // run.
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0)
        throw std::runtime_error("httpServer_RequestEntry error creating response pipe");
}

httpServer_RequestEntry::~httpServer_RequestEntry() {
    for (int fd : m_wakePipe)
        if (fd != -1) ::close(fd);
}

// A found value is returned by reference and lives only as long as the entry.
const std::string& httpServer_RequestEntry::getHeader(const std::string& name) const {
    static const std::string none;
    auto it = m_headers.find(name);
    return it == m_headers.end() ? none : it->second;
}

bool httpServer_RequestEntry::hasHeader(const std::string& name) const { return m_headers.count(name) != 0; }

void httpServer_RequestEntry::reply(const char* data, unsigned int length, const std::string& contentType) {
    m_responseText = httpServer_okResponse(contentType, data, length);
    sendResponse();
}

void httpServer_RequestEntry::sendResponse() {
    // The event comes before the byte: a runner woken by the pipe must already find the response
    // ready.
    m_responseReady.set();
    const char wake = 19;
    // Only an interrupted write is repeated; any other error ends the loop unreported.
    while (::write(m_wakePipe[1], &wake, 1) < 0 && errno == EINTR) {
    }
}
