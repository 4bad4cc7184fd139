// The DJ manager: who may take the air, bans and their expiry, the handover
// between DJs, and the reports of DJs that are not on the air.

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

#include "../common/configFile.h"
#include "../common/logCapture.h"
#include "programming/djManager.h"
#include "support/audioFifos.h"
#include "support/circularBuffer.h"

namespace {

// The manager is given a plain function as its clock, which cannot hold state, so the time lives
// in a variable of the file. Tests that move it affect later ones unless SetUp sets it back.
std::time_t s_now = 1000000;
std::time_t testClock() { return s_now; }

// The usual path through the manager is a request for permission to run (0 granted, 1 wait and ask
// again, 2 denied), then repeated requests to continue (0 go on, 1 stop), and djDone at the end.
// The fixture prepares four accounts and a clock that stands still.
class djManagerTest : public ::testing::Test {
protected:
    // Gives alice and bob priority 5, carol 6 and dave 1. dave is the only one not enabled, for
    // the denial of a known account. The flag of enableDJ is the archive setting, true for alice
    // alone. One test calls this again between its cases to start afresh.
    void SetUp() override {
        testConfig::loadOptions("djdebug=1");
        s_now = 1000000;
        m_manager.setClock(&testClock);
        std::map<std::string, djInfo> accounts;
        for (const auto& a : {djInfo(5, "alice", "pa:ss"), djInfo(5, "bob", "bobpw"), djInfo(6, "carol", "cpw-7"),
                              djInfo(1, "dave", "dpw-9")})
            accounts[a.login] = a;
        m_manager.setDJs(accounts);
        m_manager.enableDJ("alice", true);
        m_manager.enableDJ("bob", false);
        m_manager.enableDJ("carol", false);
    }
    // Asks for the air from a fixed address and drops the archive answer, for tests that look only
    // at the result.
    int run(const std::string& login, const std::string& password) {
        bool archive = false;
        return m_manager.requestRunPermission(login, password, "127.0.0.1", 4000, archive);
    }
    // An empty string means that no DJ is on the air.
    std::string activeLogin() {
        djInfo dj;
        std::string type, address;
        int port = 0;
        return m_manager.getActiveDJ(dj, type, address, port) ? dj.login : std::string();
    }

