#pragma once
// Where the replay-gain calculator takes the files it measures from. The
// playlist manager implements it, from the playlists loaded for replay gain.

#include "support/uniString.h"

class replayGainFiles {
public:
    virtual ~replayGainFiles() = default;

    // The next file queued for measuring (each queued file once); empty when
    // nothing is queued. Calculator thread; takes the implementation's lock
    // for the call only.
    virtual uniString::utf8 nextReplayGainPath() = 0;
};
