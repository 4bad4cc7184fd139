/*
 * Sets up the admin HTTP listener and holds the checks that its requests pass through. The
 * constructor sorts paths into three kinds: queued ones with a number tag, ones whose socket is
 * handed over, and one served from a file. For queued requests, checkAdminCredentials settles the
 * login, then dispatchApiRequest checks the content type, reads the form and runs the operation
 * that "op" names. A check that refuses has already sent its reply, so its caller only has to
 * stop. Failed logins are remembered in one table shared by all admin requests.
 */
#include "app/apiServer.h"

#include <cctype>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/apiFrame.h"
#include "app/apiOperations.h"
#include "app/vuMeter.h"
#include "config/config.h"
#include "inputs/loginBackoff.h"
#include "programming/djManager.h"
#include "support/logLimit.h"
#include "support/logTag.h"
#include "support/stringUtils.h"
#include "support/urlCoding.h"

namespace {

const unsigned int kStopLimitMicroseconds = 5000000;
const int kDefaultVuPeriodMs = 100;

// The WWW-Authenticate header is what makes a browser ask its user for a name and password.
void sendUnauthorized(httpServer_RequestEntry& request) {
    sendStatusReply(request, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"vt_coder\"\r\n",
                    "<html><head><title>Unauthorized</title></head><body>Unauthorized</body></html>");
}

// The header text comes from the client, so it is escaped before it goes into the HTML page.
void sendBadContentType(httpServer_RequestEntry& request) {
    sendStatusReply(request, "415 Unsupported Media Type", "",
                    "<html><head><title>Bad Content Type</title></head><body>Bad Content Type<p>" +
                        xmlEscaped(request.getHeader("content-type")) + "</body></html>");
}

// Only the form type, with no charset or utf-8, is read.
bool acceptableContentType(const std::string& header) {
    // Lower-casing the whole header first lets "Charset=UTF-8" match the lower-case words compared
    // below.
    const std::vector<std::string> pieces = splitNonEmpty(toLowerCopy(header), ';');
    if (pieces.empty() || trim(pieces[0]) != "application/x-www-form-urlencoded") return false;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        // "charset=iso-8859-1" gives two parts and is refused. Other parameters, and a charset
        // with no value, are passed over.
        const std::vector<std::string> parts = splitNonEmpty(trim(pieces[i]), '=');
        if (parts.size() == 2 && parts[0] == "charset" && parts[1] != "utf-8") return false;
    }
    return true;
}

// The body's fields into the form; false (with the 400 reply sent) for a
// piece that is no key[=value] or that does not decode.
bool readForm(httpServer_RequestEntry& request, apiForm& form) {
    // Pieces are split at '&' and '=' before decoding, so an encoded %26 or %3D inside a value is
    // not taken for a separator. When a key is repeated, its last value stays.
    for (const std::string& piece : splitNonEmpty(request.body(), '&')) {
        const std::vector<std::string> parts = splitNonEmpty(piece, '=');
        // "op=a=b" splits into three parts and is refused; a key alone is accepted and gets an
        // empty value.
        if (parts.empty() || parts.size() > 2) {
            sendBadRequest(request, "badly formed POST data (" + piece + ")");
            return false;
        }
        try {
            form[urlDecodeStrict(parts[0])] = parts.size() == 2 ? urlDecodeStrict(parts[1]) : std::string();
        } catch (const std::exception& e) {
            // Fields read before the bad piece stay in the form, so a caller must not use the form
            // after false.
            sendBadRequest(request, e.what());
            return false;
        }
    }
    return true;
}

// An optional sign and digits at the start; 0 when there is no number.
int leadingInteger(const std::string& text) {
    std::size_t at = 0;
    bool negative = false;
    // The sign is consumed here, so the digit loop starts behind it; for "-250ms" the loop builds
    // 2, 25, 250, stops at 'm', and the result is -250.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    long long value = 0;
    // The cast matters: isdigit is undefined for a negative char, which bytes above 127 can be.
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > 1000000000LL) break; // far past any sensible period
    }
    return static_cast<int>(negative ? -value : value);
}

} // namespace

// Creates the runner, then the listener from it, then registers the paths. An exception on the way
// undoes both and is thrown again with the start-up prefix.
apiServer::apiServer(int port) {
    try {
        httpServerRunnerTimeSetting setting;
        setting.stopLimitMicroseconds = kStopLimitMicroseconds;
        m_runner.reset(new httpServer_Runner(setting));
        httpServerLimits limits;
        limits.name = "admin API";
        m_listener = m_runner->createListener(socketOps::endpoint("", port), {}, {}, limits);
        static const char* const kQueued[] = {"/quit",         "/api",    "/rotatelogs", "/nextsong",
                                              "/loadplaylist", "/toggleshuffle", "/kickdj", "/restart",
                                              "/timeshift",    "/writeconfig"};
        // Tags match kQueued by position ("/quit" is 2, "/api" is 1), and the loop below counts
        // kTags, not kQueued. Add a path and its tag together: a path without a tag would not be
        // registered, and a tag without a path would read past the other array.
        static const int kTags[] = {2, 1, 3, 4, 5, 6, 7, 8, 9, 10};
        for (std::size_t i = 0; i < sizeof kTags / sizeof kTags[0]; ++i) m_listener->addQueuedPath(kQueued[i], kTags[i]);
        m_listener->addHandoffPath("/vumeterleft", vuMeterLeftHandoff, 0);
        m_listener->addHandoffPath("/vumeterright", vuMeterRightHandoff, 0);
        m_listener->addHandoffPath("/vu.bin", vuBinHandoff, 0);
        // The flashpolicyfile option is read once, here, for the life of this server.
        m_listener->addFilePath("/crossdomain.xml", "text/xml", uniString::utf8(g_config.flashpolicyfile()));
    } catch (const std::exception& e) {
        // The destructor does not run when a constructor throws, so its release order is repeated
        // here: the listener first, then the runner that made it.
        m_listener = httpServer_ListenerPtr();
        m_runner.reset();
        throw std::runtime_error(std::string("API server startup error. ") + e.what());
    }
    // This only warns: the server still listens, and checkAdminCredentials answers 401 while the
    // password is empty.
    if (g_config.adminpassword().empty())
        kApiTag.warning("The admin API is disabled until a password is set (adminpassword is empty)");
}

