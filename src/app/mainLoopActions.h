#pragma once
// What the main loop does when one of the process events wins its wait.
// Main thread only.

// Sets the stop flag, which ends the loop.
void requestQuit() noexcept;
// SIGWINCH: the decode thread ends the playing track and clears the flag.
void requestNextTrack();
// SIGHUP: every log element starts a new generation.
void rotateLogs();
// SIGUSR1: the playlist manager loads its playlist again.
void requestReloadPlaylist();
// SIGUSR2: switches the shuffle option through the same path as the admin
// API, with its change notification. A failure is logged, not thrown.
void toggleShuffle();
