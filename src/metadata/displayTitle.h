#pragma once
// The display title of a song by the option displaymetadatapattern (default
// "%R[ - ]%N"). Used for the titles of upcoming playlist entries and by the
// version-1 title sender.
//
// Pattern codes: %R artist, %A album, %N title, %Y year, %G genre, %g the
// option genre, %t streamtitle, %u streamurl, %% a percent sign. "[" ... "]"
// is written only when the field inserted just before it was not empty (so
// never at the start); the brackets themselves are never written. "%" before
// any other character gives that character alone.

#include <string>

std::string formatDisplayTitle(const std::string& artist, const std::string& album, const std::string& title,
                               const std::string& year, const std::string& genre);

// The same with an explicit pattern and station fields, read from nothing else.
std::string formatDisplayTitle(const std::string& pattern, const std::string& artist, const std::string& album,
                               const std::string& title, const std::string& year, const std::string& genre,
                               const std::string& stationGenre, const std::string& streamTitle,
                               const std::string& streamUrl);
