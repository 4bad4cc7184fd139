/*
 * Defines the three shared ring pointers, which start out null.
 */
#include "support/audioFifos.h"

circularBuffer* g_djAudioFifo = nullptr;
circularBuffer* g_captureAudioFifo = nullptr;
circularBuffer* g_relayAudioFifo = nullptr;
