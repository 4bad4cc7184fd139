// Reference counting and the state-machine runtime the HTTP server is built on.

#include "support/web/refCount.h"
#include "support/web/timeSlicer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Atomic because the two-thread test may run the destructor on either thread. SetUp() clears it,
// so the counts in a test are its own.
std::atomic<int> g_deleted{0};

struct probe : refCountBaseMT {
    explicit probe(int id = 0) : m_id(id) {}
    ~probe() override { ++g_deleted; }
    int m_id;
    refPtr<probe> m_next; // what this object holds on to
};

class RefPtrTest : public ::testing::Test {
protected:
    void SetUp() override { g_deleted = 0; }
};

TEST_F(RefPtrTest, LastHolderDeletesOnce) {
    {
        refPtr<probe> a(new probe);
        {
            refPtr<probe> b(a);
            refPtr<probe> c;
            c = b;
            EXPECT_TRUE(c == a);
        }
        EXPECT_EQ(g_deleted, 0);
    }
    EXPECT_EQ(g_deleted, 1);
}

TEST_F(RefPtrTest, AssigningTheSameObjectKeepsItAlive) {
    probe* raw = new probe;
    refPtr<probe> a(raw);
    // The count lives in the object, so a second refPtr made from the raw pointer joins the first
    // one's count instead of starting its own.
    refPtr<probe> b(raw); // count 2
    a = b;
    a = a;
    // Leaves a as the sole holder. A reference lost in the assignments above would delete the
    // object here, and one gained would keep it alive past the last drop below.
    b = refPtr<probe>();
    EXPECT_EQ(g_deleted, 0);
    EXPECT_EQ(a.get(), raw);
    a = refPtr<probe>();
    EXPECT_EQ(g_deleted, 1);
}

TEST_F(RefPtrTest, AssigningAnotherObjectReleasesTheFirst) {
    refPtr<probe> a(new probe(1));
    refPtr<probe> b(new probe(2));
    a = b;
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(a->m_id, 2);
}

// The only reference to the next object lives inside the object being
// dropped: taking the new reference first keeps it alive (ASan sees the other order).
TEST_F(RefPtrTest, AssignmentTakesTheNewReferenceFirst) {
    refPtr<probe> head(new probe(1));
    head->m_next = refPtr<probe>(new probe(2));
    // The second probe goes from count 1 to 2, then the first drops to 0 and is deleted. Its
    // m_next releases the second probe, which is back at 1 and held by head.
    head = head->m_next;
    EXPECT_EQ(g_deleted, 1);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->m_id, 2);
}

TEST_F(RefPtrTest, NullIsCopiedAndDroppedWithoutCounting) {
    refPtr<probe> a(static_cast<probe*>(nullptr));
    refPtr<probe> b(a);
    refPtr<probe> c;
    c = b;
    EXPECT_FALSE(c);
    EXPECT_TRUE(a == c);
    EXPECT_EQ(g_deleted, 0);
}

TEST_F(RefPtrTest, TwoThreadsDroppingAtOnceDeleteOnce) {
    // The outcome depends on timing, so the race is run many times. One deletion is due per round,
    // which makes the total equal to the number of rounds.
    const int rounds = 200;
    for (int i = 0; i < rounds; ++i) {
        refPtr<probe> first(new probe);
        refPtr<probe> second(first);
        // Holds the thread back until both sides are ready, so the two drops from count 2 fall
        // close together.
        std::atomic<bool> go{false};
        std::thread t([&] {
            while (!go) std::this_thread::yield();
            second = refPtr<probe>();
        });
        go = true;
        first = refPtr<probe>();
        // The thread uses go and second by reference, so it has to end before they leave scope.
        t.join();
    }
    EXPECT_EQ(g_deleted, rounds);
}

// A machine that records every message its states get.
class recorder {
public:
    typedef fsmMessage message_t;
    std::vector<std::string> m_log;
    // What workState returns for a slice. Tests fill it in to choose the sockets, the wake time
    // and whether the machine is done.
    trigger m_workResult;

