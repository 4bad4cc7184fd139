#include "metadata/replayGainCalculator.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "config/config.h"
#include "metadata/flacReplayGainWriter.h"
#include "metadata/id3ReplayGainWriter.h"
#include "metadata/metadata.h"
#include "metadata/oggReplayGainWriter.h"
#include "metadata/replayGainAnalysis.h"
#include "metadata/replayGainDecoding.h"
#include "metadata/replayGainFiles.h"
#include "support/fileReplace.h"
#include "support/fileUtils.h"
#include "support/logTag.h"
#include "support/startGate.h"
#include "support/stringUtils.h"
#include "support/thread.h"

namespace {

inline constexpr logTag kRgCalcTag{"[RGCALC]"};

std::string text(const uniString::utf8& u) { return u.toStdString(); }

void debugLine(const std::string& line) {
    if (g_config.rgcalcdebug()) kRgCalcTag.debug(line);
}

// What identifies the user's file as it was copied: changed if any differs.
struct fileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {};

    static fileIdentity of(const struct stat& st) {
        fileIdentity id;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.size = st.st_size;
        id.modified = st.st_mtim;
        return id;
    }
    bool sameFileAs(const fileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

// Copies all of in to out in 4096-byte blocks.
void copyStream(std::FILE* in, std::FILE* out, const std::string& source, const std::string& destination) {
    char block[4096];
    for (;;) {
        const std::size_t got = std::fread(block, 1, sizeof block, in);
        if (got < sizeof block && std::ferror(in)) throw std::runtime_error("copyFile I/O error reading file " + source);
        if (got > 0 && std::fwrite(block, 1, got, out) != got)
            throw std::runtime_error("copyFile I/O error writing file " + destination);
        if (got < sizeof block) return;
    }
}

// The directory of replaygaintmpdir, joined as a folder whether or not it ends in "/".
std::string workFolder() {
    std::string dir = g_config.replaygaintmpdir();
    if (dir.empty()) dir = ".";
    if (dir.back() != '/') dir += '/';
    return dir;
}

// The folder part of an absolute path, without its last "/" ("/" for a file at the root).
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// A measuring works under a note in the work folder: a scratch work file,
// locked while the measuring runs, that holds the path of the user's file.
// Beside the note lies the work copy (the note's name + ".copy", not a work
// file's name: the writers replace it, which would lose a lock on it), and
// the writers' work files; beside the user's file the work file of its new
// version. After a kill nothing holds them: the start-up sweep then takes
// the note's work copy and the new version's work files with the note, so a
// folder that gets no new version is cleared too.
const char* const kNoteName = "vtc";
const char* const kCopySuffix = ".copy";

void logRemoved(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) kRgCalcTag.info("Removed stale work file " + path);
}

bool isNote(const std::string& path) {
    const std::string start = std::string("/.") + kNoteName + ".vtw-";
    const std::size_t at = path.rfind('/');
    return at != std::string::npos && path.size() == at + start.size() + 6 && path.compare(at, start.size(), start) == 0;
}

// The sweep's look at a note it is about to remove (open and locked, so a
// regular file of this user that no measuring holds).
void removeWhatTheNoteNames(const std::string& path, int descriptor) {
    if (!isNote(path)) return;
    char buffer[4096];
    const ssize_t n = ::pread(descriptor, buffer, sizeof buffer, 0);
    const std::string target = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    if (!target.empty() && target[0] == '/') logRemoved(sweepWorkFiles(target));
    const std::string copy = path + kCopySuffix;
    struct stat st;
    if (::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::unlink(copy.c_str()) == 0)
        logRemoved({copy});
}

// A copy whose note is gone is a leftover too (a sweep that reads no notes
// took the note): a measuring makes its note before its copy and removes the
// copy first.
void removeCopiesWithoutNotes() {
    for (const std::string& copy : listFiles(workFolder() + "." + kNoteName + ".vtw-??????" + kCopySuffix)) {
        const std::string note = copy.substr(0, copy.size() - std::strlen(kCopySuffix));
        struct stat st;
        if (::lstat(note.c_str(), &st) != 0 && errno == ENOENT && ::lstat(copy.c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::unlink(copy.c_str()) == 0)
            logRemoved({copy});
    }
}

// The work copy: made exclusively beside its note, removed when the measuring ends.
class workCopy {
public:
    explicit workCopy(const std::string& path) : m_path(path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("calcFileGain could not make " + path + ": " + std::strerror(errno));
        m_made = true;
        m_file.reset(::fdopen(fd, "w+b"));
        if (!m_file) {
            ::close(fd);
            throw std::runtime_error("calcFileGain could not make " + path + ": " + std::strerror(errno));
        }
    }
    ~workCopy() {
        m_file.reset();
        if (m_made) ::unlink(m_path.c_str());
    }
    workCopy(const workCopy&) = delete;
    workCopy& operator=(const workCopy&) = delete;

    const std::string& path() const noexcept { return m_path; }
    std::FILE* file() const noexcept { return m_file.get(); }
    // Done with copying in: the writers open it by its name.
    void close() noexcept { m_file.reset(); }

private:
    std::string m_path;
    filePtr m_file;
    bool m_made = false;
};

// Feeds decoded PCM to one analysis, made for the first block's rate.
class analysisSink final : public replayGainPcm {
public:
    void putPcm(std::uint32_t sampleRate, std::uint32_t channels, const std::int16_t* data,
                std::uint32_t byteCount) override {
        if (!m_made) {
            m_made = true;
            m_rate = sampleRate;
            m_analysis = replayGainAnalysis::create(sampleRate);
        } else if (sampleRate != m_rate) {
            if (!m_rateChangeLogged) kRgCalcTag.error("RG analysis frequence change");
            m_rateChangeLogged = true;
        }
        if (!m_analysis || channels == 0) return;
        const std::size_t samples = byteCount / 2;
        if (m_scratch.size() < samples) m_scratch.resize(samples);
        for (std::size_t i = 0; i < samples; ++i) m_scratch[i] = static_cast<float>(data[i]);
        m_analysis->analyze(m_scratch.data(), channels, samples / channels);
    }

    bool made() const noexcept { return m_made; }
    std::uint32_t rate() const noexcept { return m_rate; }
    const replayGainAnalysis* analysis() const noexcept { return m_analysis.get(); }

private:
    bool m_made = false;
    bool m_rateChangeLogged = false;
    std::uint32_t m_rate = 0;
    std::unique_ptr<replayGainAnalysis> m_analysis;
    std::vector<float> m_scratch;
};

} // namespace

int replayGainCalculator::operator()() {
    kRgCalcTag.info("Thread running");
    logRemoved(sweepWorkFilesIn(workFolder(), removeWhatTheNoteNames));
    removeCopiesWithoutNotes();
    for (;;) {
        if (stopFlag()) {
            kRgCalcTag.info("Thread exiting");
            m_gate.open();
            return 0;
        }
        try {
            if (g_config.calculatereplaygain()) {
                processNextFile();
                (void)pauseUnlessStopped(1000);
            } else {
                m_gate.open();
                (void)pauseUnlessStopped(5000);
            }
        } catch (const std::exception& e) {
            kRgCalcTag.error(e.what());
        } catch (...) {
            kRgCalcTag.error("Unknown exception");
        }
    }
}

uniString::utf8 replayGainCalculator::takeFile() {
    const uniString::utf8 path = m_files.nextReplayGainPath();
    if (path.empty()) {
        m_gate.open();
        return path;
    }
    // Compared before counting, widened so a negative option opens at once.
    const std::int64_t before = static_cast<std::int64_t>(m_taken++);
    if (before >= static_cast<std::int64_t>(g_config.replaygainrunahead())) m_gate.open();
    return path;
}

void replayGainCalculator::processNextFile() {
    const uniString::utf8 path = takeFile();
    if (path.empty()) {
        debugLine("No file");
        (void)pauseUnlessStopped(5000);
        return;
    }
    debugLine("Looking at file " + text(path));
    if (fileHasReplayGain(path)) return;
    kRgCalcTag.info("Calculating replay gain for " + text(path));
    calcFileGain(path);
}

bool replayGainCalculator::fileHasReplayGain(const uniString::utf8& path) {
    return tagsCarryGain(path, fileExtension(path));
}

bool replayGainCalculator::tagsCarryGain(const uniString::utf8& path, const uniString::utf8& extension) {
    std::unique_ptr<replayGainDecoder> decoder = m_decoding.make(extension);
    if (!decoder) throw std::runtime_error("No decoder found for " + text(path));
    filePtr file(openFile(path, "rb"));
    if (!file) throw std::runtime_error("Error opening " + text(path) + " skipped");
    metadata tags;
    decoder->readHeader(std::move(file), path, tags);
    return tags.hasReplayGain();
}

void replayGainCalculator::calcFileGain(const uniString::utf8& path) {
    static const std::string op = "calcFileGain";
    const uniString::utf8 extension = fileExtension(path);

    // The file a symlink points at is the one replaced, in its own folder.
    char resolved[PATH_MAX];
    if (!::realpath(text(path).c_str(), resolved))
        throw std::runtime_error(op + " could not resolve " + text(path) + ": " + std::strerror(errno));
    const std::string target = resolved;

    std::unique_ptr<scratchFile> note;
    try {
        note.reset(new scratchFile(workFolder(), kNoteName));
        note->write(target);
    } catch (const fileReplaceError& e) {
        throw std::runtime_error(op + " could not make tmp name from template " + e.path() + ": " + e.cause());
    }
    workCopy work(note->path() + kCopySuffix);
    debugLine("Temp file is " + work.path());

    fileIdentity copied;
    {
        filePtr source(openFile(uniString::utf8(target), "rb"));
        if (!source) throw std::runtime_error("copyFile could not open file " + target);
        struct stat st;
        if (::fstat(::fileno(source.get()), &st) != 0 || !S_ISREG(st.st_mode))
            throw std::runtime_error("copyFile " + target + " is not a regular file");
        copied = fileIdentity::of(st);
        copyStream(source.get(), work.file(), target, work.path());
        if (std::fflush(work.file()) != 0) throw std::runtime_error("copyFile I/O error writing file " + work.path());
        work.close();
    }

    if (!analyzeFile(uniString::utf8(work.path()), extension)) return;  // nothing written: the user's file stays as it is

    // The new version is made complete beside the user's file, keeping its
    // owner, group and permissions, and renamed over it; what a cut-short run
    // left in that folder goes first.
    if (m_sweptFolders.insert(folderOf(target)).second) logRemoved(sweepWorkFilesIn(folderOf(target)));
    try {
        fileReplaceOptions asItIs;
        asItIs.followLinks = false;
        asItIs.keepPermissions = true;
        fileReplacement fresh(target, asItIs);
        {
            filePtr tagged(openFile(uniString::utf8(work.path()), "rb"));
            if (!tagged) throw std::runtime_error("copyFile could not open file " + work.path());
            copyStream(tagged.get(), fresh.stream(), work.path(), fresh.workPath());
        }
        fresh.flushTHROW();
        struct stat now;
        if (::lstat(target.c_str(), &now) != 0 || !fileIdentity::of(now).sameFileAs(copied)) {
            kRgCalcTag.warning(target + " changed while its replay gain was measured; left as it is");
            return;
        }
        fresh.commitTHROW();
    } catch (const fileReplaceError& e) {
        throw std::runtime_error(op + " " + e.what());
    }
}

bool replayGainCalculator::analyzeFile(const uniString::utf8& tempPath, const uniString::utf8& extension) {
    static const std::string op = "analyzeFile";
    debugLine("Analyzing " + text(tempPath));
    filePtr file(openFile(tempPath, "r+b"));
    if (!file) throw std::runtime_error(op + " Could not open file " + text(tempPath));
    if (stopFlag()) throw std::runtime_error(op + " killed");
    std::unique_ptr<replayGainDecoder> decoder = m_decoding.make(extension);
    if (!decoder) throw std::runtime_error(op + " Could not create decoder for file " + text(tempPath));

    analysisSink sink;
    {
        metadata tags;
        decoder->open(std::move(file), tempPath, tags, sink);
    }
    if (stopFlag()) throw std::runtime_error(op + " killed");
    // One step a millisecond, so the measuring never competes with the playing.
    while (decoder->decodeStep())
        if (pauseUnlessStopped(1)) break;
    if (stopFlag()) throw std::runtime_error(op + " killed");
    // The decoder (and any thread of its own) is gone before a writer opens the file.
    decoder.reset();

    if (!sink.made()) throw std::runtime_error(op + " no audio decoded from " + text(tempPath));
    if (!sink.analysis())
        throw std::runtime_error(op + " sample rate " + std::to_string(sink.rate()) + " cannot be measured, file " +
                                 text(tempPath));
    const std::string gain = replayGainText(sink.analysis()->gain());
    debugLine("Result is " + gain + " updating metadata");

    bool written = false;
    if (g_config.replaygaindontwrite()) {
        kRgCalcTag.info("DO NOT WRITE set. File not updated");
    } else {
        const std::string ext = toLowerCopy(text(extension));
        written = true;
        if (ext == "flac") FLAC_addReplayGain(tempPath, gain);
        else if (ext == "ogg") OGG_addReplayGain(tempPath, gain);
        else if (ext == "mp3" || ext == "aac" || ext == "aacp") addReplayGain(tempPath, gain);
        else written = false;
    }
    // Only a tag that the program itself reads back with its gain counts as
    // written; anything else would replace the user's file with a worse one.
    if (written && !tagsCarryGain(tempPath, extension))
        throw std::runtime_error(op + " the new tag of " + text(tempPath) +
                                 " does not read back with its gain; the file is left as it is");
    debugLine("Done");
    return written;
}
