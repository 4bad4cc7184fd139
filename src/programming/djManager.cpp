#include "programming/djManager.h"

djManager* g_djManager = nullptr;

bool djManager::getActiveDJ(djInfo&, std::string&, std::string&, int&) { return false; }

bool djManager::isDJActive() { return false; }
