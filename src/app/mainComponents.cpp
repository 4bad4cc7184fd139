/*
 * Starts, stops and restarts the run's network listeners, admin server and file converter, and
 * applies gain and VU settings from the configuration. Global pointers hold these parts and are
 * null while a part is not running, so the stop functions also work after a start that failed
 * half-way. Threads are told to stop, joined and only then deleted. A restart is a stop followed
 * by a start that reads the ports afresh from g_config. The admin server also has one slot in
 * g_controlEvents, which keeps its position across restarts.
 */
#include "app/mainComponents.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/apiServer.h"
#include "app/mainLog.h"
#include "app/vuMeter.h"
#include "audio/dspChains.h"
#include "config/config.h"
#include "inputs/microServer.h"
#include "output/introBackupConverter.h"
#include "support/logger.h"
#include "support/web/tinyhub.h"

Tthread<djConnection<djProtocolHlx>>* g_djReceiverV2 = nullptr;
Tthread<djConnection<djProtocolVantor>>* g_djReceiverV1 = nullptr;
tinyhub_server* g_titleUpdateServer = nullptr;
// Outlives the server it belongs to, so that its last lines are written.
static std::unique_ptr<titleUpdateState> s_titleUpdateState;
Tthread<specialFileConverter>* g_specialFileConverter = nullptr;
Tthread<flashPolicyServer>* g_flashPolicyReceiver = nullptr;
apiServer* g_adminServer = nullptr;

std::vector<WEX_namespace::Win32SyncObject*> g_controlEvents;
// A list index, not a wake-up number: with five events ahead of it the admin slot is 5, and the
// main loop sees it as case 6.
std::size_t g_adminEventIndex = kNoAdminEventIndex;

namespace {

const int kTitleServerConnections = 16;
const int kTitleServerReplyBytes = 128000;

// Holds the admin position of the wait list while no server is there.
WEX_namespace::event s_noAdminEvent(true);

// Stops, joins and deletes one listener thread.
template <class Listener>
void stopListener(Listener*& listener) {
    if (!listener) return;
    listener->stop();
    (void)listener->join();
    delete listener;
    listener = nullptr;
}

// Creates and starts a listener; the pointer is set before the start, so a
// failed start is cleaned up like any other.
template <class Listener>
void startListener(Listener*& listener, int port, const char* line) {
    // Overwrites the pointer without testing it, so a listener already held there must be stopped
    // first, as the restart functions do.
    listener = new Listener(port);
    kMainTag.info(line);
    listener->start();
}

} // namespace

void startDJServers() {
    try {
        const int djport = g_config.djport();
        const int djport2 = g_config.djport2();
        if (djport2 != 0) startListener(g_djReceiverV2, djport2, "Vantor 2 receiver thread starting");
        if (djport != 0) {
            // With djport 8000 this listener takes 8001 and the title-update server below takes
            // 8000 itself.
            startListener(g_djReceiverV1, djport + 1, "Broadcast Receiver thread starting");
            s_titleUpdateState.reset(new titleUpdateState());
            g_titleUpdateServer = tinyhub_create(djport, kTitleServerConnections, "", "", kTitleServerReplyBytes);
            if (!g_titleUpdateServer) throw std::runtime_error("Unable to create DJ web server for metadata updates!");
            (void)tinyhub_add_peer_callback(g_titleUpdateServer, "/admin.cgi", "text/html", s_titleUpdateState.get(),
                                            titleUpdateHandler);
        }
    } catch (const std::exception& e) {
        // Frees whatever was already started, such as both listeners when tinyhub_create returned
        // null; the exception goes no further, so the caller carries on.
        stopDJServers();
        kMainTag.error(e.what());
    }
}

void stopDJServers() {
    if (g_titleUpdateServer) {
        (void)tinyhub_destroy(g_titleUpdateServer);
        g_titleUpdateServer = nullptr;
    }
    // Freed only after the web server, whose /admin.cgi callback was given this raw pointer.
    s_titleUpdateState.reset();
    stopListener(g_djReceiverV1);
    stopListener(g_djReceiverV2);
}

void restartDJServers() {
    stopDJServers();
    startDJServers();
}

void startFlashPolicyServer() {
    try {
        const int port = g_config.flashpolicyserverport();
        if (port != 0) startListener(g_flashPolicyReceiver, port, "Flash policy server receiver thread starting");
    } catch (const std::exception& e) {
        stopFlashPolicyServer();
        kMainTag.error(e.what());
    }
}

void stopFlashPolicyServer() { stopListener(g_flashPolicyReceiver); }

void restartFlashPolicyServer() {
    stopFlashPolicyServer();
    startFlashPolicyServer();
}

