#pragma once
// The DJ accounts and which live DJ holds the air. A DJ connection asks for
// the air at login (granted, wait, denied), asks again before each piece of
// data it handles (go on, stop) and says when it is done; the calendar
// enables and disables accounts, the admin API edits and bans them, and the
// decode thread holds back new DJs while it still handles the DJ source.
//
// Every operation takes the manager's lock for its whole run and calls no
// other manager, so this lock is always taken last.

#include "audio/sourceSelector.h"
#include "config/configProviders.h"
#include "config/configRecords.h"
#include "support/sync.h"

#include <ctime>
#include <map>
#include <string>
#include <vector>

// time(nullptr): the default clock of the bans.
std::time_t djManagerClock() noexcept;

class djManager final : public djListProvider, public liveInput {
public:
    // Answers of requestRunPermission and requestContinuePermission.
    enum runAnswer { runGranted = 0, runWait = 1, runDenied = 2 };
    enum continueAnswer { continueGoOn = 0, continueStop = 1 };

    djManager() = default;
    djManager(const djManager&) = delete;
    djManager& operator=(const djManager&) = delete;

    // DJ connections (listener threads). archive is set from the account when
    // one exists. A DJ told to wait asks again later; it is never blocked here.
    int requestRunPermission(const std::string& login, const std::string& password, const std::string& address,
                             int port, bool& archive);
    // The password is not compared: only the login on the air may go on.
    int requestContinuePermission(const std::string& login, const std::string& password,
                                  const std::string& streamType);
    void djDone(const std::string& login);
    // Whether login names an account whose password this is, whatever the
    // account's state: a denied login with the right credentials (a DJ not on
    // the schedule, banned or outranked) is no failed login.
    bool credentialsMatch(const std::string& login, const std::string& password);
    // Why a login with these credentials is denied now, for the operator's
    // log: "no dj calendar event for this DJ is running now", "the DJ is
    // banned", or that a DJ of equal or higher priority is on the air. Empty
    // when the credentials do not match or nothing denies them.
    std::string denialReason(const std::string& login, const std::string& password);

    // Whether a DJ is on the air; the last DJ's account, stream type, address
    // and port are copied out either way. Any thread.
    bool getActiveDJ(djInfo& dj, std::string& streamType, std::string& address, int& port);
    bool isDJActive();

    // Decode thread, around each look at the DJ source: no waiting DJ is
    // granted the air in between.
    void disallowTransition();
    void allowTransition();

    // Calendar DJ events (main thread).
    bool enableDJ(const std::string& login, bool archive);
    void disableDJ(const std::string& login);

    // Admin API (main thread). The throwing ones throw std::runtime_error.
    void addDJ(const std::string& login, const std::string& password, int priority);
    void modifyDJ(const std::string& login, const std::string& password, int priority);
    // The same, keeping the account's password.
    void modifyDJPriority(const std::string& login, int priority);
    void deleteDJ(const std::string& login);
    // In login order; an expired ban reads as 0.
    std::vector<djInfo> listDJs();
    void banDJ(const std::string& login, int seconds);
    void banActiveDJ(int seconds);
    void unbanDJ(const std::string& login);

    // Main thread, at start-up: the accounts of the configuration.
    void setDJs(const std::map<std::string, djInfo>& accounts);
    // A copy of the accounts, for the configuration rewrite.
    std::map<std::string, djInfo> getDJList() override;

    // The selector's and the decode thread's live input: the active DJ's
    // login (and stream type), and the transition bracket.
    bool onAir(std::string& login) override;
    bool stream(std::string& login, std::string& type) override;
    void beginDecoding() override { disallowTransition(); }
    void endDecoding() noexcept override;
    // The last DJ who said it was done without being told to stop, until a
    // new DJ is granted the air.
    bool takeFinishedSession(std::string& login, std::string& type) override;
    bool finishedSessionWaiting() override;

    // The clock the bans are measured on; tests move it.
    void setClock(std::time_t (*now)()) noexcept { m_now = now; }

private:
    void banLocked(const std::string& login, int seconds);
    // password null: keep it.
    void modify(const std::string& login, const std::string* password, int priority);
    void dumpDJsLocked() const;

    WEX_namespace::mutex m_lock;  // guards the members below
    std::map<std::string, djInfo> m_accounts;
    bool m_djActive = false;
    djInfo m_activeDJ;
    bool m_stopRequested = false;
    std::string m_streamType;
    // A DJ that ended by itself, not yet taken by the decode thread.
    bool m_finished = false;
    std::string m_finishedLogin;
    std::string m_finishedType;
    std::string m_address;
    int m_port = 0;
    bool m_transitionAllowed = true;
    std::time_t (*m_now)() = &djManagerClock;
};

// Compares two secrets in time that depends only on their lengths.
bool secretsEqual(const std::string& a, const std::string& b) noexcept;

// The one DJ manager, created and deleted by the main body; null outside a run.
extern djManager* g_djManager;
