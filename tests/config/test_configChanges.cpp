// Run-time changes by name with their main-thread messages, the message
// queue, and readers on other threads while the main thread changes values.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <unistd.h>
#include <set>
#include <thread>

#include "config/config.h"
#include "config/msgQueue.h"

namespace {

// Points the global message queue at the fixture's own one, so that whatever an option change
// posts can be read back with posted(). Both globals are put back afterwards, because they outlive
// the fixture and would carry over into the next test.
class configChanges : public ::testing::Test {
protected:
    void SetUp() override {
        g_msgQueue = &m_queue;
        g_restartNeeded = false;
    }
    void TearDown() override {
        g_msgQueue = nullptr;
        g_restartNeeded = false;
    }
    // Empties the queue and returns the codes in posting order, for example "8,3". A message with
    // code 0 marks the empty queue and ends the loop. Since the messages are consumed, a second
    // call without new changes gives "".
    std::string posted() {
        std::string out;
        for (mainThreadMessage m = m_queue.pop(); m.code() != 0; m = m_queue.pop())
            out += (out.empty() ? "" : ",") + std::to_string(m.code());
        return out;
    }

    msgQueue m_queue;
    config m_config;
};

// What is posted once per batch is the callback, not the code. djport and djport2 share one
// callback, so changing both gives a single 4. adminport and flashpolicyfile have different
// callbacks that both post a 3, so together they give "3,8,3". streamtitle waits for a restart and
// adds nothing.
TEST_F(configChanges, batchesPostEachDistinctCallbackOnce) {
    static const struct {
        std::vector<std::pair<std::string, std::string>> batch;
        const char* codes;
    } cases[] = {
        {{{"shuffle", "0"}}, ""},
        {{{"djport", "8000"}}, "4"},
        {{{"djport", "8000"}, {"djport2", "8002"}}, "4"},
        {{{"flashpolicyfile", "p.xml"}}, "8,3"},
        {{{"capturechannels", "1"}, {"capturedevice", "/dev/dsp"}}, "2"},
        {{{"adminport", "81"}, {"flashpolicyfile", "p.xml"}}, "3,8,3"},
        {{{"vuimagedirectory", "v/"}, {"vuimagesuffix", "gif"}, {"vuimagemimetype", "image/gif"}}, "5"},
        {{{"djreplaygain", "1.5"}, {"capturereplaygain", "2"}, {"serverbackupfile", "b"}, {"serverintrofile", "i"}},
         "6,7,9,10"},
        {{{"djport2", "0"}}, ""}, // unchanged text: nothing happens
        {{{"streamtitle", "New"}, {"djport", "1"}}, "4"},
    };
    for (const auto& k : cases) {
        // A new object brings the defaults back, which the unchanged case needs: djport2 has to be
        // 0 before "0" is set. The queue is shared, but posted() leaves it empty for the next
        // case.
        config c;
        c.setOptions(k.batch);
        EXPECT_EQ(posted(), k.codes) << k.batch.front().first;
    }
}

// Options come in two kinds. shuffle takes effect in the running program at once; streamtitle
// keeps its old value in the accessor, is stored as pending and raises g_restartNeeded.
TEST_F(configChanges, appliedAtOnceOrPendingUntilRestart) {
    m_config.setOptions({{"shuffle", "0"}});
    EXPECT_EQ(m_config.shuffle(), 0);
    EXPECT_FALSE(g_restartNeeded);

    m_config.setOptions({{"streamtitle", "Later"}});
    EXPECT_EQ(m_config.streamtitle(), "N/A");
    EXPECT_TRUE(g_restartNeeded);
    EXPECT_EQ(m_config.pendingValues().at("streamtitle"), "Later");
    // getOptions prefers the pending text to the current one, so it shows "Later" while
    // streamtitle() still returns "N/A". The answers come in the order of the names asked for.
    EXPECT_EQ(m_config.getOptions({"streamtitle", "shuffle"}),
              (std::vector<std::pair<std::string, std::string>>{{"streamtitle", "Later"}, {"shuffle", "0"}}));

    // Setting it back to the current value leaves the pending one in place.
    g_restartNeeded = false;
    m_config.setOptions({{"streamtitle", "N/A"}});
    EXPECT_EQ(m_config.pendingValues().at("streamtitle"), "Later");
    EXPECT_FALSE(g_restartNeeded);

    // The function passed in formats one name and value at a time, and the results are joined in
    // the order asked for, with nothing between them.
    EXPECT_EQ(m_config.getOptionsXML({"shuffle", "genre"},
                                     [](const std::string& n, const std::string& v) {
                                         return "<" + n + ">" + v + "</" + n + ">";
                                     }),
              "<shuffle>0</shuffle><genre>N/A</genre>");
}

TEST_F(configChanges, badNamesAndValuesAreRefused) {
    // Byte positions in the messages count from 0, so the line feed in "a\nb" is at byte 1.
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits, which is inside 0 to 100; the range
    // must be checked on the wider number. 99999999999999999999 does not fit 64 bits either and is
    // reported as not a whole number. The text with a zero byte needs its explicit length, or it
    // would end at that byte.
    static const struct {
        std::vector<std::pair<std::string, std::string>> batch;
        const char* error;
    } cases[] = {
        {{{"nosuch", "1"}}, "Unknown option nosuch"},
        {{{"Shuffle", "1"}}, "Unknown option Shuffle"},
        {{{"bitrate", "1"}}, "The option bitrate is not a standard option"},
        {{{"capture", "1"}}, "The option capture is not a standard option"},
        {{{"portbase", "1"}}, "Unknown option portbase"},
        {{{"genre", "a\nadminpassword=x"}},
         "setOptions The value of genre holds a control character (0x0A) at byte 1"},
        {{{"genre", "a\rb"}}, "setOptions The value of genre holds a control character (0x0D) at byte 1"},
        {{{"genre", std::string("a\0b", 3)}}, "setOptions The value of genre holds a control character (0x00) at byte 1"},
        {{{"streamtitle", "x\ny"}}, "setOptions The value of streamtitle holds a control character (0x0A) at byte 1"},
        {{{"streamtitle", "Caf\xE9"}}, "setOptions The value of streamtitle is not valid UTF-8 at byte 3"},
        {{{"adminpassword", std::string(70000, 'p')}},
         "setOptions The value of adminpassword is longer than 4096 bytes (70000)"},
        {{{"genre", std::string(70000, 'g')}}, "setOptions The value of genre is longer than 65280 bytes (70000)"},
        {{{"djport", "abc"}}, "setOptions The value of djport is not a whole number"},
        {{{"djport", "80x"}}, "setOptions The value of djport is not a whole number"},
        {{{"djport", " 80"}}, "setOptions The value of djport is not a whole number"},
        {{{"djport", ""}}, "setOptions The value of djport is not a whole number"},
        {{{"adminport", "0"}}, "setOptions The value of adminport is out of range (1 to 65535)"},
        {{{"djport", "65536"}}, "setOptions The value of djport is out of range (1 to 65535)"},
        {{{"djport2", "-1"}}, "setOptions The value of djport2 is out of range (0 to 65535)"},
        {{{"flashpolicyserverport", "99999999999999999999"}},
         "setOptions The value of flashpolicyserverport is not a whole number"},
        {{{"xfade", "31"}}, "setOptions The value of xfade is out of range (0 to 30)"},
        {{{"nextlookahead", "4294967296"}}, "setOptions The value of nextlookahead is out of range (0 to 100)"},
        {{{"replaygainrunahead", "4294967296"}},
         "setOptions The value of replaygainrunahead is out of range (0 to 100)"},
        {{{"djport", "4294967296"}}, "setOptions The value of djport is out of range (1 to 65535)"},
        {{{"shuffledebug", "true"}},
         "setOptions The value of shuffledebug is not a number (a flag is 0 for off, any other number for on)"},
        {{{"shuffle", "2"}}, "setOptions The value of shuffle is out of range (0 to 1)"},
        {{{"public", "-1"}}, "setOptions The value of public is out of range (0 to 1)"},
        {{{"xfadethreshold", "1.2345678"}},
         "setOptions The value of xfadethreshold has more digits than a setting keeps (1.23457)"},
        {{{"xfadethreshold", "loud"}}, "setOptions The value of xfadethreshold is not a number"},
        {{{"xfadethreshold", "nan"}}, "setOptions The value of xfadethreshold is not a number"},
        // Nothing of a batch is stored when one of its values is refused.
        {{{"genre", "rock"}, {"djport", "abc"}}, "setOptions The value of djport is not a whole number"},
    };
    for (const auto& k : cases) {
        config c;
        try {
            c.setOptions(k.batch);
            ADD_FAILURE() << "accepted: " << k.error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), k.error);
        }
        // The accessor alone would not reveal a stored genre, since that option waits for a
        // restart; the check for empty pending values covers it. In the last case genre is valid
        // and comes before the bad djport, and must still leave no trace.
        EXPECT_EQ(c.genre(), "N/A");
        EXPECT_EQ(c.djport(), 0);
        EXPECT_EQ(c.adminport(), 0);
        EXPECT_TRUE(c.pendingValues().empty());
    }
    // Reading applies the same name rules as writing: bitrate exists but is not a standard option,
    // and nosuch does not exist.
    EXPECT_THROW(m_config.getOptions({"bitrate"}), std::runtime_error);
    EXPECT_THROW(m_config.getOptions({"nosuch"}), std::runtime_error);

}

