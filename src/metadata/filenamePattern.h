#pragma once

// Titles from file names: a pattern such as "*/%N.*" is compiled into parse states,
// and a path is matched against it from its end towards its start, giving tokens keyed
// by ID3v2 frame identifier ("TIT2" -> title).
//
// Pattern language:
//   %N title (TIT2)   %R artist (TPE1)   %A album (TALB)   %G genre (TCON)
//   %Y four-digit year (TYER)   %# a run of digits (no token)   %% a literal "%"
//   *  any text (no token)   [ ... ] an optional sequence (not nested)
//   anything else is literal text, matched case-sensitively.

#include "support/uniString.h"

#include <cstddef>
#include <map>
#include <memory>

class filenameMetadata
{
public:
    typedef std::map<uniString::utf8, uniString::utf8> tokenMap;

    filenameMetadata();
    ~filenameMetadata();
    filenameMetadata(const filenameMetadata&) = delete;
    filenameMetadata& operator=(const filenameMetadata&) = delete;

    // Throws std::runtime_error on a bad pattern (and uniString::badUnicodeData when it is
    // not UTF-8). After a failure the parser must be given a pattern again before parse.
    void setPattern(const uniString::utf8& pattern);

    // Throws std::runtime_error when the name does not fit the pattern; the tokens of an
    // earlier successful parse then stay as they were.
    void parse(const uniString::utf8& name);

    // A missing identifier is added with empty text.
    uniString::utf8& operator[](const uniString::utf8& id);
    const tokenMap& getTokens() const;
    size_t countTokens() const;
    void deleteToken(const uniString::utf8& id);

    class impl;

private:
    std::unique_ptr<impl> m_impl;
};
