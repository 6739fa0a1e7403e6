#pragma once

// The one decoder for text that comes from outside the process (hub messages,
// DNS-SD TXT records and command-pipe requests), and the one filter that such
// text passes before a person sees it (safeText).

#include <wx/string.h>

#include <cstddef>

// Where the bytes given to decodeCutUtf8 end.
enum class TextEnd {
    // At the text's own end (its terminator, its field's or its message's
    // end): an incomplete character there is the text's own, shown escaped.
    Own,
    // At a length bound of the client's, which may have cut the last
    // character: a character cut there is dropped.
    Cut,
};

// Decodes UTF-8 text from outside, whatever the locale. The text ends at its
// first zero byte. Each byte that is not part of valid UTF-8 (a stray or
// missing continuation byte, an overlong form such as C0 80, a surrogate, a
// value above U+10FFFF) is written as \xHH and decoding goes on at the next
// byte, so such text is shown, never lost, and no zero byte is smuggled in.
// An incomplete character at the end is escaped as well, unless `end` says the
// client cut the text there (not when the text ends at a zero byte before it).
// The result always encodes back to UTF-8.
wxString decodeCutUtf8(const char* bytes, std::size_t length, TextEnd end);

// True when every character of the text is a Unicode scalar value other than
// U+0000, so that the text encodes to UTF-8 and back unchanged.
bool encodesToUtf8(const wxString& text);


// ---- text from outside, as it is shown ----

// How safeText treats a line feed.
enum class LineFeeds {
    Escape, // a field of one line (a name) or a text from outside: \x0a
    Keep,   // a whole reply or log record, whose own lines stay
};

// The widest shown form of a fixed text field of `fieldBytes` bytes, in UTF-8
// bytes: each byte may be shown escaped as four (\xHH), so a field's text is
// never cut.
constexpr std::size_t shownFieldBytes(std::size_t fieldBytes) { return 4 * fieldBytes; }

// The widest a hub's text for the user (ServerMessage, ClientNotice, the list
// of reverse clients) is shown, and the widest log record, in UTF-8 bytes.
constexpr std::size_t kShownTextBytes = 4096;
constexpr std::size_t kLogRecordBytes = 8192;

// The one filter of text that came from outside (a caller, a hub, a device, the
// configuration file) on its way to a person: LIST and DEVICE INFO, replies,
// events and log records.
// - Every C0 control character other than tab (and line feed with
//   LineFeeds::Keep) and DEL is written as \xHH (ESC as \x1b, CR as \x0d); a C1
//   control character (U+0080 to U+009F), a line or paragraph separator
//   (U+2028, U+2029) and a bidirectional control (U+202A to U+202E, U+2066 to
//   U+2069) as \uHHHH (RLO as \u202e); a character that UTF-8 cannot carry as
//   U+FFFD. A backslash stays as it is: the escapes make
//   control characters visible, they are not meant to be read back.
// - A result longer than `limit` UTF-8 bytes is cut at a character boundary
//   (never inside an escape) and ends with " [... cut, N bytes]", N being the
//   length of the whole text in UTF-8 bytes; with the mark it stays within
//   `limit` (the limit must hold the mark, some 30 bytes).
// - receivedBytes: when not 0, `text` is only the beginning of a text of that
//   many bytes, which the caller cut before decoding it; it is marked as cut
//   with that length whatever its own.
// The result is its own fixed point: filtering it again changes nothing.
wxString safeText(const wxString& text, std::size_t limit, LineFeeds lineFeeds = LineFeeds::Escape,
                  std::size_t receivedBytes = 0);
