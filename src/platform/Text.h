#pragma once
// Text helpers shared by the whole program. All text is valid UTF-8 in
// std::string; decoding from outside (files, bodies, URL escapes) happens here,
// with U+FFFD for ill-formed input. Lengths that users see are UTF-16 units.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarnwick::Platform {

// True when every byte is below 0x80 (checked eight bytes at a time).
bool IsAscii(std::string_view bytes);

// Number of UTF-16 code units of a valid UTF-8 text.
std::size_t Utf16Length(std::string_view utf8);

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t cp);

// Decodes one code point at `pos` and advances `pos`; each maximal subpart of
// an ill-formed sequence reads as one U+FFFD.
char32_t NextCodePoint(std::string_view utf8, std::size_t& pos);

// Decodes bytes as UTF-8; each maximal subpart of an ill-formed sequence gives one U+FFFD.
std::string DecodeUtf8(std::string_view bytes);

// Simple Unicode case mapping of every code point.
std::string ToUpper(std::string_view text);
std::string ToLower(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool ContainsIgnoreCase(std::string_view text, std::string_view part);
// A-Z folded to a-z only, for protocol names (header names, methods, schemes).
std::string ToLowerAscii(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// The White_Space set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsWhiteSpace(char32_t cp);
std::string_view Trim(std::string_view text);  // White_Space at both ends
std::string_view TrimStart(std::string_view text);
std::string_view TrimEnd(std::string_view text);
bool IsBlank(std::string_view text);  // empty or White_Space only
// Removes the given ASCII characters at both ends (e.g. " /").
std::string_view TrimAscii(std::string_view text, std::string_view chars);
std::string_view TrimAsciiStart(std::string_view text, std::string_view chars);
std::string_view TrimAsciiEnd(std::string_view text, std::string_view chars);

// The number rule: optional blanks (space, U+0009..U+000D) around the digits,
// one optional sign in front, then only U+0000 characters may follow. A value
// outside [min, max] is no number; an unsigned read takes "-" only before zero.
std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max);
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

// An ASCII hexadecimal digit, either case.
bool IsHex(char c);

// Splits at LF, CR and CRLF; a line end at the very end adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);

// Splits at every occurrence of `sep`, keeping empty pieces.
std::vector<std::string_view> Split(std::string_view text, char sep);
// The same at every occurrence of any of the `separators`.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators);

// Decodes the bytes of a text file: a byte-order mark selects UTF-8, UTF-16 or
// UTF-32 (either order) and is dropped; otherwise UTF-8. Invalid input gives U+FFFD.
std::string DecodeTextFile(std::string_view bytes);

// URL decoding: "+" is a blank, "%XX" a byte, "%uXXXX" a UTF-16 unit. Runs of
// bytes are decoded in `charset` (UTF-8 when empty or unsupported); unpaired
// surrogates become U+FFFD.
std::string UrlDecode(std::string_view text, std::string_view charset = {});

// A form body (application/x-www-form-urlencoded) as it is stored: each piece
// between "&" (empty ones too) URL-decoded as UTF-8, followed by a line feed.
std::string FormBodyLines(std::string_view body);

// Shows C0 controls, DEL and C1 controls (U+0080..U+009F) of a valid UTF-8
// text as percent escapes of their UTF-8 bytes ("%0A", "%C2%9B"), so that text
// from a request cannot break a log line or drive the operator's terminal.
std::string EscapeControls(std::string text);

// Text of the status envelopes.
std::string HtmlEncode(std::string_view text);
std::string JavaScriptEscape(std::string_view text);

// Decodes bytes in a named character set (through iconv); nullopt when the name
// is not supported. UTF-8 input is decoded by DecodeUtf8.
std::optional<std::string> DecodeCharset(std::string_view bytes, std::string_view charset);
bool IsCharsetSupported(std::string_view charset);

// True when a "/"-separated path is absolute or has a ".." segment: such a name
// would leave the working directory.
bool LeavesWorkingDirectory(std::string_view path);
// The same, or a NUL in it: the system call would see only the part before it.
bool LeavesWorkingDirectoryOrHoldsNul(std::string_view path);

}  // namespace Tarnwick::Platform
