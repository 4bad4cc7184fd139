#pragma once
// One title change on its way to the streaming servers. A plain value that owns what
// it holds; copies cross threads (one owner at a time).

#include "metadata/metadata.h"
#include "support/uniString.h"

#include <cstdint>
#include <ctime>

class trackInfo {
public:
    trackInfo() = default;
    // The metadata is copied with the record's copy rule, so the copy names this
    // system in "TENC" unless the source already had one.
    trackInfo(const uniString::utf8& title, const metadata& tags, time_t sendTime);

    // A finished display title to send unchanged (DJ title update, relayed title).
    bool& streamTitleFlag() noexcept { return m_plainTitle; }
    // m_xml holds the song form (version-2 message 0x3901) of metadata XML.
    bool& xmlSongFormFlag() noexcept { return m_xmlSongForm; }
    // m_xml holds the frame-identifier form (version-2 message 0x3902).
    bool& xmlFrameIdFormFlag() noexcept { return m_xmlFrameIdForm; }

    uniString::utf8 m_title;         // the title, or a playlist track's full path
    uniString::utf8 m_xml;           // XML metadata from a version-2 source
    metadata m_metadata;             // empty when the source gave none
    uniString::utf8 m_extensionXml;  // current and upcoming playlist titles
    time_t m_sendTime = 0;           // seconds since the epoch; 0 until stamped
    std::int64_t m_sendTimeMs = 0;   // the same to the millisecond; 0: only m_sendTime was set
    // The part of the send time that waits for the audio queued before the title's own in
    // the endpoint's ring and its sink: void once that audio is thrown away.
    std::int64_t m_queuedAudioMs = 0;
    // Audio of the source that plays before the title's own (what waits in a relay's ring):
    // added to every endpoint's send time when the title is handed out.
    std::int64_t m_sourceAheadMs = 0;

    // Stamps both send times; the whole seconds round up, so neither form is early.
    void setSendTimeMs(std::int64_t epochMs) noexcept
    {
        m_sendTimeMs = epochMs;
        m_sendTime = static_cast<time_t>((epochMs + 999) / 1000);
    }
    // The send time in epoch milliseconds, from whichever form was set.
    std::int64_t sendTimeMs() const noexcept
    {
        return m_sendTimeMs != 0 ? m_sendTimeMs : static_cast<std::int64_t>(m_sendTime) * 1000;
    }
    bool m_plainTitle = false;
    bool m_xmlSongForm = false;
    bool m_xmlFrameIdForm = false;
};
