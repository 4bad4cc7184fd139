#pragma once
// Makes the decoder for a type word (a file extension or a stream's content subtype),
// compared case-insensitively. Decoders register their words from their own .cpp with
// a static decoderRegistration, so adding one never touches the factory.
//
// Registration runs during static initialisation. An object file in a static library
// that nothing references is left out of the link, so a program that finds decoders
// only through the factory must link vt_audio whole (or reference the decoders).

#include "support/uniString.h"

#include <string>

class abstractDecoder;

class decoderFactory {
public:
    typedef abstractDecoder* (*maker)();

    // A new decoder owned by the caller, or null for a type nobody registered (no log
    // line) and for a decoder whose constructor threw ("make " + its text is logged).
    abstractDecoder* make(const uniString::utf8& type) const;

    // Registers (or replaces) the maker for a lower-case type word. Thread-safe.
    static void registerDecoder(const std::string& type, maker m);
};

// A static object of this type registers a maker for one type word.
struct decoderRegistration {
    decoderRegistration(const char* type, decoderFactory::maker m)
    {
        decoderFactory::registerDecoder(type, m);
    }
};
