#pragma once
// Stores a measured replay gain in a FLAC file as the Vorbis comment
// REPLAYGAIN_TRACK_GAIN, appended to the first VORBIS_COMMENT block (a new
// block with the vendor "vendor=vt_coder" when the file has none). libFLAC
// rewrites the metadata in place when the padding allows; otherwise the whole
// new file replaces it through support/fileReplace (a work file beside it,
// renamed over it; removed on any failure).
// The caller hands its own working copy, never a user's file. Any thread; no
// state; every failure throws std::runtime_error.

#include <string>

#include "support/uniString.h"

void FLAC_addReplayGain(const uniString::utf8& path, const std::string& gainText);
