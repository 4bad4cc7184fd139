// The replay-gain calculator and the start gate: the decode thread and the
// broadcasters are released once replaygainrunahead files were taken, or when
// nothing is queued, or when the calculator runs without measuring, and a
// stopping program is never held at the gate. Then the measuring itself, with a
// stand-in decoder over real files in temporary folders: files with a gain
// skipped without a copy, the log lines, the user's file replaced only by a
// complete tagged version (permissions kept, symlinks followed), and left as it
// was by a stop, a failing writer or a change while it was measured.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/configFile.h"
#include "common/logCapture.h"
#include "common/tempDir.h"
#include "config/config.h"
#include "id3TagBuilder.h"
#include "metadata/id3Reader.h"
#include "metadata/id3ReplayGainWriter.h"
#include "metadata/metadata.h"
#include "metadata/replayGainDecoding.h"
#include "metadata/replayGainCalculator.h"
#include "metadata/replayGainFiles.h"
#include "support/fileReplace.h"
#include "support/startGate.h"
#include "support/thread.h"

namespace {

// Hands out the given paths once each, then empty ones.
class queuedFiles final : public replayGainFiles {
public:
    explicit queuedFiles(int count) {
        for (int i = 0; i < count; ++i) m_paths.push_back("/music/" + std::to_string(i) + ".mp3");
    }
    explicit queuedFiles(std::vector<std::string> paths) : m_paths(std::move(paths)) {}
    uniString::utf8 nextReplayGainPath() override {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_next == m_paths.size()) return uniString::utf8();
        return uniString::utf8(m_paths[m_next++]);
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_paths;
    size_t m_next = 0;
};

// Stands in for the program's decoders on "mp3" and "wav" files: the tags are
// read with the ID3 reader, and decoding gives `blocks` blocks of a 1 kHz tone
// (44.1 kHz stereo) whatever the file holds. onStep runs before every step.
struct standInDecoding final : public replayGainDecoding {
    int blocks = 40;
    std::uint32_t rate = 44100;
    bool blindToTags = false;  // a reader that finds no tag at all
    std::function<void(int)> onStep;
    mutable int opened = 0;

    class decoder final : public replayGainDecoder {
    public:
        explicit decoder(const standInDecoding& owner) : m_owner(owner) {}
        void readHeader(filePtr file, const uniString::utf8& name, metadata& tags) override {
            std::int64_t size = 0, offset = 0;
            if (m_owner.blindToTags || !readID3Tags(name, file.get(), size, offset, tags)) tags.clear();
        }
        void open(filePtr file, const uniString::utf8& name, metadata& tags, replayGainPcm& sink) override {
            ++m_owner.opened;
            readHeader(std::move(file), name, tags);
            m_sink = &sink;
        }
        bool decodeStep() override {
            if (m_owner.onStep) m_owner.onStep(m_step);
            if (m_step == m_owner.blocks) return false;
            std::vector<std::int16_t> pcm(1152 * 2);
            for (std::size_t i = 0; i < 1152; ++i) {
                const double t = static_cast<double>(m_step * 1152 + i) / m_owner.rate;
                pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 1000 * t));
            }
            m_sink->putPcm(m_owner.rate, 2, pcm.data(), static_cast<std::uint32_t>(pcm.size() * 2));
            return ++m_step < m_owner.blocks;
        }

    private:
        const standInDecoding& m_owner;
        replayGainPcm* m_sink = nullptr;
        int m_step = 0;
    };

    std::unique_ptr<replayGainDecoder> make(const uniString::utf8& extension) const override {
        const std::string ext = extension.toStdString();
        if (ext != "mp3" && ext != "wav" && ext != "MP3") return nullptr;
        return std::unique_ptr<replayGainDecoder>(new decoder(*this));
    }
};

class replayGainCalculatorTest : public ::testing::Test {
protected:
    void SetUp() override { setStopFlag(false); }
    void TearDown() override {
        setStopFlag(false);
        g_config.reset();
    }

    standInDecoding m_decoding;
};

struct headStartCase {
    int runahead;
    int files;
    int givenAfter;  // files taken when the gate first opens; 0 = at the first empty answer
};

static const headStartCase kHeadStart[] = {
    {2, 5, 3}, {0, 5, 1}, {-4, 5, 1}, {4, 5, 5}, {5, 5, 0}, {2, 0, 0},
};

