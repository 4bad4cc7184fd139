/*
 * Builds a request and its wire text, resolves the host it goes to, and carries results back to a
 * waiting caller. The constructors fill in the URL and the default headers, buildRequestText turns
 * those fields into the bytes to send, and pushResponse and popResponse share a locked queue
 * paired with an event. msNow and timedOut supply the clock for time limits, in 32-bit
 * milliseconds.
 */
#include "support/web/httpClient.h"

#include <netdb.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

urlComponents makeUrl(const std::string& host, int port, const std::string& path) {
    urlComponents url;
    url.scheme = "http";
    url.host = uniString::utf8(host);
    url.port = std::to_string(port);
    url.path = uniString::utf8(path);
    return url;
}

// Runs in the constructor bodies, after m_url is set, because host() reads it. A caller can still
// overwrite both entries, since m_headers is public.
void setDefaultHeaders(httpClient_Request& r) {
    r.m_headers["Accept"] = "*/*";
    r.m_headers["Host"] = r.host();
}

} // namespace

httpClient_Address::httpClient_Address(const std::string& host, int port) : m_host(host), m_port(port) {
    if (host.find('.') != std::string::npos && !host.empty() && host[0] >= '0' && host[0] <= '9') {
        m_dottedAddress = host;
        return;
    }
    // gethostbyname_r needs a work buffer; ERANGE asks for a larger one.
    std::vector<char> work(1024);
    // The addresses found through entry lie in work, so that buffer must stay alive and unchanged
    // until inet_ntop has run.
    hostent entry{};
    hostent* result = nullptr;
    int error = 0;
    int rc;
    while ((rc = ::gethostbyname_r(host.c_str(), &entry, work.data(), work.size(), &result, &error)) == ERANGE)
        work.resize(work.size() * 2);
    if (rc != 0 || result == nullptr || result->h_addrtype != AF_INET || result->h_addr_list[0] == nullptr)
        throw std::runtime_error("Could not resolve address for " + host);
    char text[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, result->h_addr_list[0], text, sizeof text))
        throw std::runtime_error("Could not resolve address for " + host);
    m_dottedAddress = text;
}

httpClient_Request::httpClient_Request(const std::string& host, const std::string& path)
    : m_url(makeUrl(host, 80, path)) {
    setDefaultHeaders(*this);
}

httpClient_Request::httpClient_Request(const std::string& host, int port, const std::string& path)
    : m_url(makeUrl(host, port, path)) {
    setDefaultHeaders(*this);
}

httpClient_Request::httpClient_Request(const std::string& host, int port, const std::string& method,
                                       const std::string& path)
    : m_url(makeUrl(host, port, path)), m_method(method) {
    setDefaultHeaders(*this);
}

httpClient_Request::httpClient_Request(const urlComponents& url, const std::string& method)
    : m_url(url), m_method(method) {
    setDefaultHeaders(*this);
}

refPtr<httpClient_Request> httpClient_Request::create(const httpClient_Address& address, const std::string& method,
                                                      const std::string& path) {
    return refPtr<httpClient_Request>(new httpClient_Request(address.m_host, address.m_port, method, path));
}

std::string httpClient_Request::host() const { return m_url.host.toStdString(); }

int httpClient_Request::port() const { return std::atoi(m_url.port.c_str()); }

void httpClient_Request::pushResponse(refPtr<httpClient_RequestResponseEntry> entry) {
    {
        WEX_namespace::stackLock guard(m_responseLock);
        m_responses.push_back(entry);
    }
    // Set after the entry is queued and the lock released, so a thread woken by it finds the entry
    // and need not wait for this lock.
    m_responseReady.set();
}

bool httpClient_Request::hasNoResponse() {
    WEX_namespace::stackLock guard(m_responseLock);
    return m_responses.empty();
}

refPtr<httpClient_RequestResponseEntry> httpClient_Request::popResponse() {
    WEX_namespace::stackLock guard(m_responseLock);
    if (m_responses.empty()) return refPtr<httpClient_RequestResponseEntry>();
    refPtr<httpClient_RequestResponseEntry> first = m_responses.front();
    m_responses.pop_front();
    return first;
}

std::string buildRequestText(const httpClient_Request& request) {
    std::string text = request.m_method + " " + urlPathAndQuery(request.m_url);
    // With m_rawQuery "a=1" this appends "?a=1" when the query list is empty and "&a=1" when it is
    // not.
    if (!request.m_rawQuery.empty()) text += (request.m_url.query.empty() ? "?" : "&") + request.m_rawQuery;
    text += " HTTP/1.1\r\n";
    for (const auto& h : request.m_headers) text += h.first + ": " + h.second + "\r\n";
    text += "Content-Length:" + std::to_string(request.m_body.size()) + "\r\n\r\n";
    text += request.m_body;
    return text;
}

std::uint32_t msNow() noexcept {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // The product is formed in 64 bits before the cut to 32, so the result wraps about every 49.7
    // days.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(tv.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(tv.tv_usec) / 1000u);
}

bool timedOut(std::uint32_t& start, int limitMs) noexcept {
    const std::uint32_t now = msNow();
    // A wrap of msNow looks like a clock set back and also restarts the count. With start 1000 and
    // limit 500, a now of 1500 is still in time and 1501 is late.
    if (now < start) start = now;
    return limitMs != 0 && now - start > static_cast<std::uint32_t>(limitMs);
}
