/*
 * Keeps relative paths pointing at the start directory, joined by plain concatenation.
 */
#include "support/daemonMode.h"

bool g_daemonMode = false;
std::string g_startDirectory;

std::string fromStartDirectory(const std::string& path) {
    if (path.empty() || path[0] == '/' || g_startDirectory.empty()) return path;
    return g_startDirectory + path;
}
