#pragma once
// A base for stand-in decoders that only read a file's header: it decodes
// nothing, and every decoding step ends at once. A test gives readHeader (and,
// where it matters, open or ownsFile).

#include <cstdio>

#include "audio/abstractDecoder.h"
#include "metadata/metadata.h"
#include "support/uniString.h"

namespace testDecoders {

class headerOnlyDecoder : public abstractDecoder {
public:
    decoderOpenResult open(FILE*, const uniString::utf8&, metadata&, pcmCallback) override { return {}; }
    bool decodeStep() override { return false; }
    int djDecodeStep() override { return 0; }
    bool djFinalizeStep() override { return false; }
    int relayDecodeStep() override { return 0; }
    bool relayFinalizeStep() override { return false; }
    int captureDecodeStep() override { return 0; }
    bool captureFinalizeStep() override { return false; }
};

} // namespace testDecoders
