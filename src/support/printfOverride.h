#pragma once
// The bridge from the program's own printf family (printfOverride.c) to the
// logger.

#ifdef __cplusplus
extern "C" {
#endif

// Logs text as an info line through g_logger. Returns 1 when it was queued,
// 0 when no logger exists or queuing failed (the caller then prints it).
int vt_log_printed_text(const char* text);

#ifdef __cplusplus
}
#endif
