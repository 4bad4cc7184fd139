#pragma once
// Finds the frames in a stream of MPEG audio (Layers I to III of MPEG-1, 2 and 2.5) and, when
// asked, of AAC in ADTS packets, from bytes that come in pieces of any size. The usual
// resync: out of step (at the start, after a restart, after bytes that are no frame) a header
// starts a frame only when another header of the same stream stands where that frame ends;
// in step, a frame that starts where the last one ended and belongs to the same stream is
// taken as it comes. So neither a stream joined mid-frame nor a false header in audio data or
// junk is taken for a frame, and no byte of a real frame is skipped looking for one.
// Everything that is no frame is passed on as loose bytes, in stream order.
//
// One thread at a time; nothing here allocates after construction or throws.

#include <cstddef>
#include <cstdint>
#include <memory>

class mpegFrameSync {
public:
    enum class kind { mpeg, adts };

    struct frame {
        kind type;
        const std::uint8_t* data;  // the whole frame, header first; valid during the call
        std::uint32_t bytes;
        std::uint32_t samples;     // per channel
        std::uint32_t sampleRate;
    };

    // Where the frames and the loose bytes go, called during add and restart.
    class receiver {
    public:
        virtual void frameFound(const frame& f) = 0;
        virtual void looseBytes(const std::uint8_t* data, std::size_t n) = 0;

    protected:
        ~receiver() = default;
    };

    // The bytes held between calls at most: a frame not yet whole, or a header not yet
    // confirmed with the bytes up to the next one.
    static constexpr std::size_t kMostHeld = 16384;

    // adts: AAC packets count as frames too; without it they are loose bytes.
    explicit mpegFrameSync(bool adts);

    void add(const std::uint8_t* data, std::size_t n, receiver& out) noexcept;
    // The stream breaks here (its source dropped bytes): what is held is loose, and the next
    // byte is searched afresh.
    void restart(receiver& out) noexcept;
    // The stream has ended: a header that waited for bytes that will not come starts no frame,
    // so the frames held behind it are found; what is left is loose. Then as after restart.
    void finish(receiver& out) noexcept;

    std::size_t held() const noexcept { return m_length; }
    bool inStep() const noexcept { return m_inStep; }

private:
    struct header;
    // ending: no byte follows those held.
    void scan(receiver& out, bool ending) noexcept;
    // The header of the given kind at p (enough bytes held), invalid when there is none.
    header headerAt(const std::uint8_t* p, kind type) const noexcept;

    const bool m_adts;
    std::unique_ptr<std::uint8_t[]> m_window;
    std::size_t m_length = 0;  // bytes held in m_window, from its start
    bool m_inStep = false;
    // The last frame's header, for the frame that must follow it.
    kind m_lastKind = kind::mpeg;
    std::uint8_t m_last[7] = {};
};