// Uses the edges of the ranges: 65535 for a port, 30 for xfade, 0 for nextlookahead and exactly
// 4096 bytes for adminpassword. djport2 accepts 0, which adminport refuses.
TEST_F(configChanges, valuesInsideTheirRangesAreStored) {
    config c;
    c.setOptions({{"djport", "8001"}, {"djport2", "0"}, {"adminport", "65535"}, {"xfade", "30"},
                  {"xfadethreshold", "-3.5"}, {"shuffledebug", "1"}, {"nextlookahead", "0"},
                  {"genre", "Caf\xC3\xA9 & <Jazz>"}, {"adminpassword", std::string(4096, 'p')}});
    EXPECT_EQ(c.djport(), 8001);
    EXPECT_EQ(c.djport2(), 0);
    EXPECT_EQ(c.adminport(), 65535);
    EXPECT_DOUBLE_EQ(c.xfadethreshold(), -3.5);
    EXPECT_TRUE(c.shuffledebug());
    EXPECT_EQ(c.nextlookahead(), 0);
    // The pending text keeps its bytes as given, with the two-byte UTF-8 letter whole and the
    // markup characters not escaped.
    EXPECT_EQ(c.pendingValues().at("genre"), "Caf\xC3\xA9 & <Jazz>");
    EXPECT_EQ(c.adminpassword(), std::string(4096, 'p'));
    EXPECT_EQ(c.pendingValues().at("xfade"), "30");
}

