#pragma once
// Set by the process entry when it runs as a daemon, before any other thread
// starts; read on the main thread (the configuration chooser asks nobody then).

#include <string>

extern bool g_daemonMode;

// The working directory the program started in, ending in "/", once a daemon
// run has left it for "/"; empty while the program stays where it started.
extern std::string g_startDirectory;

// A relative path taken from the directory the program started in, so that a
// daemon reads the same files as a run in the foreground. Other paths, and
// every path while g_startDirectory is empty, are returned unchanged.
std::string fromStartDirectory(const std::string& path);
