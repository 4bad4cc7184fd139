#pragma once
// The three 1 MiB byte rings of the live sources. The main body creates them before any decoder
// or the capture runs and deletes them after the decode thread and the capture have ended; null
// outside that time.
//   g_djAudioFifo      the DJ's compressed stream: written by the DJ protocols, read by the MP3
//                      decoder's DJ steps
//   g_captureAudioFifo raw PCM of the sound card: written by the capture thread, read by the WAV
//                      decoder's capture step
//   g_relayAudioFifo   the relayed stream without its in-stream metadata: written by the source
//                      relay, read by the MP3 decoder's relay steps
// Each ring locks itself; the pointers are set only while no reader or writer runs.

class circularBuffer;

extern circularBuffer* g_djAudioFifo;
extern circularBuffer* g_captureAudioFifo;
extern circularBuffer* g_relayAudioFifo;

// Capacity of each ring.
const unsigned audioFifoBytes = 1048576;
