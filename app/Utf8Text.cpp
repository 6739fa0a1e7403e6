#include "app/Utf8Text.h"

wxString decodeCutUtf8(const char* bytes, std::size_t length)
{
    // Find where the last character starts and drop it when it is incomplete.
    std::size_t start = length;
    while (start > 0 && length - start < 4 && (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80)
        --start;
    if (start > 0) {
        const unsigned char lead = static_cast<unsigned char>(bytes[start - 1]);
        std::size_t need = 1;
        if ((lead & 0xE0) == 0xC0)
            need = 2;
        else if ((lead & 0xF0) == 0xE0)
            need = 3;
        else if ((lead & 0xF8) == 0xF0)
            need = 4;
        if (need > 1 && length - (start - 1) < need)
            length = start - 1;
    }
    // wx decodes four-byte forms above U+10FFFF into characters that it cannot
    // encode again; such text is invalid UTF-8.
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0xF5 || (b == 0xF4 && i + 1 < length && static_cast<unsigned char>(bytes[i + 1]) >= 0x90))
            return wxString();
    }
    return wxString::FromUTF8(bytes, length);
}