    trigger initialState(const message_t& m) { return note("initial", m, &recorder::workState); }
    trigger workState(const message_t& m) {
        trigger t = note("work", m, nullptr);
        if (m.kind == timeSliceMessage) {
            fsmSetState(this, &recorder::workState); // to itself: nothing
            return m_workResult;
        }
        return t;
    }

protected:
    recorder() = default;

private:
    trigger note(const char* state, const message_t& m, trigger (recorder::*next)(const message_t&)) {
        // Indexed by the message kind, so the order of the names has to match the values of the
        // kinds.
        static const char* const kinds[] = {"exit", "entry", "slice", "abort"};
        m_log.push_back(std::string(state) + ":" + kinds[m.kind]);
        trigger t;
        t.runAgain = true;
        // Logged first, so the slice stands before the exit and entry that the change causes. The
        // exit also comes through here, and the check on the kind keeps it from asking for another
        // change.
        if (next && m.kind == timeSliceMessage) fsmSetState(this, next);
        return t;
    }
};

typedef refCountedTimeSlicer<recorder, trigger> recorderMachine;

TEST(FsmTest, InitialStateGetsNoEntryAndTheFirstWorkingStateGetsItOnTheFirstSlice) {
    // Lives on the stack and is not handed to a refPtr, whose last release would delete it.
    recorderMachine m;
    EXPECT_TRUE(m.m_log.empty());
    trigger t = m.timeSlice();
    EXPECT_TRUE(t.runAgain);
    EXPECT_EQ(m.m_log, (std::vector<std::string>{"initial:slice", "initial:exit", "work:entry"}));
    m.m_log.clear();
    m.m_workResult.readSockets = {7};
    t = m.timeSlice();
    EXPECT_EQ(m.m_log, (std::vector<std::string>{"work:slice"})); // setState to itself sends nothing
    EXPECT_FALSE(t.runAgain);
    EXPECT_EQ(t.readSockets, (std::vector<socketOps::tSOCKET>{7}));
    m.m_log.clear();
    m.abort();
    EXPECT_EQ(m.m_log, (std::vector<std::string>{"work:abort"}));
}

TEST(FsmTest, StepEachRepeatsRunAgainMergesWaitsAndErasesFinished) {
    std::vector<refPtr<recorderMachine>> list;
    static const struct {
        std::vector<socketOps::tSOCKET> reads;
        std::vector<socketOps::tSOCKET> writes;
        bool done;
        std::int64_t wakeAt;
    } cases[] = {
        {{5}, {}, false, 0}, {{}, {}, true, 0}, {{5, 6}, {9}, false, 300}, {{}, {}, true, 0}, {{}, {}, false, 200},
    };
    for (const auto& c : cases) {
        refPtr<recorderMachine> m(new recorderMachine);
        m->m_workResult.readSockets = c.reads;
        m->m_workResult.writeSockets = c.writes;
        m->m_workResult.done = c.done;
        m->m_workResult.wakeAt = c.wakeAt;
        list.push_back(m);
    }
    // stepEach erases finished machines and shifts the rest, so the survivors are remembered by
    // address. Cases 0, 2 and 4 are the ones not done.
    const recorderMachine* kept[] = {list[0].get(), list[2].get(), list[4].get()};
    trigger waits;
    // Filled beforehand to show that stepEach adds to the waits it is given instead of replacing
    // them.
    waits.readSockets = {1};
    stepEach(list, waits);
    // the initial state ran again at once into the working state
    EXPECT_EQ(list[0]->m_log, (std::vector<std::string>{"initial:slice", "initial:exit", "work:entry", "work:slice"}));
    ASSERT_EQ(list.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(list[i].get(), kept[i]);
    EXPECT_EQ(waits.readSockets, (std::vector<socketOps::tSOCKET>{1, 5, 5, 6})); // duplicates kept
    EXPECT_EQ(waits.writeSockets, (std::vector<socketOps::tSOCKET>{9}));
    // The machines ask for 0, 300 and 200. A result of 200 shows that 0 counts as no wake time and
    // not as the earliest one.
    EXPECT_EQ(waits.wakeAt, 200); // the earliest
}

} // namespace
