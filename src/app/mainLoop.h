#pragma once
// The main loop of a run: waits on the wait list (g_controlEvents) at most a
// second at a time, gives the calendar its time slice after every wake-up,
// and carries out what woke it. Main thread only.

class mainThreadMessage;

// Until the stop flag is set. 0, or 45 when an admin request asked for a restart.
int runMainLoop();

// One main-thread message; what its action throws is logged, not passed on.
void handleMsg(const mainThreadMessage& message);
