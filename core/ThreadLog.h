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
// A record's text is bounded and made safe to show as the log sinks do it
// (safeText, kLogRecordBytes). The records waiting for the main thread are
// bounded (kPendingLimit, across the process): past it a record is dropped and counted, and once the main
// thread has caught up one line says how many were dropped. flush() logs what
// waits at once (the main thread, before the process ends).
//
//     THREAD_LOG_MESSAGE("Connection %d closed (%s)", slot, direction);

#include <wx/log.h>
#include <wx/string.h>

#include <cstddef>

namespace ThreadLog {

// Records of other threads waiting for the main thread, at most.
constexpr size_t kPendingLimit = 4096;

void write(wxLogLevel level, const char* file, int line, const char* function, const wxString& text);
// The same with the component that wx records; `file`, `function` and
// `component` name static strings.
void write(wxLogLevel level, const char* file, int line, const char* function, const char* component,
           const wxString& text);
// Main thread: logs every waiting record now, and the count of dropped ones.
void flush();
// Records waiting for the main thread.
size_t pending();

} // namespace ThreadLog

#define THREAD_LOG_AT(level, ...) ThreadLog::write(level, __FILE__, __LINE__, __func__, wxString::Format(__VA_ARGS__))
#define THREAD_LOG_MESSAGE(...) THREAD_LOG_AT(wxLOG_Message, __VA_ARGS__)
#define THREAD_LOG_ERROR(...) THREAD_LOG_AT(wxLOG_Error, __VA_ARGS__)
