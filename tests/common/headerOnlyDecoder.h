#pragma once
// A base for stand-in decoders that only read a file's header: it decodes
// nothing, and every decoding step ends at once. A test gives readHeader (and,
// where it matters, open).

#include <cstdio>

#include "audio/abstractDecoder.h"
#include "metadata/metadata.h"
#include "support/fileUtils.h"
#include "support/uniString.h"

namespace testDecoders {

class headerOnlyDecoder : public abstractDecoder {
public:
    decoderOpenResult open(filePtr, const uniString::utf8&, metadata&, pcmSink&) override { return {}; }
    bool decodeStep() override { return false; }
    uint32_t feedStep(const liveFeed&) override { return 0; }
    bool finalizeStep(const liveFeed&) override { return false; }
};

} // namespace testDecoders
