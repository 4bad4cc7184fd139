#pragma once
// The decoder of Ogg Vorbis files, chained files included. The factory makes it for "ogg".
// Tags come from the first logical stream's comments through the Vorbis-comment mapping;
// every block carries the rate and channel count of its own logical stream, so the sections
// of a chained file pass on one by one. Blocks of at most 4,096 bytes. Files only: every live
// step throws "OGG decoder cannot be used for a ... source". One thread drives a decoder.

#include "audio/abstractDecoder.h"

#include <memory>

class decogg final : public abstractDecoder {
public:
    decogg();
    ~decogg() override;
    decogg(const decogg&) = delete;
    decogg& operator=(const decogg&) = delete;

    // Reads the header, then the first block; "OGG read error" when that read fails.
    decoderOpenResult open(filePtr file, const uniString::utf8& name, metadata& tags, pcmSink& sink) override;
    // Throws the text of the library's open error ("Bitstream does not contain any Vorbis
    // data." for a file that is not Ogg Vorbis). Tags are cleared when the file has no
    // comments. length is the total samples per channel.
    decoderOpenResult readHeader(filePtr file, const uniString::utf8& name, metadata& tags) override;
    // "OGG read error" for a damaged page, "Could not get OGG Vorbis stream info" when the
    // section has no stream information.
    bool decodeStep() override;

    uint32_t feedStep(const liveFeed& feed) override;
    bool finalizeStep(const liveFeed& feed) override;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};
