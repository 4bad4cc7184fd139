#pragma once
// The configuration's log tag, also on the warnings the reader keeps for the log.

#include "support/logTag.h"

inline constexpr logTag kConfigTag{"[CONFIG]"};
