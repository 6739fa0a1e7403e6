#pragma once

// Log records from threads that wxWidgets did not start (boost threads). wx
// keeps a record of its own for every thread that calls wxLog, and frees it at
// the thread's end only for the threads it started itself: every short-lived
// thread of ours that logged left about 1.3 KiB behind for as long as the
// process ran. A record from such a thread is formatted there and logged on
// the main thread (through the event bus target), with the function, file and
// line of the call; on the main thread, or without a bus target, it is logged
// at once.
//
//     THREAD_LOG_MESSAGE("Connection %d closed (%s)", slot, direction);

#include <wx/log.h>
#include <wx/string.h>

namespace ThreadLog {

void write(wxLogLevel level, const char* file, int line, const char* function, const wxString& text);

} // namespace ThreadLog

#define THREAD_LOG_AT(level, ...) ThreadLog::write(level, __FILE__, __LINE__, __func__, wxString::Format(__VA_ARGS__))
#define THREAD_LOG_MESSAGE(...) THREAD_LOG_AT(wxLOG_Message, __VA_ARGS__)
#define THREAD_LOG_ERROR(...) THREAD_LOG_AT(wxLOG_Error, __VA_ARGS__)
