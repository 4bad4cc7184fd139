#pragma once
// Stores a measured replay gain in an MP3 or AAC file as the ID3v2 user-text
// frame TXXX "replaygain_track_gain". Three ways:
//   1. an ID3v2.3/2.4 tag with room in its padding: the frame goes into the
//      padding, in place, and the file keeps its length;
//   2. too little padding: the tag grows by the frame;
//   3. no ID3v2 tag: a new version-3 tag in front, with the texts of an
//      ID3v1 tag if the file has one.
// Ways 2 and 3 replace the file through support/fileReplace (a work file
// beside it, renamed over it; removed on any failure).
// The caller hands its own working copy, never a user's file. Any thread; no
// state; every failure throws std::runtime_error.

#include <cstdint>
#include <string>
#include <vector>

#include "support/uniString.h"

class metadata;

typedef std::vector<std::uint8_t> tagBuffer;

void addReplayGain(const uniString::utf8& path, const std::string& gainText);

// Frames in the form of a tag of that major version (3: big-endian sizes, 4:
// syncsafe); encoding byte 0, both flag bytes 0.
tagBuffer makeTextFrame(const std::string& id, const std::string& text, int version);
tagBuffer makeCommentFrame(const std::string& description, const std::string& text, int version);
tagBuffer makeUserTextFrame(const std::string& description, const std::string& value, int version);
// "ID3", version, revision 0, flags 0, syncsafe size, the frames; no padding.
// Throws "Size too big. " + size above 10,240,000 bytes.
tagBuffer makeTag(const std::vector<tagBuffer>& frames, int version);
// TIT2, TPE1, TALB, TYER, TCON and COMM from the record (ASCII only), then the
// TXXX frame.
tagBuffer buildNewTag(int version, const std::string& gainText, const metadata& tags);
