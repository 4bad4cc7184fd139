#include "inputs/sourceRelay.h"

sourceRelay g_sourceRelay;

bool sourceRelay::isActive() const noexcept { return false; }
