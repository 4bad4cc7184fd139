#pragma once
// The calendar manager's log tag, shared by its schedule pass and its file.

#include "support/logTag.h"

inline constexpr logTag kCalendarTag{"[CALENDARMGR]"};