// A flag reads the same from the file and through setoptions: a number,
// non-zero on. A word reads as 0 in the file with a warning naming the line,
// and is refused by setoptions, which can say so to the one who sent it.
TEST_F(configChanges, flagTextsReadAsNumbersThroughTheFileAndSetOptions) {
    static const struct {
        const char* text;
        // Any non-zero number is normalized to "1", so 2 and -1 read alike. "1x" starts with a
        // number and reads as "1" from the file, yet still counts as a word because of the rest.
        const char* read;  // what getoptions shows, from the file and after setoptions
        bool word;         // the file warns, setoptions refuses
    } cases[] = {
        {"0", "0", false},  {"1", "1", false},   {"2", "1", false},    {"-1", "1", false},
        {"no", "0", true},  {"false", "0", true}, {"off", "0", true},  {"yes", "0", true},
        {"true", "0", true}, {"1x", "1", true},   {"99999999999", "1", false},
    };
    char dir[] = "/tmp/vt_flags.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/flags.conf";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        // log waits for a restart, calendarrewrite is applied at once.
        {
            std::ofstream(path) << "logfile=/tmp/x.log\nlog=" << k.text << "\ncalendarrewrite=" << k.text << "\n";
            config c;
            ASSERT_TRUE(c.load(path));
            const auto read = c.getOptions({"log", "calendarrewrite"});
            EXPECT_EQ(read[0].second, k.read);
            EXPECT_EQ(read[1].second, k.read);
            std::vector<std::string> warnings = c.deferredMessages();
            if (k.word) {
                // Both flags carry the same text, so a word gives two warnings, one for each. The
                // assertion ends the test on any other count, before the elements are accessed.
                ASSERT_EQ(warnings.size(), 2u);
                EXPECT_EQ(warnings[0], "[CONFIG] Flag value on line 2 -> log=" + std::string(k.text) +
                                           " is not a number and reads as " + k.read +
                                           (k.read[0] == '0' ? " (off)" : " (on)") + "; write 0 for off or 1 for on");
            } else {
                EXPECT_TRUE(warnings.empty()) << warnings.front();
            }
        }
        {
            config c;
            // From the other state, so that every text is a change.
            c.setOptions({{"calendarrewrite", k.read[0] == '0' ? "1" : "0"}});
            const std::vector<std::pair<std::string, std::string>> batch = {{"calendarrewrite", k.text},
                                                                            {"log", k.text}};
            if (k.word) {
                EXPECT_THROW(c.setOptions(batch), std::runtime_error);
                // log would have become pending had the batch been accepted, so an empty map shows
                // that the refusal covered it too.
                EXPECT_TRUE(c.pendingValues().empty());
                continue;
            }
            c.setOptions(batch);
            const auto read = c.getOptions({"log", "calendarrewrite"});
            EXPECT_EQ(read[0].second, k.read);
            EXPECT_EQ(read[1].second, k.read);
            // calendarrewrite applies at once, so its accessor must agree with the text; log would
            // still show its old value here.
            EXPECT_EQ(c.calendarrewrite(), k.read[0] == '1');
        }
    }
    // An int kept as a switch: its number is kept, a word reads as 0.
    std::ofstream(path) << "shuffle=2\nhlxnewmetadata_1=off\n";
    config c;
    ASSERT_TRUE(c.load(path));
    // The file is more lenient than setOptions, which refuses 2 for shuffle as outside 0 to 1.
    EXPECT_EQ(c.shuffle(), 2);
    EXPECT_EQ(c.hlxnewmetadata(1), 0);
    // The file has to go first, because rmdir removes only an empty folder.
    std::remove(path.c_str());
    rmdir(dir);
}