TEST_F(replayGainCalculatorTest, theGateOpensAfterRunaheadFilesOrWhenThereIsNothingToDo) {
    for (const auto& k : kHeadStart) {
        SCOPED_TRACE("replaygainrunahead " + std::to_string(k.runahead) + ", files " + std::to_string(k.files));
        testConfig::loadOptions("replaygainrunahead=" + std::to_string(k.runahead));
        queuedFiles files(k.files);
        startGate gate;
        replayGainCalculator calculator(files, gate, m_decoding);
        int taken = 0;
        int givenAt = -1;
        for (;;) {
            const bool empty = calculator.takeFile().empty();
            if (!empty) ++taken;
            if (givenAt < 0 && gate.isOpen()) givenAt = empty ? 0 : taken;
            if (empty) break;
        }
        EXPECT_EQ(givenAt, k.givenAfter);
        EXPECT_EQ(taken, k.files);
        EXPECT_TRUE(gate.isOpen());  // it stays open
    }
}

// The decode thread and a broadcaster wait together; the third file opens the gate.
TEST_F(replayGainCalculatorTest, theWaitersAreReleasedWhenTheCalculatorOpensTheGate) {
    testConfig::loadOptions("replaygainrunahead=2");
    queuedFiles files(4);
    startGate gate;
    replayGainCalculator calculator(files, gate, m_decoding);
    std::atomic<bool> released{false};
    std::thread decodeThread([&] { released = gate.wait(); });
    std::thread broadcaster([&] { EXPECT_TRUE(gate.wait()); });
    calculator.takeFile();
    calculator.takeFile();
    EXPECT_FALSE(gate.isOpen());
    EXPECT_FALSE(released.load());
    calculator.takeFile();
    decodeThread.join();
    broadcaster.join();
    EXPECT_TRUE(released.load());
}

// Without measuring (the calculator's present form) the thread opens the gate
// at once, and a stop ends it; a waiter started before it is released.
TEST_F(replayGainCalculatorTest, theThreadOpensTheGateAndEndsAtTheStopFlag) {
    testLog::capture log;
    queuedFiles files(3);
    startGate gate;
    std::atomic<bool> released{false};
    std::thread decodeThread([&] { released = gate.wait(); });
    Tthread<replayGainCalculator> calculator(files, gate, m_decoding);
    calculator.start();
    decodeThread.join();
    EXPECT_TRUE(released.load());
    setStopFlag(true);
    calculator.join();
    EXPECT_TRUE(log.contains("I [RGCALC] Thread running"));
    EXPECT_TRUE(log.contains("I [RGCALC] Thread exiting"));
    EXPECT_EQ(files.nextReplayGainPath().toStdString(), "/music/0.mp3");  // nothing was taken
}

TEST_F(replayGainCalculatorTest, aStoppingProgramIsNotHeldAtTheGate) {
    startGate gate;
    std::thread stopper([] {
        selectSleep(0, 100000);
        setStopFlag(true);
    });
    EXPECT_FALSE(gate.wait());
    stopper.join();
}


std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string asText(const id3test::bytes& b) { return std::string(b.begin(), b.end()); }

// A music folder and a work folder of its own, the files queued for measuring.
class measuringTest : public replayGainCalculatorTest {
protected:
    testFiles::tempDir m_music;
    testFiles::tempDir m_work;
    testLog::capture m_log;
    startGate m_gate;

