#pragma once
// The hub of the server output. start creates, for every configured endpoint
// in order, its encoder thread, its broadcaster thread and (version 1) its
// title thread (a version-2 broadcaster sends its titles itself), and owns them until stop. At run time it answers which source
// owns the output (capture, DJ, relay, playlist), remembers the last title of
// each source, and hands the titles of the owning source to every endpoint's
// metadata sink, stamped with a send time delayed by the audio still waiting
// for that endpoint.
//
// Lock order: the manager's lock first; inside it only the DJ manager, the
// source relay, the encoder rings and the sinks' queues are asked, none of
// which calls back into the manager.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "audio/activeSource.h"
#include "audio/titleSink.h"

class baseBroadcaster;
class sourceSelector;
class startGate;
class trackInfo;

class sourceAndEndpointManager final : public titleSink {
public:
    sourceAndEndpointManager();
    // Stops what still runs.
    ~sourceAndEndpointManager() override;
    sourceAndEndpointManager(const sourceAndEndpointManager&) = delete;
    sourceAndEndpointManager& operator=(const sourceAndEndpointManager&) = delete;

    // Main thread, at start-up. An endpoint whose settings can make no
    // encoder is refused with an error line naming it and the setting, and
    // the others start. Throws the thread errors; what was started before
    // stays running until stop.
    void start();
    // Main thread, after the stop flag was set: joins the title and
    // broadcaster threads, then the encoders, and deletes them all.
    void stop();

    // Main thread, before start: who owns the output (null: the sound card's
    // flag, else the playlist) and the gate at which the broadcasters of the
    // next start wait (null: they do not wait). Neither is owned; the main
    // body sets both back to null after stop.
    void setSourceSelector(const sourceSelector* selector);
    void setStartGate(startGate* gate);

    // Remembers the title as the source's latest and, when that source owns
    // the output, hands it to every endpoint's sink.
    void putMetadata(const trackInfo& info, const activeSource& source, bool addLatency) override;
    // Hands the source's remembered title out again; unless force, only when
    // the source is not the one whose title went out last.
    void replaySourceMetadata(const activeSource& source, bool addLatency, bool force) override;
    // The source's remembered title for that broadcaster's endpoint alone (a
    // stream that has just logged in again: its server lost the title, the
    // others did not), timed from the live audio.
    void replayToEndpoint(const activeSource& source, const baseBroadcaster& endpoint);
    void forgetSourceMetadata(const activeSource& source);
    // That broadcaster's listeners start again from the live audio (its
    // login emptied the ring): its endpoint's waiting titles no longer wait for
    // the audio that was queued before them. The broadcaster's own thread.
    void titlesToLiveAudio(const baseBroadcaster& endpoint);
    // Hands the flag to the broadcast stall manager (when there is one).
    void setTimedContent(bool timed) override;

    // Which source owns the output, as the selector says: none while
    // stopping, then capture, a DJ on the air, a relayed stream, the
    // playlist. Takes no lock of the manager.
    activeSource getActiveSource();

    // Between start and stop only (main thread, special-file converter).
    unsigned broadcasterCount();
    // Throws "broadcaster index <i> out of range".
    baseBroadcaster& getBroadcaster(unsigned index);
    // The name of the endpoint that broadcaster belongs to, as it was when
    // the broadcaster started; throws as getBroadcaster.
    std::string broadcasterName(unsigned index);
    // The broadcaster of the endpoint at that position of the configured
    // list (the index the special-file converter knows it by); null when
    // that endpoint was refused or there is no such endpoint.
    baseBroadcaster* endpointBroadcaster(std::size_t endpointIndex);

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};

// Created before the program's entry and kept across admin restarts.
extern sourceAndEndpointManager g_sourceAndEndpointManager;

// Milliseconds after now at which a title reaches the listeners of an
// endpoint: (bufferedBytes + sinkBytes) / (bitRate / 8) seconds, plus
// crossfadeSeconds, plus fudgeSeconds, truncated toward zero. A bit rate
// below 8 bit/s counts as 8. Each endpoint has its own: a title is timed by
// that endpoint's own encoder ring, never by another endpoint's.
std::int64_t sendTimeOffsetMs(unsigned bufferedBytes, int sinkBytes, int bitRate, double crossfadeSeconds,
                              double fudgeSeconds);