    djManager m_manager;
};

// One row per check of the run permission, in the order they are made.
struct runCase {
    const char* what;
    const char* onAir;  // login granted first, or empty
    bool transitions;
    const char* login;
    const char* password;
    // 0 is granted, 1 means that the DJ may run but has to wait, 2 is denied.
    int answer;
    const char* logLine;  // a line the answer writes (as logCapture shows it)
    // Stays empty where the login is unknown or the password wrong: a caller that has not proved
    // who it is gets no explanation.
    const char* reason = "";  // denialReason for a denial
};

// With alice on the air at priority 5, bob's 5 is not greater and he is denied, while carol's 6 is
// and she has to wait for alice to stop. alice herself gets 1 and not 2, as the same login counts
// as a reconnect and not as a rival of equal priority.
static const runCase kRunCases[] = {
    {"no account", "", true, "nobody", "x", 2, "D [DJMGR] DJ `nobody' not found. Run permission denied."},
    {"not enabled", "", true, "dave", "dpw-9", 2, "D [DJMGR] DJ `dave' not enabled. Run permission denied.",
     "no dj calendar event for this DJ is running now"},
    {"bad password", "", true, "bob", "BOBPW", 2, "D [DJMGR] DJ `bob' bad password.  Run permission denied."},
    {"password prefix", "", true, "bob", "bobp", 2, "D [DJMGR] DJ `bob' bad password.  Run permission denied."},
    {"granted", "", true, "alice", "pa:ss", 0,
     "I [DJMGR] No DJ currently active. Run permission granted for `alice'"},
    {"transitions held", "", false, "alice", "pa:ss", 1,
     "D [DJMGR] No DJ currently active, but transitioning not yet allowed for `alice'"},
    {"same priority", "alice", true, "bob", "bobpw", 2,
     "D [DJMGR] DJ `bob' does not have greater priority than `alice'. Run permission denied.",
     "DJ `alice' of equal or higher priority is on the air"},
    {"higher priority", "alice", true, "carol", "cpw-7", 1,
     "D [DJMGR] DJ `carol' has permission to run, but we must stop DJ `alice' first."},
    {"same login again", "alice", true, "alice", "pa:ss", 1,
     "D [DJMGR] DJ `alice' has permission to run, but we must stop DJ `alice' first."},
};

TEST_F(djManagerTest, runPermissionTableRowByRow) {
    for (const runCase& c : kRunCases) {
        SCOPED_TRACE(c.what);
        // Each row needs a manager with nobody on the air and transitions allowed, which the
        // shared one would not be after the first grant.
        djManager manager;
        manager.setClock(&testClock);
        // The copied accounts carry their enabled state along, so alice, bob and carol need no
        // further enableDJ call.
        std::map<std::string, djInfo> accounts = m_manager.getDJList();
        manager.setDJs(accounts);
        if (*c.onAir) {
            bool archive = false;
            ASSERT_EQ(0, manager.requestRunPermission(c.onAir, accounts[c.onAir].password, "a", 1, archive));
        }
        // This comes after the grant for onAir, which would itself be held back otherwise.
        if (!c.transitions) manager.disallowTransition();
        testLog::capture log;
        bool archive = false;
        EXPECT_EQ(c.answer, manager.requestRunPermission(c.login, c.password, "127.0.0.1", 4000, archive));
        EXPECT_TRUE(log.contains(c.logLine)) << ::testing::PrintToString(log.lines());
        // Whatever the answer, the password the DJ sent must not appear in the log, right or
        // wrong.
        for (const std::string& l : log.lines()) EXPECT_EQ(std::string::npos, l.find(c.password)) << l;
        if (c.answer == 2) {
            EXPECT_EQ(c.reason, manager.denialReason(c.login, c.password));
        }
    }
}

TEST_F(djManagerTest, grantReportsArchiveAndAddress) {
    bool archive = false;
    EXPECT_EQ(0, m_manager.requestRunPermission("alice", "pa:ss", "10.1.2.3", 4321, archive));
    EXPECT_TRUE(archive);
    // The stream type is not known at the grant. It arrives with the first request to continue,
    // and getActiveDJ and stream report it from then on.
    EXPECT_EQ(0, m_manager.requestContinuePermission("alice", "", "mpeg"));
    djInfo dj;
    std::string type, address;
    int port = 0;
    EXPECT_TRUE(m_manager.getActiveDJ(dj, type, address, port));
    EXPECT_EQ("alice", dj.login);
    EXPECT_EQ("mpeg", type);
    EXPECT_EQ("10.1.2.3", address);
    EXPECT_EQ(4321, port);
    std::string login;
    EXPECT_TRUE(m_manager.stream(login, type));
    EXPECT_EQ("alice", login);
}

TEST_F(djManagerTest, banExpires) {
    m_manager.banDJ("bob", 60);
    EXPECT_EQ(2, run("bob", "bobpw"));
    EXPECT_EQ("the DJ is banned", m_manager.denialReason("bob", "bobpw"));
    // A wrong password gets an empty reason, so the ban is told only to someone who knows the
    // password.
    EXPECT_EQ("", m_manager.denialReason("bob", "bobpW"));
    // The ban runs from 1000000 to 1000060 and has to be exceeded: at 1000060 bob is still denied,
    // at 1000061 he may run.
    s_now += 60;
    EXPECT_EQ(2, run("bob", "bobpw"));  // not yet later than the end
    s_now += 1;
    bool shownExpired = false;
    // The list for display shows an ended ban as 0 but changes nothing. The stored end time is
    // cleared only by the next request to run that gets past it.
    for (const djInfo& d : m_manager.listDJs())
        if (d.login == "bob") shownExpired = d.bannedUntil == 0;
    EXPECT_TRUE(shownExpired);
    EXPECT_NE(0, m_manager.getDJList()["bob"].bannedUntil);  // the account itself is untouched
    EXPECT_EQ(0, run("bob", "bobpw"));
    EXPECT_EQ(0, m_manager.getDJList()["bob"].bannedUntil);
}

TEST_F(djManagerTest, banningTheDJOnAirStopsIt) {
    ASSERT_EQ(0, run("bob", "bobpw"));
    // The DJ is not cut off here: it learns of the ban from the answer to its next request to
    // continue, and remains registered until djDone.
    m_manager.banActiveDJ(30);
    EXPECT_EQ(1, m_manager.requestContinuePermission("bob", "", "mpeg"));
    m_manager.djDone("bob");
    EXPECT_EQ(2, run("bob", "bobpw"));
    testLog::capture log;
    m_manager.banActiveDJ(30);
    EXPECT_TRUE(log.contains("W [DJMGR] No active DJ available to ban."));
}

TEST_F(djManagerTest, higherPriorityTakesOverAfterDoneAndTransition) {
    ASSERT_EQ(0, run("alice", "pa:ss"));
    EXPECT_EQ(0, m_manager.requestContinuePermission("alice", "", "mpeg"));
    // carol's request does two things: she is told to wait, and alice is marked to stop.
    EXPECT_EQ(1, run("carol", "cpw-7"));
    EXPECT_EQ(1, m_manager.requestContinuePermission("alice", "", "mpeg"));
    EXPECT_EQ(1, m_manager.requestContinuePermission("alice", "", "mpeg"));  // stays told to stop
    // Stands for the decode thread still working on alice's audio. The air is free only when both
    // djDone and endDecoding have come, so between the two carol goes on waiting.
    m_manager.beginDecoding();
    m_manager.djDone("alice");
    EXPECT_EQ(1, run("carol", "cpw-7"));  // the decode thread still handles alice
    m_manager.endDecoding();
    EXPECT_EQ(0, run("carol", "cpw-7"));
    EXPECT_EQ("carol", activeLogin());
    // The order to stop belonged to alice's session and must not reach the DJ that follows.
    EXPECT_EQ(0, m_manager.requestContinuePermission("carol", "", "aacp"));
}

TEST_F(djManagerTest, reconnectWithTheSameLogin) {
    ASSERT_EQ(0, run("alice", "pa:ss"));
    EXPECT_EQ(1, run("alice", "pa:ss"));                                     // second connection waits
    EXPECT_EQ(1, m_manager.requestContinuePermission("alice", "", "mpeg"));  // the first is told to stop
    m_manager.djDone("alice");
    // The grant starts a new session for the same login, so the order to stop given to the first
    // connection no longer applies.
    EXPECT_EQ(0, run("alice", "pa:ss"));
    EXPECT_EQ(0, m_manager.requestContinuePermission("alice", "", "mpeg"));
}

TEST_F(djManagerTest, reportsFromADJWhoIsNotOnAir) {
    testLog::capture log;
    // Without a registered DJ the answer is to stop, so a connection that the manager does not
    // know ends itself.
    EXPECT_EQ(1, m_manager.requestContinuePermission("alice", "", "mpeg"));
    m_manager.djDone("alice");
    EXPECT_TRUE(log.contains(
        "E [DJMGR] DJ `alice' requested continue permission, but no DJ is registered as active."));
    EXPECT_TRUE(log.contains("E [DJMGR] DJ `alice' said it was done, but no DJ is registered as active."));
    ASSERT_EQ(0, run("alice", "pa:ss"));
    // bob's reports are answered and logged but leave alice's session as it was: she is still
    // active and may continue.
    EXPECT_EQ(1, m_manager.requestContinuePermission("bob", "", "mpeg"));
    m_manager.djDone("bob");
    EXPECT_TRUE(log.contains("E [DJMGR] DJ `bob' requested continue permission, but DJ `alice' is the one "
                             "registered as active."));
    EXPECT_TRUE(log.contains("E [DJMGR] DJ `bob' said it was done, but DJ alice is the one registered as active."));
    EXPECT_EQ("alice", activeLogin());  // nothing changed
    EXPECT_EQ(0, m_manager.requestContinuePermission("alice", "", "mpeg"));
}

TEST_F(djManagerTest, disableAndDeleteStopTheDJOnAir) {
    ASSERT_EQ(0, run("alice", "pa:ss"));
    m_manager.disableDJ("alice");
    EXPECT_EQ(1, m_manager.requestContinuePermission("alice", "", "mpeg"));
    m_manager.djDone("alice");
    // Denied now because alice is no longer enabled; her account and password are still there.
    EXPECT_EQ(2, run("alice", "pa:ss"));
    ASSERT_EQ(0, run("bob", "bobpw"));
    m_manager.deleteDJ("bob");
    EXPECT_EQ(1, m_manager.requestContinuePermission("bob", "", "mpeg"));
}

// Only a DJ that ends by itself leaves its session to play out; a DJ told to stop does not.
// The session is taken once, with its type, and a new grant takes its place and empties the
// DJ ring for the new session.
TEST_F(djManagerTest, onlyADJThatEndsByItselfLeavesItsSessionToPlayOut) {
    static const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; each gets the
        // manager as its argument.
        void (*stop)(djManager&);
        bool finished;
    } cases[] = {
        {"the DJ ends the stream", [](djManager&) {}, true},
        {"a ban", [](djManager& m) { m.banDJ("alice", 60); }, false},
        {"a kick", [](djManager& m) { m.banActiveDJ(60); }, false},
        {"the end of its event", [](djManager& m) { m.disableDJ("alice"); }, false},
        {"its account deleted", [](djManager& m) { m.deleteDJ("alice"); }, false},
        {"another DJ taking over",
         [](djManager& m) {
             // carol is only told to wait, but her request marks alice to stop, which is the cause
             // under test.
             bool archive = false;
             EXPECT_EQ(1, m.requestRunPermission("carol", "cpw-7", "127.0.0.1", 4001, archive));
         },
         false},
    };
    circularBuffer ring(audioFifoBytes);
    struct ringInstalled {
        explicit ringInstalled(circularBuffer& r) { g_djAudioFifo = &r; }
        // Clears the global pointer also when an ASSERT leaves the test early. The guard is
        // declared after the ring and so is destroyed before it, and the pointer never outlives
        // the buffer.
        ~ringInstalled() { g_djAudioFifo = nullptr; }
    } installed(ring);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // the accounts afresh, without the last case's ban or deletion
        ASSERT_EQ(0, run("alice", "pa:ss"));
        // Gives the session its type, which takeFinishedSession has to hand over below.
        EXPECT_EQ(0, m_manager.requestContinuePermission("alice", "", "mpeg"));
        c.stop(m_manager);
        m_manager.djDone("alice");
        std::string login, type;
        EXPECT_EQ(c.finished, m_manager.takeFinishedSession(login, type));
        if (c.finished) {
            EXPECT_EQ("alice", login);
            EXPECT_EQ("mpeg", type);
        }
        EXPECT_FALSE(m_manager.takeFinishedSession(login, type));  // taken once
    }
    // A new session takes the place of one not yet taken, and starts with an empty ring.
    SetUp();
    ASSERT_EQ(0, run("bob", "bobpw"));
    m_manager.djDone("bob");
    // These bytes stand for audio of bob's session that was not played. alice's grant has to drop
    // them, or they would be heard at the start of hers.
    ASSERT_EQ(5u, ring.write(reinterpret_cast<const std::uint8_t*>("stale"), 5));
    ASSERT_EQ(0, run("alice", "pa:ss"));
    EXPECT_EQ(0u, ring.fill());
    std::string login, type;
    EXPECT_FALSE(m_manager.takeFinishedSession(login, type));
}