void startAdminServer() {
    // Port 0 is no server at all: a listener on a port the kernel picks would
    // be open to every interface with nobody knowing where.
    WEX_namespace::Win32SyncObject* adminEvent = &s_noAdminEvent;
    const int port = g_config.adminport();
    if (port == 0) {
        kMainTag.info("admin API off (adminport is 0)");
    } else {
        // If this constructor throws, g_adminServer stays null and the code below never touches
        // the wait list.
        g_adminServer = new apiServer(port);
        adminEvent = &g_adminServer->requestEvent();
        const std::string listening = "admin API listening on port " + std::to_string(port) + " of every address";
        if (!g_config.adminpassword().empty() && g_config.adminpassword() == config::default_adminpassword())
            kMainTag.warning(listening + ", with the built-in adminpassword: anyone who knows it can control the "
                                         "station; set adminpassword");
        else
            kMainTag.info(listening);
    }
    // The first start appends the slot; a restart replaces the event in place, so the entries
    // after it, such as the message queue's, keep the positions the main loop switches on.
    if (g_adminEventIndex == kNoAdminEventIndex) {
        g_adminEventIndex = g_controlEvents.size();
        g_controlEvents.push_back(adminEvent);
    } else if (g_adminEventIndex < g_controlEvents.size()) {
        g_controlEvents[g_adminEventIndex] = adminEvent;
    } else {
        kMainTag.error("Admin server restart error. Event index is creater than the control array");
    }
}

// The old server's event must leave the wait list before the server goes.
static void releaseAdminServer() {
    // While no slot is placed the index is 99999, beyond the end of the list, so nothing is
    // written.
    if (g_adminEventIndex < g_controlEvents.size()) g_controlEvents[g_adminEventIndex] = &s_noAdminEvent;
    delete g_adminServer;
    g_adminServer = nullptr;
}

void restartAdminServer() {
    releaseAdminServer();
    startAdminServer();
}

void stopAdminServer() {
    releaseAdminServer();
    // Forgets the slot but leaves its entry in the list, so a later start would append a second
    // one; restartAdminServer therefore calls only releaseAdminServer.
    g_adminEventIndex = kNoAdminEventIndex;
}

void startSpecialFileConverter(const std::vector<endpointConfig>& endpoints) {
    g_specialFileConverter = new Tthread<specialFileConverter>(endpoints);
    g_specialFileConverter->start();
    // An empty name is not posted here, whereas main-thread messages 9 and 10 post it as it is and
    // so clear the file.
    const std::string backup = g_config.serverbackupfile();
    if (!backup.empty()) postSpecialFile(uniString::utf8(backup), 0);
    const std::string intro = g_config.serverintrofile();
    if (!intro.empty()) postSpecialFile(uniString::utf8(intro), 1);
}

void stopSpecialFileConverter() {
    if (!g_specialFileConverter) return;
    specialFileRequest stop;
    // Action 0 asks the thread to end, while action 1 in postSpecialFile hands it a file; the join
    // below waits for that end.
    stop.action = 0;
    g_specialFileConverter->post(stop);
    (void)g_specialFileConverter->join();
    delete g_specialFileConverter;
    g_specialFileConverter = nullptr;
}

void postSpecialFile(const uniString::utf8& file, int type) {
    if (!g_specialFileConverter) return;
    specialFileRequest request;
    request.action = 1;
    request.file = file;
    request.type = type;
    g_specialFileConverter->post(request);
}

void applyDJReplayGain() {
    if (g_dspChains) g_dspChains->djReplayGain(g_config.djreplaygain());
}

void applyCaptureReplayGain() {
    if (g_dspChains) g_dspChains->captureReplayGain(g_config.capturereplaygain());
}

void createVUPush() {
    g_vuPush = new VUPush(g_config.vuimagedirectory(), g_config.vuimagesuffix(), g_config.vuimagemimetype());
    setVUImageReceiver(g_vuPush);
    // The byte streams take the levels whether or not images exist; their
    // receiver lives as long as the process.
    setVUStreamReceiver(&vuMeterStream::levelReceiver());
}

void reloadVUImages() {
    if (g_vuPush) g_vuPush->reload(g_config.vuimagedirectory(), g_config.vuimagesuffix(), g_config.vuimagemimetype());
}

void deleteVUPush() {
    if (!g_vuPush) return;
    // The receiver is withdrawn before the delete, so that no level is handed to a destroyed
    // pusher; the byte-stream receiver stays registered.
    setVUImageReceiver(nullptr);
    delete g_vuPush;
    g_vuPush = nullptr;
}