    std::string song(const std::string& name, const std::string& content, mode_t mode = 0640) {
        const std::string path = m_music.file(name);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << content;
        }
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    void options(const std::string& more, bool slash = true) {
        testConfig::loadOptions("replaygaintmpdir=" + m_work.path() + (slash ? "/" : "") + "\n" + more);
    }
    std::vector<std::string> rgLines() {
        std::vector<std::string> out;
        for (const auto& l : m_log.linesStartingWith("[RGCALC]")) out.push_back(l);
        return out;
    }
    // Runs the calculator's thread until it has taken every file and found
    // nothing more (rgcalcdebug on), or until something else sets the stop flag.
    void runThread(std::vector<std::string> paths, bool untilStopped = false) {
        queuedFiles files(std::move(paths));
        Tthread<replayGainCalculator> thread(files, m_gate, m_decoding);
        thread.start();
        if (!untilStopped) {
            EXPECT_TRUE(m_log.waitFor("[RGCALC] No file", 60.0));
            setStopFlag(true);
        }
        thread.join();
    }
    static ino_t inodeOf(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    static mode_t modeOf(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
};

const std::string kAudio = asText(id3test::audio(3000));

TEST_F(measuringTest, aFileThatCarriesAGainIsSkippedWithoutACopy) {
    // A work folder that does not exist: any copy would fail and be logged.
    testConfig::loadOptions("rgcalcdebug=1\nreplaygaintmpdir=" + m_work.file("none") + "/");
    id3test::tagSpec spec;
    spec.frames = makeUserTextFrame("replaygain_track_gain", "-3 db", 3);
    const std::string tagged = asText(id3test::tag(spec)) + kAudio;
    const std::string path = song("tagged.mp3", tagged);
    queuedFiles files({path});
    replayGainCalculator calculator(files, m_gate, m_decoding);
    calculator.processNextFile();
    EXPECT_EQ(rgLines(), std::vector<std::string>{"D [RGCALC] Looking at file " + path});
    EXPECT_EQ(m_decoding.opened, 0);
    EXPECT_EQ(contents(path), tagged);
}

TEST_F(measuringTest, anMp3IsMeasuredTaggedAndReplacedWithItsPermissionsAndTheLogLinesInOrder) {
    options("rgcalcdebug=1", false);  // a folder without its trailing "/"
    const std::string path = song("song.mp3", kAudio, 0604);
    const ino_t before = inodeOf(path);
    queuedFiles files({path});
    replayGainCalculator calculator(files, m_gate, m_decoding);
    calculator.processNextFile();

    const auto lines = rgLines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "D [RGCALC] Looking at file " + path);
    EXPECT_EQ(lines[1], "I [RGCALC] Calculating replay gain for " + path);
    const std::string temp = lines[2].substr(std::min(lines[2].size(), std::string("D [RGCALC] Temp file is ").size()));
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("D \\[RGCALC\\] Temp file is " + m_work.path() +
                                                      "/\\.vtc\\.vtw-[A-Za-z0-9]{6}\\.copy")))
        << lines[2];
    EXPECT_EQ(lines[3], "D [RGCALC] Analyzing " + temp);
    EXPECT_EQ(lines[4].rfind("D [RGCALC] Result is -", 0), 0u) << lines[4];
    EXPECT_EQ(lines[4].substr(lines[4].size() - std::string(" db updating metadata").size()), " db updating metadata");
    EXPECT_EQ(lines[5], "D [RGCALC] Done");
    const std::string gain = lines[4].substr(std::string("D [RGCALC] Result is ").size(),
                                             lines[4].size() - std::string("D [RGCALC] Result is ").size() -
                                                 std::string(" updating metadata").size());

    metadata empty;
    EXPECT_EQ(contents(path), asText(buildNewTag(3, gain, empty)) + kAudio);
    EXPECT_EQ(modeOf(path), 0604u);
    EXPECT_NE(inodeOf(path), before);  // a new file renamed over the old one
    EXPECT_EQ(namesIn(m_work.path()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(m_music.path()), std::vector<std::string>{"song.mp3"});
}

TEST_F(measuringTest, theNewVersionKeepsTheOwnerGroupAndPermissionsOfTheUsersFile) {
    options("");
    struct keepCase {
        const char* name;
        mode_t mode;
        bool otherOwner;  // made only by a privileged test
    };
    static const keepCase kCases[] = {
        {"read-only.mp3", 0444, false},
        {"group.mp3", 0660, false},
        {"theirs.mp3", 0640, true},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        if (k.otherOwner && ::geteuid() != 0) continue;
        const std::string path = song(k.name, kAudio, 0600);
        if (k.otherOwner) {
            ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
        }
        ASSERT_EQ(::chmod(path.c_str(), k.mode), 0);
        struct stat before, after;
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        queuedFiles files({path});
        replayGainCalculator calculator(files, m_gate, m_decoding);
        calculator.processNextFile();
        EXPECT_EQ(contents(path).substr(0, 3), "ID3");
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, k.mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(namesIn(m_work.path()), std::vector<std::string>{});
        ::unlink(path.c_str());
    }
    EXPECT_EQ(namesIn(m_music.path()), std::vector<std::string>{});
}

