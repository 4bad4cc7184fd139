#pragma once
// The main body's log tag, shared by the start-up, the main loop and its actions.

#include "support/logTag.h"

inline constexpr logTag kMainTag{"[MAIN]"};
