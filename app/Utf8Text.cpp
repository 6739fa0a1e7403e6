#include "app/Utf8Text.h"

#include <boost/locale/utf.hpp>

#include <cstring>
#include <string>

namespace {

bool isScalarValue(wxUint32 c) { return c != 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

} // namespace

wxString decodeCutUtf8(const char* bytes, std::size_t length)
{
    using Utf8 = boost::locale::utf::utf_traits<char>;
    if (bytes == nullptr)
        return wxString();
    if (const void* zero = std::memchr(bytes, 0, length))
        length = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes);
    std::wstring text;
    text.reserve(length);
    const char* p = bytes;
    const char* const end = bytes + length;
    while (p != end) {
        const boost::locale::utf::code_point c = Utf8::decode(p, end);
        if (c == boost::locale::utf::incomplete)
            break; // a character cut at the end: drop it
        if (c == boost::locale::utf::illegal)
            return wxString();
        text.push_back(static_cast<wchar_t>(c));
    }
    return wxString(text.data(), text.size());
}

bool encodesToUtf8(const wxString& text)
{
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        if (!isScalarValue(static_cast<wxUint32>((*it).GetValue())))
            return false;
    }
    return true;
}

wxString encodableOrEmpty(const wxString& text) { return encodesToUtf8(text) ? text : wxString(); }
