#pragma once
// The DJ accounts and which live DJ holds the air. Until the DJ side is
// built, no DJ is ever granted the air: getActiveDJ and isDJActive answer
// false, so the DJ never owns the output. The accounts of the configuration
// are kept, so that a configuration rewrite writes them back.

#include "audio/sourceSelector.h"
#include "config/configProviders.h"
#include "config/configRecords.h"
#include "support/sync.h"

#include <map>
#include <string>

class djManager final : public djListProvider, public liveInput {
public:
    djManager() = default;
    djManager(const djManager&) = delete;
    djManager& operator=(const djManager&) = delete;

    // Whether a DJ is on the air; when one is, its account, stream type,
    // address and port are copied out (else they are left as they are). Any
    // thread; it calls no other manager.
    bool getActiveDJ(djInfo& dj, std::string& streamType, std::string& address, int& port);
    bool isDJActive();

    // Main thread, at start-up: the accounts of the configuration.
    void setDJs(const std::map<std::string, djInfo>& accounts);
    // A copy of the accounts, for the configuration rewrite.
    std::map<std::string, djInfo> getDJList() override;

    // Decode thread, around each look at the DJ source: no waiting DJ is
    // granted the air in between.
    void disallowTransition();
    void allowTransition();

    // The same as the selector's and the decode thread's live input: the
    // active DJ's login (and stream type), and the transition bracket.
    bool onAir(std::string& login) override;
    bool stream(std::string& login, std::string& type) override;
    void beginDecoding() override { disallowTransition(); }
    void endDecoding() noexcept override;

private:
    WEX_namespace::mutex m_lock;  // guards the members below
    std::map<std::string, djInfo> m_accounts;
    bool m_transitionAllowed = true;
};

// The one DJ manager, created and deleted by the main body; null outside a run.
extern djManager* g_djManager;
