#pragma once
// Where the decode thread's next playlist track comes from. The playlist
// manager implements it; the decode thread is its only caller.

#include "support/uniString.h"

class trackSource {
public:
    virtual ~trackSource() = default;

    // The path of the next entry to play; empty when nothing can be played now.
    // Decode thread; blocks at most while a command entry runs. Throws the
    // failure of a command entry (that entry is then skipped).
    virtual uniString::utf8 nextTrack() = 0;
    // The XML of the current and upcoming titles for the entry nextTrack gave
    // last (empty before the first). Decode thread; reads those files' tags.
    virtual uniString::utf8 upcomingTitlesXml() = 0;
    // Reads the playlist's files afresh before the next nextTrack, after a long
    // run of tracks that failed (a folder renamed while running). Decode
    // thread; does not block.
    virtual void reload() = 0;
    // nextTrack gave nothing to play: reads the master playlist's file again
    // when it is no longer queued (it gave no entries, or could not be read),
    // so that files that have appeared since, under a wildcard over a folder
    // that was empty, play from the next nextTrack. Logs nothing while the
    // file still gives no entries. Decode thread; reads the file and folders.
    virtual void rereadEmpty() = 0;
};
