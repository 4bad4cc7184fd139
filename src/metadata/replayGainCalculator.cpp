#include "metadata/replayGainCalculator.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <regex>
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
#include "metadata/workFile.h"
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
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;

    static fileIdentity of(const struct stat& st) {
        fileIdentity id;
        id.device = st.st_dev;
        id.inode = st.st_ino;
        id.size = st.st_size;
        id.modified = st.st_mtim;
        id.mode = st.st_mode;
        id.owner = st.st_uid;
        id.group = st.st_gid;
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
std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Work files of a measuring that was cut short (a kill, a power cut): the
// copies in the work folder with the writers' own files beside them and the
// note of the folder where the new version was to be made, and the new
// versions made beside users' files. Each name carries the process id of the
// program that made it; only names of these patterns go, and only those of a
// process that is gone (or of this one, whose measuring has not begun), so
// that two stations sharing a work folder leave each other's files alone.
const char* const kFolderNoteSuffix = "_vtc_dir";
const std::regex kStaleWorkCopy("vtc-([0-9]+)-[A-Za-z0-9]{6}(_vtc_eta|_vtc_xxx|_vtc_tmp_[0-9]+|_flac_tmp_[0-9]+|_vtc_dir)?");
const std::regex kStaleNewVersion("\\..+\\.vtc-([0-9]+)-[A-Za-z0-9]{6}");

std::string pidText() { return std::to_string(static_cast<long>(::getpid())); }

// Whether the files of that process id may go: it is this process, or no process has it.
bool leftBehindBy(const std::string& pidDigits) {
    if (pidDigits.size() > 9) return false;
    const long pid = std::stol(pidDigits);
    if (pid <= 0) return false;
    if (pid == static_cast<long>(::getpid())) return true;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The folder named in a note this process's user wrote; empty for any other file.
std::string folderInNote(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > 4096)
        return std::string();
    filePtr note(openFile(uniString::utf8(path), "rb"));
    if (!note) return std::string();
    char text[4097];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, note.get());
    const std::string folder(text, n);
    return !folder.empty() && folder[0] == '/' ? folder : std::string();
}

// Removes the files of the pattern left behind in folder; onlyPid, when not
// empty, limits it to that process's.
void removeStaleFiles(const std::string& folder, const std::regex& pattern, const std::string& onlyPid = std::string()) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    std::smatch m;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (!std::regex_match(name, m, pattern)) continue;
        if (onlyPid.empty() ? leftBehindBy(m[1].str()) : m[1].str() == onlyPid) stale.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) {
        const std::string path = (folder.back() == '/' ? folder : folder + "/") + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::size_t suffix = name.size() >= 8 ? name.size() - 8 : 0;
        if (name.compare(suffix, std::string::npos, kFolderNoteSuffix) == 0) {
            // The new version of that run may be in a folder that never gets another.
            const std::string music = folderInNote(path);
            std::smatch pid;
            if (!music.empty() && std::regex_match(name, pid, pattern))
                removeStaleFiles(music, kStaleNewVersion, pid[1].str());
        }
        if (::unlink(path.c_str()) == 0) kRgCalcTag.info("Removed stale work file " + path);
    }
}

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
    removeStaleFiles(workFolder(), kStaleWorkCopy);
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

    workFile work = workFile::createUnique(workFolder() + "vtc-" + pidText() + "-XXXXXX",
                                           op + " could not make tmp name from template");
    debugLine("Temp file is " + text(work.path()));
    // Where the new version will be made: a run cut short leaves it there, and
    // the next start finds it by this note even if that folder gets no other.
    workFile note = workFile::create(uniString::utf8(text(work.path()) + kFolderNoteSuffix),
                                     op + " could not make " + text(work.path()) + kFolderNoteSuffix);
    const std::string newVersionFolder = folderOf(target);
    if (std::fwrite(newVersionFolder.data(), 1, newVersionFolder.size(), note.file()) != newVersionFolder.size() ||
        std::fflush(note.file()) != 0)
        throw std::runtime_error(op + " I/O error writing file " + text(note.path()));

    fileIdentity copied;
    {
        filePtr source(openFile(uniString::utf8(target), "rb"));
        if (!source) throw std::runtime_error("copyFile could not open file " + target);
        struct stat st;
        if (::fstat(::fileno(source.get()), &st) != 0 || !S_ISREG(st.st_mode))
            throw std::runtime_error("copyFile " + target + " is not a regular file");
        copied = fileIdentity::of(st);
        copyStream(source.get(), work.file(), target, text(work.path()));
        if (std::fflush(work.file()) != 0) throw std::runtime_error("copyFile I/O error writing file " + text(work.path()));
    }

    if (!analyzeFile(work.path(), extension)) return;  // nothing written: the user's file stays as it is

    // The new version is made complete beside the user's file, then renamed over
    // it; what a cut-short run left in that folder goes first.
    if (m_sweptFolders.insert(folderOf(target)).second) removeStaleFiles(folderOf(target), kStaleNewVersion);
    workFile fresh = workFile::createUnique(folderOf(target) + "/." + nameOf(target) + ".vtc-" + pidText() + "-XXXXXX",
                                            op + " could not make a new file beside " + target + " from");
    {
        filePtr tagged(openFile(work.path(), "rb"));
        if (!tagged) throw std::runtime_error("copyFile could not open file " + text(work.path()));
        copyStream(tagged.get(), fresh.file(), text(work.path()), text(fresh.path()));
    }
    const int fd = fresh.descriptor();
    if (::fchmod(fd, copied.mode & 07777) != 0)
        throw std::runtime_error(op + " could not set the permissions of " + text(fresh.path()));
    // Only a privileged process may give a file away; otherwise it stays ours.
    (void)::fchown(fd, copied.owner, copied.group);
    if (!fresh.syncAndClose()) throw std::runtime_error(op + " I/O error writing file " + text(fresh.path()));

    struct stat now;
    if (::stat(target.c_str(), &now) != 0 || !fileIdentity::of(now).sameFileAs(copied)) {
        kRgCalcTag.warning(target + " changed while its replay gain was measured; left as it is");
        return;
    }
    if (!fresh.renameOver(uniString::utf8(target)))
        throw std::runtime_error(op + " could not rename " + text(fresh.path()) + " to " + target + ": " +
                                 std::strerror(errno));
    // The rename itself reaches the disk with the folder.
    const int folder = ::open(folderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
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
