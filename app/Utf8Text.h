#pragma once

#include <wx/string.h>

#include <cstddef>

// Decodes UTF-8 text that a length limit may have cut: a multi-byte character
// cut off at the end is dropped; any other invalid input gives the empty text.
wxString decodeCutUtf8(const char* bytes, std::size_t length);
