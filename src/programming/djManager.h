#pragma once
// The DJ accounts and which live DJ holds the air. Until the DJ side is
// built, no DJ is ever granted the air: getActiveDJ and isDJActive answer
// false, so the DJ never owns the output.

#include "config/configRecords.h"

#include <string>

class djManager {
public:
    djManager() = default;
    djManager(const djManager&) = delete;
    djManager& operator=(const djManager&) = delete;

    // Whether a DJ is on the air; when one is, its account, stream type,
    // address and port are copied out (else they are left as they are). Any
    // thread; it calls no other manager.
    bool getActiveDJ(djInfo& dj, std::string& streamType, std::string& address, int& port);
    bool isDJActive();
};

// The one DJ manager, created and deleted by the main body; null outside a run.
extern djManager* g_djManager;