TEST_F(djManagerTest, accountOperationsAndTheirErrors) {
    // An unknown login is reported by the return value here, while the operations in the table
    // below throw.
    EXPECT_FALSE(m_manager.enableDJ("nobody", false));
    m_manager.addDJ("erin", "secret", 3);
    EXPECT_EQ(2, run("erin", "secret"));  // new accounts start disabled
    EXPECT_TRUE(m_manager.enableDJ("erin", false));
    EXPECT_EQ(0, run("erin", "secret"));
    // A call together with the exact text it must throw. The texts differ from one operation to
    // the next, so each is written out.
    struct thrower {
        std::function<void()> call;
        const char* text;
    };
    const thrower cases[] = {
        {[&] { m_manager.addDJ("erin", "x", 1); }, "DJ `erin' already exists"},
        {[&] { m_manager.modifyDJ("nobody", "x", 1); }, "DJ `nobody' could not be found"},
        {[&] { m_manager.deleteDJ("nobody"); }, "deleteDJ `nobody' does not exist."},
        {[&] { m_manager.unbanDJ("nobody"); }, "DJ nobody was not found"},
        {[&] { m_manager.modifyDJPriority("nobody", 1); }, "DJ `nobody' could not be found"},
    };
    for (const thrower& t : cases) {
        try {
            t.call();
            ADD_FAILURE() << "no throw for " << t.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(t.text, e.what());
        }
    }
    testLog::capture log;
    m_manager.modifyDJ("bob", "newpw", 9);
    EXPECT_TRUE(log.contains("I [DJMGR] Modifying DJ `bob':(9)"));
    // A changed password must not reach the log, which names only the login and the priority.
    for (const std::string& l : log.lines()) EXPECT_EQ(std::string::npos, l.find("newpw"));
    EXPECT_EQ(9, m_manager.getDJList()["bob"].priority);
    m_manager.modifyDJPriority("bob", 4);
    EXPECT_TRUE(log.contains("I [DJMGR] Modifying DJ `bob':(4)"));
    EXPECT_EQ(4, m_manager.getDJList()["bob"].priority);
    // A change of the priority alone leaves the password from the earlier change in place.
    EXPECT_EQ("newpw", m_manager.getDJList()["bob"].password);
}