// Numbers are stored in plain form rather than as typed: leading zeros, a plus sign and trailing
// decimal zeros disappear, so "007" becomes "7" and "1.50" becomes "1.5".
TEST_F(configChanges, numbersAreKeptAsTheyReadBack) {
    config c;
    c.setOptions({{"nextlookahead", "007"}, {"replaygainrunahead", "+3"}, {"djreplaygain", "1.50"},
                  {"public", "01"}});
    const auto read = c.getOptions({"nextlookahead", "replaygainrunahead", "djreplaygain", "public"});
    EXPECT_EQ(read[0].second, "7");
    EXPECT_EQ(read[1].second, "3"); // pending until the restart, as the file will hold it
    EXPECT_EQ(read[2].second, "1.5");
    EXPECT_EQ(read[3].second, "1");
    EXPECT_EQ(c.pendingValues().at("replaygainrunahead"), "3");
}

TEST_F(configChanges, aRefusedBatchChangesNothing) {
    // A change stored without its notification would leave, say, the admin
    // server on its old port: wherever the bad pair stands, nothing is stored.
    static const std::vector<std::pair<std::string, std::string>> batches[] = {
        {{"adminport", "81"}, {"nosuch", "1"}},
        {{"adminport", "81"}, {"djport", "8000"}, {"bitrate", "1"}},
        {{"streamtitle", "Later"}, {"nosuch", "1"}},
        {{"adminport", "81"}, {"genre", "a\nb"}},
        {{"nosuch", "1"}, {"adminport", "81"}},
        {{"flashpolicyfile", "p.xml"}, {"streamtitle", "Later"}, {"shuffle", "0"}, {"genre", std::string("x\0", 2)}},
    };
    for (const auto& batch : batches) {
        config c;
        EXPECT_THROW(c.setOptions(batch), std::runtime_error) << batch.front().first;
        EXPECT_EQ(c.adminport(), 0);
        EXPECT_EQ(c.djport(), 0);
        EXPECT_EQ(c.shuffle(), 1);
        EXPECT_EQ(c.flashpolicyfile(), "crossdomain.xml");
        EXPECT_EQ(c.genre(), "N/A");
        EXPECT_TRUE(c.pendingValues().empty());
        EXPECT_FALSE(g_restartNeeded);
        // adminport and flashpolicyfile would have posted messages, so an empty queue shows that
        // no callback ran for a refused batch.
        EXPECT_EQ(posted(), "");
    }
}

