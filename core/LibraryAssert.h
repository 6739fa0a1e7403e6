#pragma once

// wxWidgets' assertions as the client shows them. wx's own handler prints
// each one with a call stack on standard error, every time it fails; this one
// logs it as an error through the program's log (ThreadLog, from any thread),
// without a stack, once for each place (file and line) in the library.

#include <wx/string.h>

namespace LibraryAssert {

// Makes report the handler of every wxWidgets assertion of the process.
void install();

// The handler: logs "wxWidgets assertion failed at FILE:LINE in FUNCTION():
// CONDITION (MESSAGE)" the first time this place fails, nothing after that.
void report(const wxString& file, int line, const wxString& function, const wxString& condition,
            const wxString& message);

} // namespace LibraryAssert
