#pragma once
// Set by the process entry when it runs as a daemon, before any other thread
// starts; read on the main thread (the configuration chooser asks nobody then).

extern bool g_daemonMode;
