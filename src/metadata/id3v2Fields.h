#pragma once
// Decoding of an ID3v2 frame body into its field strings (UTF-8, in field order),
// driven by a field-spec string whose letters name the fields:
//   e  one byte: the text encoding of the following "s" fields (0 before any "e")
//   u  an ISO-8859-1 string up to its zero byte, whatever the encoding
//   s  a string in the current encoding (0 Latin-1, 1 UTF-16 with byte-order mark,
//      2 UTF-16 big-endian, 3 UTF-8) up to its zero byte or zero unit
//   l  three bytes of a language code; an empty field unless each lies in "0".."z"
//   c  one byte as decimal text
//   y  all remaining bytes as one big-endian number (its last eight bytes count)
//   b  all remaining bytes as base64
//   +  repeat from the letter before it while data remains
// Any other character is skipped. Decoding stops when the data runs out; empty fields
// at the end of the result are dropped.

#include "support/uniString.h"

#include <cstdint>
#include <vector>

namespace ID3V2 {

// Throws std::runtime_error "not enough data" (an "l" with fewer than 3 bytes left),
// "unknown encoding N" (an "s" under an encoding byte above 3) and
// uniString::badUnicodeData for malformed UTF-8 or UTF-16.
std::vector<uniString::utf8> decodeFrameFields(const std::vector<uint8_t>& body, const char* spec);

}  // namespace ID3V2
