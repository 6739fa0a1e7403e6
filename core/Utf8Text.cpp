#include "core/Utf8Text.h"

#include <boost/locale/utf.hpp>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

bool isScalarValue(wxUint32 c) { return c != 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

const wchar_t kHexDigits[] = L"0123456789abcdef";

// \xHH: a control character, or a byte that is not UTF-8. Four bytes.
void appendByteEscape(std::wstring& out, unsigned byte)
{
    out += L"\\x";
    out += kHexDigits[(byte >> 4) & 0xF];
    out += kHexDigits[byte & 0xF];
}

} // namespace

wxString decodeCutUtf8(const char* bytes, std::size_t length, TextEnd textEnd)
{
    using Utf8 = boost::locale::utf::utf_traits<char>;
    if (bytes == nullptr)
        return wxString();
    if (const void* zero = std::memchr(bytes, 0, length)) {
        length = static_cast<std::size_t>(static_cast<const char*>(zero) - bytes);
        textEnd = TextEnd::Own; // the text's own terminator
    }
    std::wstring text;
    text.reserve(length);
    const char* p = bytes;
    const char* const end = bytes + length;
    while (p != end) {
        const char* const at = p;
        const boost::locale::utf::code_point c = Utf8::decode(p, end);
        if (c == boost::locale::utf::incomplete && textEnd == TextEnd::Cut)
            break; // a character that the client's bound cut: drop it
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete) {
            // One byte at a time: the bytes after it may start a valid character.
            appendByteEscape(text, static_cast<unsigned char>(*at));
            p = at + 1;
            continue;
        }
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


namespace {

// Characters that reorder or break the line on a terminal that honours them:
// the line and paragraph separators and the bidirectional embeddings,
// overrides and isolates.
bool isLayoutControl(wxUint32 c) { return (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

std::size_t utf8Bytes(wxUint32 c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The shown form of one character, appended to out; returns its UTF-8 bytes.
std::size_t appendShown(std::wstring& out, wxUint32 c, LineFeeds lineFeeds)
{
    if ((c < 0x20 && c != '\t' && !(c == '\n' && lineFeeds == LineFeeds::Keep)) || c == 0x7F) {
        appendByteEscape(out, c);
        return 4;
    }
    if ((c >= 0x80 && c <= 0x9F) || isLayoutControl(c)) {
        out += L"\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += kHexDigits[(c >> shift) & 0xF];
        return 6;
    }
    if (!isScalarValue(c)) {
        out += wchar_t(0xFFFD);
        return 3;
    }
    out += static_cast<wchar_t>(c);
    return utf8Bytes(c);
}

} // namespace

wxString safeText(const wxString& text, std::size_t limit, LineFeeds lineFeeds, std::size_t receivedBytes)
{
    std::size_t whole = receivedBytes;
    if (whole == 0) {
        for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
            whole += utf8Bytes(static_cast<wxUint32>((*it).GetValue()));
    }
    const std::wstring mark = wxString::Format(" [... cut, %zu bytes]", whole).ToStdWstring();
    const std::size_t markBytes = mark.size(); // ASCII
    std::wstring out;
    out.reserve(std::min(text.length(), limit) + 16);
    std::size_t used = 0;
    std::size_t keep = 0; // the length of out that leaves room for the mark
    bool over = false;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
        used += appendShown(out, static_cast<wxUint32>((*it).GetValue()), lineFeeds);
        if (used > limit) {
            over = true;
            break;
        }
        if (used + markBytes <= limit)
            keep = out.size();
    }
    if (!over && receivedBytes == 0)
        return wxString(out.data(), out.size());
    out.resize(keep);
    out += mark;
    return wxString(out.data(), out.size());
}
