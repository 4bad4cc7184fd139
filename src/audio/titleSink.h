#pragma once
// Where the decode thread's titles go, and what it tells the output about the
// kind of audio that follows. The source-and-endpoint manager implements it.
// Every call comes from the decode thread (titles also from others), takes the
// implementation's own locks briefly and copies what it is given.

class activeSource;
class trackInfo;

class titleSink {
public:
    virtual ~titleSink() = default;

    // Remembers info as the source's latest title and, when that source owns
    // the output, hands it to every endpoint. addLatency: a cross-fade delays it.
    virtual void putMetadata(const trackInfo& info, const activeSource& source, bool addLatency) = 0;
    // Hands the source's remembered title out again; unless force, only when
    // the source is not the one whose title went out last.
    virtual void replaySourceMetadata(const activeSource& source, bool addLatency, bool force) = 0;
    // True while a live source (DJ, relay, sound card) is on the air, false for
    // the playlist: the output's stall handling treats live audio differently.
    virtual void setTimedContent(bool timed) = 0;
};