TEST_F(measuringTest, nothingWrittenMeansTheUserFileIsNotReplaced) {
    struct dontCase {
        const char* options;
        const char* name;
        const char* line;
    };
    static const dontCase kCases[] = {
        {"replaygaindontwrite=1", "song.mp3", "I [RGCALC] DO NOT WRITE set. File not updated"},
        {"", "song.wav", ""},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        m_log.clear();
        options(k.options);
        const std::string path = song(k.name, kAudio);
        const ino_t before = inodeOf(path);
        queuedFiles files({path});
        replayGainCalculator calculator(files, m_gate, m_decoding);
        calculator.processNextFile();
        if (*k.line) {
            EXPECT_TRUE(m_log.contains(k.line));
        }
        EXPECT_EQ(contents(path), kAudio);
        EXPECT_EQ(inodeOf(path), before);
        EXPECT_EQ(namesIn(m_work.path()), std::vector<std::string>{});
        ::unlink(path.c_str());
    }
}

TEST_F(measuringTest, aSymlinkedFileIsReplacedInItsOwnFolderAndTheLinkStays) {
    options("");
    testFiles::tempDir elsewhere;
    const std::string real = elsewhere.file("real.mp3");
    {
        std::ofstream out(real, std::ios::binary);
        out << kAudio;
    }
    const std::string link = m_music.file("link.mp3");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    queuedFiles files({link});
    replayGainCalculator calculator(files, m_gate, m_decoding);
    calculator.processNextFile();
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(contents(real).substr(0, 3), "ID3");
    EXPECT_EQ(namesIn(elsewhere.path()), std::vector<std::string>{"real.mp3"});
    EXPECT_EQ(namesIn(m_work.path()), std::vector<std::string>{});
}

