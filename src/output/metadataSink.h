#pragma once
// The receiver of timed titles: one in every version-1 title sender and in
// every version-2 broadcaster. The source-and-endpoint manager hands it each
// title of the source that owns the output, stamped with the time at which
// the listeners hear the change; the sink's own thread sends it then.

#include <cstdint>
#include <ctime>
#include <utility>

class metadata;
class trackInfo;
namespace uniString {
class utf8;
}

class metadataSink {
public:
    // {bytes, seconds}
    typedef std::pair<int, double> latencyInfo;

    virtual ~metadataSink() = default;

    // Queue a copy for sending at its send time; never blocks beyond the
    // queue's lock. Called by the manager while it holds its own lock (from
    // the decode thread, the main thread, the live inputs' threads and the
    // stream threads); the caller keeps the original.
    virtual void putTrackInfo(const trackInfo& info) = 0;
    // The same for a plain title (or file name) with its tags: a track info
    // with only these three fields set.
    virtual void putTitle(const uniString::utf8& title, const metadata& tags, time_t sendTime) = 0;
    // A copy of the last track info the sink's thread took from its queue.
    // Any thread; takes the sink's own lock.
    virtual trackInfo lastTaken() = 0;
    // The bytes of audio the sink counts beyond the encoder's output ring and
    // the fudge seconds to add to every send time; the manager uses this.
    // Any thread, under the manager's lock; never blocks for long.
    virtual latencyInfo latency() = 0;
    // The bytes of audio the sink itself holds (0 for one that holds none), and 0.0.
    virtual latencyInfo bufferLatency() = 0;
    // The endpoint's listeners start again from the live audio: the waiting
    // titles no longer wait for the audio queued before them
    // (titlesToLiveAudio). Called by the manager under its lock.
    virtual void titlesToLiveAudio() = 0;
};
