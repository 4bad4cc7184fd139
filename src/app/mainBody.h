#pragma once
// One pass of the program, from the loaded configuration to the moment the
// pass has released what it made: 0 after a normal end, 45 to run again, -1
// or -2 when an exception ended it. The service calls it once per pass.

#include "app/service.h"

int mainBody(vtCoderService& service);

// The start-up checks that need only the loaded configuration, made by a
// daemon start before it detaches: the configuration file (nobody is at the
// console to choose another), the log file as the daemon will open it from
// "/", and the DJ ports. Throws the text the run itself would stop with.
void checkBeforeDetaching(vtCoderService& service);
