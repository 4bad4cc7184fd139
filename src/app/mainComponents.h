#pragma once
// The parts of a run that the main body starts and stops, and that the
// main-thread messages start, stop and adjust again while the program runs:
// the DJ listeners with the title-update web server, the Flash policy
// listener, the admin server, the special-file converter, the VU image
// pushers and the DJ and capture replay gain. Each operation works on its
// global, tests it first, and runs on the main thread only.

#include <cstddef>
#include <string>
#include <vector>

#include "config/configRecords.h"
#include "support/sync.h"
#include "support/thread.h"
#include "support/uniString.h"

class apiServer;
class flashPolicyServer;
class specialFileConverter;
class djProtocolHlx;
class djProtocolVantor;
template <class Protocol>
class djConnection;
struct tinyhub_server;

extern Tthread<djConnection<djProtocolHlx>>* g_djReceiverV2;     // on djport2
extern Tthread<djConnection<djProtocolVantor>>* g_djReceiverV1;  // on djport + 1
extern tinyhub_server* g_titleUpdateServer;                       // on djport
extern Tthread<specialFileConverter>* g_specialFileConverter;
extern Tthread<flashPolicyServer>* g_flashPolicyReceiver;
extern apiServer* g_adminServer;

// The main loop's wait list, by position: 0 quit, 1 SIGWINCH, 2 SIGHUP,
// 3 SIGUSR1, 4 SIGUSR2, 5 the admin server's request event, 6 the message queue.
extern std::vector<WEX_namespace::Win32SyncObject*> g_controlEvents;
// Where the admin event sits in the list; kNoAdminEventIndex until placed.
constexpr std::size_t kNoAdminEventIndex = 99999;
extern std::size_t g_adminEventIndex;

// DJ listeners: version 2 on djport2, version 1 on djport + 1 with the
// title-update web server on djport (each only when its port is set). A
// failure stops what was started and is logged; the run goes on without them.
void startDJServers();
void stopDJServers();
void restartDJServers();

// The Flash policy listener on flashpolicyserverport (when set); a failure is
// logged and the run goes on.
void startFlashPolicyServer();
void stopFlashPolicyServer();
void restartFlashPolicyServer();

// The admin server on adminport; its request event takes the admin position
// of the wait list. With adminport 0 no server is made and the position holds
// an event that is never set. Creation failures are thrown.
void startAdminServer();
// While the new server is being made (and when that fails) the admin position
// holds an event that is never set, never a destroyed server's event.
void restartAdminServer();
void stopAdminServer();

// Starts the converter thread for the endpoints, then posts the configured
// backup file (type 0) and intro file (type 1).
void startSpecialFileConverter(const std::vector<endpointConfig>& endpoints);
void stopSpecialFileConverter();
// Nothing while no converter runs. An empty file clears the servers' file.
void postSpecialFile(const uniString::utf8& file, int type);

void applyDJReplayGain();
void applyCaptureReplayGain();

void createVUPush();
void reloadVUImages();
// Only after the decode thread, which hands the pushers their levels, has ended.
void deleteVUPush();
