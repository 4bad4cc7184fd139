#include "support/daemonMode.h"

bool g_daemonMode = false;
