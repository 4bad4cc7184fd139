#pragma once
// The one way the program replaces a file that belongs to the operator (the
// configuration, the calendar, written playlists, the replay-gain calculator's
// new versions of audio files): the new text goes into a
// work file beside the target, is flushed to the disk and renamed over the
// target, so that a kill, a full disk or an I/O error leaves the old file or
// the new one and never a part of either. A symbolic link is followed: the
// file at its end is replaced and the link stays.
//
// Work files are named "." + the target's name + ".vtw-" + six characters,
// in the target's folder. A killed run leaves its work file behind (it may
// hold passwords); sweepWorkFiles removes those of earlier runs. A
// scratchFile is a work file of the same pattern that replaces nothing.
//
// Nothing here logs; the callers say what happened in their own words.

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

struct fileReplaceOptions {
    // The text holds passwords: group and others lose every permission.
    bool ownerOnly = false;
    // The permissions of a file that did not exist, less the umask.
    mode_t newFileMode = 0644;
    // Set: exactly these permissions, whatever was there (a file moved into
    // place keeps its own).
    bool exactMode = false;
    mode_t mode = 0;
    // False: the name itself is replaced, and a link there with it.
    bool followLinks = true;
    // Only a new file, under the name itself: anything there, a link
    // included, is left as it is (fails with EEXIST).
    bool mustBeNew = false;
    // The new version of a file the program was handed, not one of its own
    // (a user's audio file): every permission bit stays, the set-id and
    // sticky bits too, and a read-only file is replaced like any other. The
    // owner and group stay where the system allows; bits of an owner or group
    // that could not be kept are dropped.
    bool keepPermissions = false;
};

// Why a file was not replaced. The target is left as it was in every case.
class fileReplaceError : public std::runtime_error {
public:
    enum class stage {
        open,     // the target cannot be written or no work file can be made
        write,    // writing or flushing the work file failed
        replace,  // the rename over the target failed
    };
    fileReplaceError(stage where, const std::string& path, int error, const std::string& cause);

    stage where() const noexcept { return m_where; }
    // The file that failed: the target, or the work file while writing.
    const std::string& path() const noexcept { return m_path; }
    // errno of the failure; 0 for a refusal of our own (a read-only file).
    int error() const noexcept { return m_error; }
    // The system's error text, or the reason for the refusal.
    const std::string& cause() const noexcept { return m_cause; }

private:
    stage m_where;
    std::string m_path;
    int m_error;
    std::string m_cause;
};

// The file a path stands for: symbolic links followed to the end of the
// chain, which need not exist yet. Throws fileReplaceError (stage open) for
// a loop or an unreadable link.
std::string linkTargetTHROW(const std::string& path);

// Replaces (or creates) the file at path with text, through a fileReplacement. The new file keeps the
// owner, group and permissions of the old one where the system allows, and
// is never readable by more people than the old one. A read-only file or
// one that is not a regular file is refused. Returns the path of the file
// written (the end of the link chain). Throws fileReplaceError.
std::string replaceFileTHROW(const std::string& path, const std::string& text,
                             const fileReplaceOptions& options = fileReplaceOptions());

// A replacement in progress, for a text too large to hold at once: the
// constructor checks the target (the end of path's link chain) and makes the
// work file with its permissions, write(), descriptor() or stream() fill it,
// and commitTHROW flushes it and renames it over the target. A caller that
// must check the target just before the rename calls flushTHROW first, so
// that the check comes after the slow flush. Without a commit the work file
// is removed. One owner; not copyable. Throws fileReplaceError.
class fileReplacement {
public:
    explicit fileReplacement(const std::string& path, const fileReplaceOptions& options = fileReplaceOptions());
    ~fileReplacement();
    fileReplacement(const fileReplacement&) = delete;
    fileReplacement& operator=(const fileReplacement&) = delete;

    // The work file, open for writing.
    int descriptor() const noexcept;
    // The work file as a stdio stream (made on the first call, on the same
    // offset as descriptor()); use one or the other. Throws (stage write).
    std::FILE* stream();
    // The file that commitTHROW replaces.
    const std::string& target() const noexcept;
    const std::string& workPath() const noexcept;
    void write(const std::string& text);
    // Flushes the work file to the disk and closes it; nothing more can be written.
    void flushTHROW();
    void commitTHROW();

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

// A work file that replaces nothing: a file the program keeps for itself
// while it works, made exclusively (never through a link, mode 0600) as
// folder + "." + name + ".vtw-" + six characters, locked while the object
// lives so that no sweep takes it, and removed when the object goes. Throws
// fileReplaceError, whose path is then the pattern.
class scratchFile {
public:
    scratchFile(const std::string& folder, const std::string& name);
    ~scratchFile();
    scratchFile(const scratchFile&) = delete;
    scratchFile& operator=(const scratchFile&) = delete;

    int descriptor() const noexcept;
    const std::string& path() const noexcept;
    void write(const std::string& text);

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};

// Removes the work files that earlier runs left beside path's target:
// regular files of ours, of the pattern above, that no writer holds (a
// writer keeps its work file locked), so that a write in flight is never
// taken. Returns the paths removed.
std::vector<std::string> sweepWorkFiles(const std::string& path);
// The same for every work file in the folder, whatever its target.
// beforeRemoval, when set, sees each one just before it goes, with a
// descriptor open for reading while the sweep holds its lock (to read what a
// killed run noted in a scratchFile).
typedef std::function<void(const std::string& path, int descriptor)> sweepHook;
std::vector<std::string> sweepWorkFilesIn(const std::string& folder, const sweepHook& beforeRemoval = sweepHook());
