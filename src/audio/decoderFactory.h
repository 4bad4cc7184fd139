#pragma once
// Makes the decoder for a type word (a file extension or a stream's content subtype),
// compared case-insensitively. The program's decoders are listed once, in
// decoderFactory.cpp; a new decoder adds its words there. Referring to each decoder
// from that list is also what links it into the program.

#include <memory>
#include <string>
#include <vector>

class abstractDecoder;
namespace uniString {
class utf8;
}

class decoderFactory {
public:
    typedef std::unique_ptr<abstractDecoder> (*maker)();
    struct entry {
        std::string type;  // lower case
        maker make;
    };

    // The program's decoders, with the stand-ins of registerDecoder over them.
    decoderFactory();
    // Exactly these decoders (a caller with decoders of its own, such as a test).
    explicit decoderFactory(std::vector<entry> entries);

    // A new decoder, or null for an unknown type (no log line) and for a decoder whose
    // constructor threw ("make " + its text is logged). Thread-safe.
    std::unique_ptr<abstractDecoder> make(const uniString::utf8& type) const;

    // Adds or replaces, for every factory made afterwards with the default constructor,
    // the maker of a type word (null: no decoder for it). For tests that put a stand-in
    // behind code that makes its own factory. Thread-safe.
    static void registerDecoder(const std::string& type, maker m);

    // Whether a live stream (a DJ's or a relay's) of this content subtype can be
    // decoded: only MPEG audio decodes from a stream here. Case-insensitive.
    static bool decodesLive(const std::string& subtype);

private:
    std::vector<entry> m_entries;
};