// The map hands its pairs over sorted by name, so adminport is changed before djport and the codes
// arrive as "3,4", although the list is written the other way round.
TEST_F(configChanges, iteratorRangeBatchFromAMap) {
    const std::map<std::string, std::string> form = {{"djport", "5"}, {"adminport", "6"}};
    m_config.setOptions(form.begin(), form.end());
    EXPECT_EQ(m_config.djport(), 5);
    EXPECT_EQ(m_config.adminport(), 6);
    EXPECT_EQ(posted(), "3,4");
}

// capture is refused by setOptions and has these two switches instead. They change the value
// directly, without a message, a pending entry or a restart request.
TEST_F(configChanges, captureSwitchesNotifyNothing) {
    m_config.setCaptureOption();
    EXPECT_TRUE(m_config.capture());
    m_config.clearCaptureOption();
    EXPECT_FALSE(m_config.capture());
    EXPECT_EQ(posted(), "");
    EXPECT_FALSE(g_restartNeeded);
    EXPECT_TRUE(m_config.pendingValues().empty());
}

// Options can be changed while no queue is installed, so the callbacks have to cope with a null
// g_msgQueue and the value must still be stored.
TEST_F(configChanges, callbacksWithoutAQueuePostNothing) {
    g_msgQueue = nullptr;
    m_config.setOptions({{"adminport", "81"}, {"flashpolicyfile", "x"}});
    EXPECT_EQ(m_config.adminport(), 81);
}

TEST(msgQueue, firstInFirstOutWithItsEvent) {
    msgQueue q;
    // A wait of 0 only asks whether the event is set. It is set while messages are queued: taking
    // the first of two leaves it set, and taking the last one clears it. Popping an empty queue
    // returns code 0 instead of blocking.
    EXPECT_FALSE(q.getEvent().timedWait(0));
    EXPECT_EQ(q.pop().code(), 0);
    q.post(mainThreadMessage::captureOpen());
    q.post(mainThreadMessage::loadIntroFile());
    EXPECT_TRUE(q.getEvent().timedWait(0));
    EXPECT_TRUE(q.getEvent().timedWait(0)); // manual reset
    EXPECT_EQ(q.pop().code(), 1);
    EXPECT_TRUE(q.getEvent().timedWait(0));
    EXPECT_EQ(q.pop().code(), 10);
    EXPECT_FALSE(q.getEvent().timedWait(0));
    EXPECT_EQ(q.pop().code(), 0);
}

// captureOn and captureOpen share code 1, captureOff and captureClose share 2, so a receiver
// cannot tell them apart by code. A default message has 0, the same code that an empty queue
// returns.
TEST(msgQueue, makersCarryTheirCodes) {
    static const struct {
        mainThreadMessage message;
        int code;
    } cases[] = {
        {mainThreadMessage::captureOpen(), 1},
        {mainThreadMessage::captureClose(), 2},
        {mainThreadMessage::adminServerRestart(), 3},
        {mainThreadMessage::djServerRestart(), 4},
        {mainThreadMessage::vuImageReload(), 5},
        {mainThreadMessage::djReplayGainAdjust(), 6},
        {mainThreadMessage::captureReplayGainAdjust(), 7},
        {mainThreadMessage::flashPolicyServerRestart(), 8},
        {mainThreadMessage::loadBackupFile(), 9},
        {mainThreadMessage::loadIntroFile(), 10},
        {mainThreadMessage::captureOn(), 1},
        {mainThreadMessage::captureOff(), 2},
        {mainThreadMessage(), 0},
    };
    for (const auto& k : cases)
        EXPECT_EQ(k.message.code(), k.code);
}

