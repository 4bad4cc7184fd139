#pragma once
// Flags the application control sets and the audio pipeline reads, shared
// between threads without a lock. The main body resets them at every run.

#include <atomic>

// Non-zero asks the decode thread to end the playing track (signal, admin
// path or API); the decode thread sets it back to 0 when it has done so.
extern std::atomic<int> g_nextTrack;

// Pending shift of the output in seconds, written by the admin interface:
// negative inserts silence, positive skips audio. The distribution buffer
// takes it with an exchange and puts back what is still to skip.
extern std::atomic<double> g_timeShift;

// True while a sound-card capture runs; makes the capture the active source.
extern std::atomic<bool> g_captureActive;