TEST_F(djManagerTest, aBanBeyondTheRangeOfTheAccountsTimeLastsToItsEnd) {
    // 1000000 + 2147483647 is 2148483647, more than an int can hold. The end is held at INT_MAX; a
    // sum that wrapped to a negative time would count as long past and lift the ban at once.
    m_manager.banDJ("alice", INT_MAX);
    EXPECT_EQ(INT_MAX, m_manager.getDJList()["alice"].bannedUntil);
    EXPECT_EQ(2, run("alice", "pa:ss"));
    m_manager.banDJ("bob", 60);
    EXPECT_EQ(s_now + 60, m_manager.getDJList()["bob"].bannedUntil);
}

TEST(secretsEqual, comparesEveryByte) {
    EXPECT_TRUE(secretsEqual("", ""));
    EXPECT_TRUE(secretsEqual("abc", "abc"));
    EXPECT_FALSE(secretsEqual("abc", "abd"));
    // Both orders of a prefix are tried, since a comparison that ran over the length of one
    // argument only would accept one of them.
    EXPECT_FALSE(secretsEqual("abc", "ab"));
    EXPECT_FALSE(secretsEqual("ab", "abc"));
    // The first string is two bytes long, "a" and a zero byte. A comparison that stops at the zero
    // byte would call them equal.
    EXPECT_FALSE(secretsEqual(std::string("a\0", 2), "a"));
}

} // namespace