TEST(msgQueue, postsFromManyThreadsAllArrive) {
    msgQueue q;
    std::vector<std::thread> threads;
    // Each thread posts its own code from 1 to 4. Code 0 is left out because the reader below
    // takes it for an empty queue.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&q, t] {
            for (int i = 0; i < 500; ++i)
                q.post(mainThreadMessage(t + 1));
        });
    int counts[5] = {0, 0, 0, 0, 0};
    int taken = 0;
    // Runs while the threads are still posting, so an empty result only means nothing has arrived
    // yet. Only real messages count towards the total of 4 times 500; a lost one would keep the
    // loop from ending.
    while (taken < 2000) {
        const int code = q.pop().code();
        if (code != 0) {
            ++counts[code];
            ++taken;
        }
    }
    for (auto& th : threads)
        th.join();
    for (int t = 1; t <= 4; ++t)
        EXPECT_EQ(counts[t], 500);
    EXPECT_EQ(q.pop().code(), 0);
}

// Other threads read options while the main thread changes them: every read
// sees one whole value, never a torn one (run under ThreadSanitizer).
TEST_F(configChanges, readersOnOtherThreadsSeeWholeValues) {
    // The sets hold each value the main thread writes plus the default, which readers may see
    // before the first change. Long and short texts alternate, so a mix of two values would not be
    // found in the set.
    const std::set<std::string> titles = {"admin", "a fairly long title that does not fit a short string buffer",
                                          "b"};
    const std::set<std::string> keys = {"plovex", "another key of some considerable length, beyond SSO", "k"};
    std::atomic<bool> stop(false);
    std::atomic<long> reads(0);
    std::atomic<long> bad(0);
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                if (!titles.count(m_config.adminuser()))
                    ++bad;
                if (!keys.count(m_config.djcipher()))
                    ++bad;
                const double threshold = m_config.xfadethreshold();
                // Exact comparison works because 10, 1.5 and 2.5 have exact binary forms as
                // doubles.
                if (threshold != 10.0 && threshold != 1.5 && threshold != 2.5)
                    ++bad;
                const int rate = m_config.bitrate(3);
                if (rate != 96000 && rate != 128000)
                    ++bad;
                // These results are not checked; the calls are there to read the endpoint data
                // while the main thread changes it.
                m_config.password(2);
                m_config.passwordInstanceExists(3);
                std::vector<endpointConfig> eps;
                m_config.getEndpoints(eps);
                ++reads;
            }
        });
    // Each list starts with a value other than the default and ends with the default, so every
    // pass, the first included, really changes all three options.
    const char* titleList[] = {"a fairly long title that does not fit a short string buffer", "b", "admin"};
    const char* keyList[] = {"another key of some considerable length, beyond SSO", "k", "plovex"};
    const char* thresholds[] = {"1.5", "2.5", "10"};
    // Makes at least 3000 passes and goes on until the readers have finished 300 rounds, so that
    // both sides really overlap. The limit inside the loop ends it if the readers hardly get to
    // run.
    for (int i = 0; i < 3000 || reads < 300; ++i) {
        m_config.setOptions({{"adminuser", titleList[i % 3]},
                             {"djcipher", keyList[i % 3]},
                             {"xfadethreshold", thresholds[i % 3]}});
        endpointConfig r;
        r.name = "ep" + std::to_string(i % 4);
        r.password = "pw";
        // The name and the rate both follow from i, so ep0 and ep2 get 96000 while ep1 and ep3 get
        // 128000.
        r.bitrate = i % 2 ? 128000 : 96000;
        // Multiples of 50 leave 0 or 2 when divided by 4, so only ep0 and ep2 are removed, and
        // later passes add them again. The first pass asks to delete ep0 before it has been set.
        if (i % 50 == 0) {
            endpointConfig removed;
            m_config.deleteEndpoint(r.name, removed);
        } else {
            m_config.setEndpoint(r);
        }
        if (i > 100000)
            break;
    }
    // The readers use m_config and the local counters, so they must be joined before the totals
    // are checked and these objects go away.
    stop = true;
    for (auto& th : readers)
        th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

} // namespace
