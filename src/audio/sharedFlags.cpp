/*
 * Defines the flags in their idle state, with nothing requested.
 */
#include "audio/sharedFlags.h"

std::atomic<int> g_nextTrack{0};
std::atomic<double> g_timeShift{0.0};
std::atomic<bool> g_captureActive{false};
