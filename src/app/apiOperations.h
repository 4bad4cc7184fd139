#pragma once
// The admin API's operations, one handler per op name. Each answers its
// request itself. Main thread only.

#include "app/apiFrame.h"

// Options and endpoints.
void API_test(apiRequest request, apiForm& form);
void API_getoptions(apiRequest request, apiForm& form);
void API_setoptions(apiRequest request, apiForm& form);
void API_getendpoints(apiRequest request, apiForm& form);
void API_setendpoint(apiRequest request, apiForm& form);
void API_deleteendpoint(apiRequest request, apiForm& form);
// Playlists.
void API_listplaylists(apiRequest request, apiForm& form);
void API_playlistdata(apiRequest request, apiForm& form);
void API_addplaylist(apiRequest request, apiForm& form);
void API_deleteplaylist(apiRequest request, apiForm& form);
// Calendar events.
void API_listevents(apiRequest request, apiForm& form);
void API_addevent(apiRequest request, apiForm& form);
void API_deleteevent(apiRequest request, apiForm& form);
void API_abortevent(apiRequest request, apiForm& form);
// DJ accounts.
void API_listdjs(apiRequest request, apiForm& form);
void API_adddj(apiRequest request, apiForm& form);
void API_modifydj(apiRequest request, apiForm& form);
void API_deletedj(apiRequest request, apiForm& form);
void API_kickdj(apiRequest request, apiForm& form);
void API_unkickdj(apiRequest request, apiForm& form);
// Status and log.
void API_getstatus(apiRequest request, apiForm& form);
void API_logdata(apiRequest request, apiForm& form);
// Control.
void API_nexttrack(apiRequest request, apiForm& form);
void API_capture(apiRequest request, apiForm& form);
void API_quit(apiRequest request, apiForm& form);
void API_restart(apiRequest request, apiForm& form);
// API_restart's work; true when the program is to restart (seq given and
// the pending changes written).
bool restartOperation(apiRequest request, apiForm& form);