TEST_F(measuringTest, theThreadLogsEachFailureAndGoesOnWithTheNextFile) {
    options("calculatereplaygain=1\nrgcalcdebug=1");
    const std::string bad = "ID3\x03\x00\x00\x80\x00\x00\x00" + kAudio;  // "ID3" but no valid header
    const std::string refused = song("refused.mp3", std::string(bad.data(), bad.size()));
    const std::string aiff = song("song.aiff", kAudio);
    const std::string missing = m_music.file("missing.mp3");
    const std::string good = song("good.mp3", kAudio);
    runThread({refused, aiff, missing, good});

    EXPECT_TRUE(m_log.contains('E', "[RGCALC] addReplayGain Unreadable ID3V2 tag header"));
    EXPECT_TRUE(m_log.contains("E [RGCALC] No decoder found for " + aiff));
    EXPECT_TRUE(m_log.contains("E [RGCALC] Error opening " + missing + " skipped"));
    EXPECT_EQ(contents(refused), std::string(bad.data(), bad.size()));
    EXPECT_EQ(contents(good).substr(0, 3), "ID3");
    EXPECT_TRUE(m_log.contains("I [RGCALC] Thread exiting"));
    EXPECT_TRUE(m_gate.isOpen());
    EXPECT_EQ(namesIn(m_work.path()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(m_music.path()), (std::vector<std::string>{"good.mp3", "refused.mp3", "song.aiff"}));
}

TEST_F(measuringTest, aStopInTheMiddleLogsItsLineAndLeavesTheFileAsItWas) {
    options("calculatereplaygain=1");
    m_decoding.blocks = 100000;
    m_decoding.onStep = [](int step) {
        if (step == 25) setStopFlag(true);
    };
    const std::string path = song("long.mp3", kAudio);
    const ino_t before = inodeOf(path);
    runThread({path}, true);
    EXPECT_TRUE(m_log.contains("E [RGCALC] analyzeFile killed"));
    EXPECT_TRUE(m_log.contains("I [RGCALC] Thread exiting"));
    EXPECT_EQ(contents(path), kAudio);
    EXPECT_EQ(inodeOf(path), before);
    EXPECT_EQ(namesIn(m_work.path()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(m_music.path()), std::vector<std::string>{"long.mp3"});
}

TEST_F(measuringTest, aFileThatChangesWhileItIsMeasuredIsLeftAlone) {
    options("");
    const std::string path = song("growing.mp3", kAudio);
    m_decoding.onStep = [&path](int step) {
        if (step != 5) return;
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "more";
    };
    queuedFiles files({path});
    replayGainCalculator calculator(files, m_gate, m_decoding);
    calculator.processNextFile();
    EXPECT_TRUE(m_log.contains('W', "growing.mp3 changed while its replay gain was measured; left as it is"));
    EXPECT_EQ(contents(path), kAudio + "more");
    EXPECT_EQ(namesIn(m_work.path()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(m_music.path()), std::vector<std::string>{"growing.mp3"});
}

TEST_F(measuringTest, aTagThatDoesNotReadBackLeavesTheUserFileAsItWas) {
    options("");
    m_decoding.blindToTags = true;
    const std::string path = song("song.mp3", kAudio);
    const ino_t before = inodeOf(path);
    queuedFiles files({path});
    replayGainCalculator calculator(files, m_gate, m_decoding);
    try {
        calculator.processNextFile();
        ADD_FAILURE() << "a tag that does not read back counted as written";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("does not read back with its gain; the file is left as it is"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(contents(path), kAudio);
    EXPECT_EQ(inodeOf(path), before);
    EXPECT_EQ(namesIn(m_work.path()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(m_music.path()), std::vector<std::string>{"song.mp3"});
}

// Another process with work files in flight: it holds them locked (as the
// program does while it writes them) until the object goes.
class lockingProcess {
public:
    explicit lockingProcess(const std::vector<std::string>& paths) {
        std::vector<const char*> names;
        for (const std::string& p : paths) names.push_back(p.c_str());
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
        m_child = ::fork();
        if (m_child == 0) {
            // Only calls that are safe after a fork.
            ::close(ready[0]);
            ::close(done[1]);
            char c = 0;
            for (const char* name : names) {
                const int fd = ::open(name, O_RDONLY);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            }
            if (::write(ready[1], &c, 1) != 1) ::_exit(1);
            while (::read(done[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        m_done = done[1];
        char c = 0;
        m_holding = m_child > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~lockingProcess() {
        if (m_done >= 0) ::close(m_done);
        int status = 0;
        if (m_child > 0) ::waitpid(m_child, &status, 0);
    }
    lockingProcess(const lockingProcess&) = delete;
    lockingProcess& operator=(const lockingProcess&) = delete;
    bool holding() const noexcept { return m_holding; }

private:
    pid_t m_child = -1;
    int m_done = -1;
    bool m_holding = false;
};

// What a run cut short left behind goes at the next start: its note, the work
// copy and the writer's work file beside it, the new version's work file
// beside the user's file in the folder the note names (which gets no new
// version now), a copy whose note is gone, and the work files in a folder
// that gets a new version. Another running instance's files in flight, work
// files no note names in a folder that is not swept, files of the old names
// and every other name stay.
TEST_F(measuringTest, staleWorkFilesOfACutShortRunAreRemovedAndNothingElse) {
    options("calculatereplaygain=1\nrgcalcdebug=1");
    testFiles::tempDir other;
    const std::string good = song("good.mp3", kAudio);
    struct planted {
        std::string path;
        const char* text;
        bool removed;
    };
    const std::vector<planted> files = {
        // A killed measuring of other/old.mp3.
        {m_work.file(".vtc.vtw-Nn0000"), nullptr, true},
        {m_work.file(".vtc.vtw-Nn0000.copy"), "x", true},
        {m_work.file("..vtc.vtw-Nn0000.copy.vtw-Qq1111"), "x", true},
        {other.file(".old.mp3.vtw-Qw3rty"), "x", true},
        {other.file("old.mp3"), "x", false},
        {other.file(".keep.mp3.vtw-Zz1111"), "x", false},  // no note names it, no measuring goes there
        // A killed measuring whose note a sweep that reads no notes took.
        {m_work.file(".vtc.vtw-Oo7777.copy"), "x", true},
        // Another instance measuring other/busy.mp3: the copy stays with its note.
        {m_work.file(".vtc.vtw-Hh2222"), nullptr, false},
        {m_work.file(".vtc.vtw-Hh2222.copy"), "x", false},
        {m_work.file("..vtc.vtw-Hh2222.copy.vtw-Ww3333"), "x", false},
        {other.file(".busy.mp3.vtw-Bb4444"), "x", false},
        {other.file("busy.mp3"), "x", false},
        // The music folder gets a new version: its leftovers go first.
        {m_music.file(".good.mp3.vtw-Qw3rty"), "x", true},
        {m_music.file(".other.flac.vtw-000000"), "x", true},
        {m_music.file(".x.mp3.vtw-Ll5555"), "x", false},  // the other instance's, in flight
        // Other names, and the names of earlier versions that took no lock.
        {m_work.file("mine.txt"), "x", false},
        {m_work.file(".vtc.vtw-AbC123.keep"), "x", false},
        {m_work.file("vtc-AbC123"), "x", false},
        {m_work.file("vtc-12345-AbC123"), "x", false},
        {m_work.file("vtc-12345-AbC123_vtc_dir"), "x", false},
        {m_music.file(".notes"), "x", false},
        {m_music.file("x.vtw-Qw3rty"), "x", false},
        {m_music.file(".x.mp3.vtc-12345-Qw3rty"), "x", false},
        {m_music.file(".x.mp3.vtc-Qw3rty"), "x", false},
    };
    for (const planted& p : files) std::ofstream(p.path) << (p.text ? p.text : "");
    std::ofstream(m_work.file(".vtc.vtw-Nn0000")) << other.file("old.mp3");
    std::ofstream(m_work.file(".vtc.vtw-Hh2222")) << other.file("busy.mp3");
    lockingProcess instance({m_work.file(".vtc.vtw-Hh2222"), m_work.file("..vtc.vtw-Hh2222.copy.vtw-Ww3333"),
                             other.file(".busy.mp3.vtw-Bb4444"), m_music.file(".x.mp3.vtw-Ll5555")});
    ASSERT_TRUE(instance.holding());
    runThread({good});

    for (const planted& p : files) {
        EXPECT_EQ(::access(p.path.c_str(), F_OK) != 0, p.removed) << p.path;
        EXPECT_EQ(m_log.contains("I [RGCALC] Removed stale work file " + p.path), p.removed) << p.path;
    }
    EXPECT_EQ(m_log.linesStartingWith("[RGCALC] Removed stale work file").size(), 7u);
    EXPECT_EQ(contents(good).substr(0, 3), "ID3");
}

// While a file is measured, its note (naming the user's file) and its work
// copy are in the work folder, and no sweep of another start takes them;
// both go when the measuring ends.
TEST_F(measuringTest, theWorkFilesInFlightAreKeptFromSweepsAndNameTheUsersFile) {
    options("");
    const std::string path = song("song.mp3", kAudio);
    std::vector<std::string> seen, swept;
    std::string note;
    m_decoding.onStep = [&](int step) {
        if (step != 0) return;
        seen = namesIn(m_work.path());
        if (!seen.empty()) note = contents(m_work.file(seen[0]));
        swept = sweepWorkFilesIn(m_work.path(), [](const std::string&, int) {});
    };
    queuedFiles files({path});
    replayGainCalculator calculator(files, m_gate, m_decoding);
    calculator.processNextFile();
    ASSERT_EQ(2u, seen.size());
    EXPECT_TRUE(std::regex_match(seen[0], std::regex("\\.vtc\\.vtw-[A-Za-z0-9]{6}"))) << seen[0];
    EXPECT_EQ(seen[0] + ".copy", seen[1]);
    EXPECT_EQ(swept, std::vector<std::string>{});
    char resolved[PATH_MAX];
    ASSERT_NE(nullptr, ::realpath(path.c_str(), resolved));
    EXPECT_EQ(std::string(resolved), note);
    EXPECT_EQ(namesIn(m_work.path()), std::vector<std::string>{});
    EXPECT_EQ(namesIn(m_music.path()), std::vector<std::string>{"song.mp3"});
    EXPECT_EQ(contents(path).substr(0, 3), "ID3");
}

TEST_F(measuringTest, aRateOutsideTheTableGivesTheFileUpWithoutATag) {
    options("");
    m_decoding.rate = 37800;
    const std::string path = song("odd.mp3", kAudio);
    queuedFiles files({path});
    replayGainCalculator calculator(files, m_gate, m_decoding);
    EXPECT_THROW(calculator.processNextFile(), std::runtime_error);
    EXPECT_EQ(contents(path), kAudio);
    EXPECT_EQ(namesIn(m_work.path()), std::vector<std::string>{});
}

TEST_F(measuringTest, aTrackShorterThanOneWindowGetsZeroDecibels) {
    options("rgcalcdebug=1");
    m_decoding.blocks = 1;  // 1152 frames, less than 2205
    const std::string path = song("short.mp3", kAudio);
    queuedFiles files({path});
    replayGainCalculator calculator(files, m_gate, m_decoding);
    calculator.processNextFile();
    EXPECT_TRUE(m_log.contains("D [RGCALC] Result is 0 db updating metadata"));
    metadata empty;
    EXPECT_EQ(contents(path), asText(buildNewTag(3, "0 db", empty)) + kAudio);
}

} // namespace
