#pragma once
// Runs the command line of a playlist's command entry ("#!" lines, written by
// the operator into a playlist file) through the system shell.

#include "support/uniString.h"

#include <cstddef>

// The time a command entry may take before it is stopped.
constexpr int kRemoteAppTimeLimitSeconds = 10;
// The most output of a command entry that is kept; a command that writes more
// is stopped there. A few titles need far less.
constexpr std::size_t kRemoteAppMaxOutputBytes = 1u << 20;

// Runs command with /bin/sh -c and returns everything it wrote to its standard
// output (standard error is not captured). Blocks the calling thread until the
// command ends, at most timeLimitSeconds: then the command and everything it
// started in its process group are killed, a warning is logged and the output
// so far is returned. The same happens once it has written more than
// kRemoteAppMaxOutputBytes; the first kRemoteAppMaxOutputBytes are returned.
// Throws std::runtime_error when the command cannot be started, reading fails,
// it does not exit normally or exits with a status other than 0, and when the
// stop flag is set while it runs.
uniString::utf8 runRemoteApp(const uniString::utf8& command,
                             int timeLimitSeconds = kRemoteAppTimeLimitSeconds);
