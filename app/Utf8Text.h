#pragma once

// The one decoder for text that comes from outside the process: hub messages,
// DNS-SD TXT records and command-pipe requests.

#include <wx/string.h>

#include <cstddef>

// Decodes UTF-8 text that a length limit may have cut. The text ends at its
// first zero byte; a multi-byte character cut off at the end is dropped. Only
// valid UTF-8 is accepted: an overlong form (C0 80, E0 80 80, ...), a surrogate
// or a value above U+10FFFF anywhere gives the empty text. The result always
// encodes back to UTF-8.
wxString decodeCutUtf8(const char* bytes, std::size_t length);

// True when every character of the text is a Unicode scalar value other than
// U+0000, so that the text encodes to UTF-8 and back unchanged.
bool encodesToUtf8(const wxString& text);

// The text itself when it encodes to UTF-8, else the empty text: for texts that
// another conversion (the C library's multibyte one) made from outside bytes.
wxString encodableOrEmpty(const wxString& text);
