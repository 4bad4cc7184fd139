#pragma once
// Stores a measured replay gain in an Ogg Vorbis file as the Vorbis comment
// REPLAYGAIN_TRACK_GAIN, appended after the existing comments of the first
// Vorbis stream. The comment header is never patched in place: the editor
// reads the three header packets, rebuilds the comment packet and writes the
// whole file anew, through support/fileReplace (a work file beside it), with
// the header pages re-paged, the stream's audio packets re-paged unchanged,
// and every other page (other logical streams, later chained streams) copied
// as it was. That work file is then renamed over the file, or removed on any
// failure. The caller hands its own working copy, never a
// user's file. Any thread; no state; every failure throws std::runtime_error.

#include <string>

#include "support/uniString.h"

void OGG_addReplayGain(const uniString::utf8& path, const std::string& gainText);
