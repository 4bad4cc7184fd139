#pragma once
// The replay-gain calculator: measures the playlist files that will play soon
// and stores the gain in their tags, so the decode thread finds it when they
// play. Each file is measured and tagged on a private copy in
// replaygaintmpdir; only a copy that was tagged replaces the user's file, and
// only as a complete new file made in the file's own folder (its owner, group
// and permissions kept where the system allows), flushed to the disk and
// renamed over it (support/fileReplace), and only when the program's own
// reader finds the gain in the new tag. A file that changed while it was
// measured is left alone. What a run that was cut short left behind (the work
// copy and its note in replaygaintmpdir, the work file of a new version
// beside a user's file) is removed, with a line each, once nothing holds it:
// the work folder's at the thread's start, with the new versions the notes
// name, and a music folder's before the first new version is made in it.
// Another running instance's files in flight stay: it holds them locked.
//
// It also holds the start gate: the decode thread and the broadcasters wait
// until replaygainrunahead files were handed out, or there is nothing to do.
// Run as Tthread<replayGainCalculator>, started by the main body after the
// endpoints and before the decode thread, joined after the stop flag is set;
// every wait of its thread is woken by the stop flag.

#include <cstdint>
#include <set>
#include <string>

#include "support/uniString.h"

class replayGainDecoding;
class replayGainFiles;
class startGate;

class replayGainCalculator {
public:
    // None is owned; all outlive the calculator.
    replayGainCalculator(replayGainFiles& files, startGate& gate, const replayGainDecoding& decoding) noexcept
        : m_files(files), m_gate(gate), m_decoding(decoding) {}
    virtual ~replayGainCalculator() = default;
    replayGainCalculator(const replayGainCalculator&) = delete;
    replayGainCalculator& operator=(const replayGainCalculator&) = delete;

    // The thread body; returns 0 once the stop flag is set, after opening the gate.
    int operator()();

    // The next file to measure (empty: none queued). Opens the gate when one
    // is taken after replaygainrunahead files were, and when none is queued.
    uniString::utf8 takeFile();

    // Takes one file and measures it; throws what the file's failure says.
    // Calculator thread (the tests call it directly).
    void processNextFile();
    // Whether the file's tags carry a replay gain already.
    bool fileHasReplayGain(const uniString::utf8& path);
    // Measures and tags one file through a private copy.
    void calcFileGain(const uniString::utf8& path);

private:
    // Decodes and measures the copy and tags it; true when a tag was written.
    bool analyzeFile(const uniString::utf8& tempPath, const uniString::utf8& extension);
    // Whether the file's tags, read as a file of that extension, carry a gain.
    bool tagsCarryGain(const uniString::utf8& path, const uniString::utf8& extension);

    replayGainFiles& m_files;
    startGate& m_gate;
    const replayGainDecoding& m_decoding;
    std::uint64_t m_taken = 0;  // files handed to this calculator
    std::set<std::string> m_sweptFolders;  // users' folders cleared of stale work files
};
