#pragma once
// The earlier name of the shared log capture, kept while test_decodeThread.cpp
// still includes it; new tests include "common/logCapture.h".

#include "common/logCapture.h"

namespace pcmtest {

using logCapture = testLog::capture;

} // namespace pcmtest
