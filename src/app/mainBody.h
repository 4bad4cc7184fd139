#pragma once
// One pass of the program, from the loaded configuration to the moment the
// pass has released what it made: 0 after a normal end, 45 to run again, -1
// or -2 when an exception ended it. The service calls it once per pass.

#include "app/service.h"

int mainBody(vtCoderService& service);