// The listener came from the runner, so this object lets go of it before the runner is destroyed.
apiServer::~apiServer() {
    m_listener = httpServer_ListenerPtr();
    m_runner.reset();
}

// The listener can be dereferenced without a test, since a constructor that failed to make one has
// thrown.
WEX_namespace::event& apiServer::requestEvent() noexcept { return m_listener->requestEvent(); }

httpServer_SocketListener& apiServer::listener() noexcept { return *m_listener; }

// Asks the bound socket rather than returning the constructor's argument, which may have been 0.
int apiServer::port() const {
    socketOps::endpoint local;
    m_listener->localAddress(local);
    return local.m_port;
}

loginBackoff& adminLoginBackoff() {
    // Never destroyed, and kept across admin-server restarts.
    static loginBackoff* table = new loginBackoff();
    return *table;
}

// Nothing from the client is decoded: the token that the right login would send is built from the
// configuration and compared with the one received.
bool checkAdminCredentials(httpServer_RequestEntry& request) {
    const std::string user = g_config.adminuser();
    const std::string password = g_config.adminpassword();
    // An empty password would open the API to anyone who knows the user
    // name (its default is well known): it closes the API instead.
    if (!password.empty()) {
        loginBackoff& backoff = adminLoginBackoff();
        // One reading of the clock serves both the refusal test and the failure count, so they
        // judge the same moment.
        const loginBackoff::clock::time_point now = loginBackoff::clock::now();
        const std::string& address = request.peerAddress();
        // A refused address gets the same 401 for the right password as
        // for a wrong one, so that guessing there is worth nothing.
        if (!backoff.refused(address, now)) {
            // Only the last word of the header is compared. For user "a" and password "b" the
            // header "Basic YTpi" gives "YTpi", the base64 form of "a:b".
            const std::vector<std::string> pieces = splitNonEmpty(request.getHeader("authorization"), ' ');
            const std::string candidate = pieces.empty() ? std::string() : pieces.back();
            const std::string plain = user + ":" + password;
            std::string expected;
            base64Encode(plain.data(), plain.size(), expected);
            if (secretsEqual(candidate, expected)) {
                backoff.succeeded(address);
                return true;
            }
            // a request without credentials (a browser's first) tries none
            if (!candidate.empty() && backoff.failed(address, now)) {
                // One log limiter is shared by all addresses; it is made at the first such warning
                // and kept for the process.
                static limitedLog* const backoffLog = new limitedLog(kApiTag);
                backoffLog->warning("Admin logins from " + address + " refused for " +
                                    std::to_string(loginBackoff::kBlock.count()) + " s after " +
                                    std::to_string(loginBackoff::kFailures) + " failed logins within a minute");
            }
        }
    }
    // An empty password, a refused address and wrong or absent credentials all end here with the
    // same reply.
    sendUnauthorized(request);
    return false;
}

// The content type is checked before the body is read as a form, and the operation runs only when
// the whole form was read.
bool dispatchApiRequest(const refPtr<httpServer_RequestEntry>& request) {
    if (!acceptableContentType(request->getHeader("content-type"))) {
        sendBadContentType(*request);
        return false;
    }
    apiForm form;
    if (!readForm(*request, form)) return false;
    // A missing op reads as empty text here and is then looked up like any other name.
    const std::string op = form["op"];
    const auto& ops = apiOpMap();
    const auto found = ops.find(op);
    if (found == ops.end()) {
        sendReply(*request,
                  std::string(xmlHeader) + "<response badsyntax=\"1\"><error>Missing or unknown op parameter (" +
                      xmlEscaped(op) + ")</error></response>",
                  "text/xml");
        return false;
    }
    // A restart refused for its missing seq or a failed write must not happen.
    if (found->second == API_restart) return restartOperation(request, form);
    found->second(request, form);
    return false;
}

// The socket belongs to this function once it is called, so with no g_vuPush to take it, it must
// be closed here or it would stay open.
void vuMeterLeftHandoff(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET socket) {
    if (g_vuPush)
        g_vuPush->attachLeft(socket);
    else
        (void)socketOps::close(socket);
}

void vuMeterRightHandoff(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET socket) {
    if (g_vuPush)
        g_vuPush->attachRight(socket);
    else
        (void)socketOps::close(socket);
}

// The default of 100 ms holds only when the query has no period at all: "period=abc" gives 0, and
// of several periods the first counts.
void vuBinHandoff(refPtr<httpServer_RequestEntry> request, socketOps::tSOCKET socket) {
    int period = kDefaultVuPeriodMs;
    for (const queryPair& p : request->queryParams())
        if (p.first.toStdString() == "period") {
            period = leadingInteger(p.second.toStdString());
            break;
        }
    vuMeterStream::start(period, socket);
}
