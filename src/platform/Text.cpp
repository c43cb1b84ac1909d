/*
 * Decodes, compares, trims, splits, parses and escapes UTF-8 text held in standard strings and
 * views. SequenceAt decides what is well-formed; NextCodePoint and AppendDecodedUtf8 both rest on
 * it, so reading one character and decoding a whole buffer replace bad bytes alike, and AppendUtf8
 * is the way back from code point to bytes. Case-blind functions compare code points through
 * Upper, while the ones with Ascii in their names work byte by byte. Nothing here keeps changing
 * state between calls, so calls need no order. The trimming and splitting functions return views,
 * so the caller's text must outlive the results.
 */
#include "platform/Text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

namespace Tarnwick::Platform {

// Plain range tests take every char value, negative ones included, and do not depend on the
// locale.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The caller must have checked c with IsHex: anything that is neither a decimal digit nor a
// lower-case letter a to f is treated as A to F.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The length of the well-formed sequence that starts at s[i] (a byte of 0x80
// or more), or 0 with `subpart` set to the length of its maximal subpart: the
// bytes that one U+FFFD stands for (the Unicode "substitution of maximal
// subparts").
std::size_t SequenceAt(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& subpart) {
    unsigned char c = s[i];
    std::size_t len = 0;
    // Bounds for the second byte only; some lead bytes narrow them below, and later bytes may use
    // the full 0x80..0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // E0 80..9F would be an overlong form of a code point below U+0800.
        if (c == 0xE0) lo = 0xA0;
        // ED A0..BF would encode the surrogates U+D800..U+DFFF, which UTF-8 does not allow.
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        // F0 80..8F would be an overlong form of a code point below U+10000.
        if (c == 0xF0) lo = 0x90;
        // F4 90 and up would pass U+10FFFF, the last code point.
        if (c == 0xF4) hi = 0x8F;
    } else {
        // A continuation byte without a lead, or a byte that can start no sequence, is replaced by
        // itself.
        subpart = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char lower = k == 1 ? lo : 0x80;
        unsigned char upper = k == 1 ? hi : 0xBF;
        // The k bytes before the failing one form the subpart. E2 82 41 fails at k = 2, so E2 82
        // gives one U+FFFD and 41 is still read as 'A'. ED A0 80 fails at k = 1, and its other two
        // bytes then fail singly, giving three. The end-of-text test comes first so that a cut
        // sequence is not read past its end.
        if (i + k >= n || s[i + k] < lower || s[i + k] > upper) {
            subpart = k;
            return 0;
        }
    }
    return len;
}

// Decodes bytes as UTF-8 and appends them, each maximal subpart of an
// ill-formed sequence giving one U+FFFD.
void AppendDecodedUtf8(std::string& out, std::string_view in) {
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            // Copy a run of ASCII at once.
            std::size_t j = i + 1;
            // memcpy reads the word without needing s + j to be aligned. A set top bit in one of
            // the eight bytes ends the fast loop, and the byte loop after it finds where the run
            // stops.
            for (std::uint64_t word; j + 8 <= n; j += 8) {
                std::memcpy(&word, s + j, 8);
                if (word & 0x8080808080808080ull) break;
            }
            while (j < n && s[j] < 0x80) ++j;
            out.append(in.data() + i, j - i);
            i = j;
            continue;
        }
        std::size_t subpart = 0;
        if (std::size_t len = SequenceAt(s, n, i, subpart)) {
            out.append(in.data() + i, len);
            i += len;
        } else {
            AppendUtf8(out, kReplacement);
            // The subpart is at least 1, so the loop moves forward on bad input too.
            i += subpart;
        }
    }
}

// The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
bool IsBlankChar(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Maps one code point to one code point, so a mapping that needs several characters is not made.
// The result may differ from the input in byte length, and ill-formed bytes come out as U+FFFD
// because NextCodePoint has already replaced them.
template <class Map>
std::string MapCase(std::string_view text, Map map) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(map(c)));
            ++pos;
            continue;
        }
        char32_t cp = NextCodePoint(text, pos);
        AppendUtf8(out, static_cast<char32_t>(map(static_cast<utf8proc_int32_t>(cp))));
    }
    return out;
}

// ASCII is answered here without a utf8proc lookup; 'A' (65) becomes 'a' (97).
utf8proc_int32_t Lower(utf8proc_int32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    return utf8proc_tolower(c);
}

utf8proc_int32_t Upper(utf8proc_int32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    return utf8proc_toupper(c);
}

}  // namespace

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

// Bytes from 0x80 up must be identical, so É and é differ here. The early size test is valid
// because ASCII case changes keep the length.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool IsAscii(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    // Thirty-two bytes a step for long texts such as uploaded bodies.
    for (; n >= 32; p += 32, n -= 32) {
        std::uint64_t words[4];
        std::memcpy(words, p, 32);
        // ORing the four words lets one test find a top bit set in any of the 32 bytes.
        if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) return false;
    }
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; n > 0; ++p, --n) {
        if (static_cast<unsigned char>(*p) >= 0x80) return false;
    }
    return true;
}

// Counts without decoding, so the result is right only for well-formed UTF-8. "aé😀" is seven bytes
// and gives 1 + 1 + 2 = 4.
std::size_t Utf16Length(std::string_view utf8) {
    // Every lead byte starts a code point; four-byte forms need a surrogate pair.
    auto units = [](unsigned char c) -> std::size_t { return ((c & 0xC0) != 0x80) + (c >= 0xF0); };
    std::size_t n = 0, i = 0;
    // ASCII, most of an answer body, counts eight bytes a step.
    for (std::uint64_t word; i + 8 <= utf8.size(); i += 8) {
        std::memcpy(&word, utf8.data() + i, 8);
        if (!(word & 0x8080808080808080ull)) {
            n += 8;
            continue;
        }
        // Each byte is counted on its own, so a character may straddle two eight-byte steps.
        for (std::size_t k = i; k < i + 8; ++k) n += units(static_cast<unsigned char>(utf8[k]));
    }
    for (; i < utf8.size(); ++i) n += units(static_cast<unsigned char>(utf8[i]));
    return n;
}

// Writes the shortest form and checks nothing: a surrogate or a value above U+10FFFF must be
// replaced by the caller first, as the UTF-16 and UTF-32 decoders do. U+20AC takes the third
// branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Needs pos < s.size(), as the first byte is read unchecked. It moves pos by at least one, which
// is what lets the callers' loops end.
char32_t NextCodePoint(std::string_view s, std::size_t& pos) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    unsigned char c = bytes[pos];
    if (c < 0x80) {
        ++pos;
        return c;
    }
    // Raw bytes (header values) may hold anything: a stray byte must not take
    // the letters after it, nor a cut sequence step past the end.
    std::size_t subpart = 0;
    std::size_t len = SequenceAt(bytes, s.size(), pos, subpart);
    if (len == 0) {
        // Skips just the bytes that this one U+FFFD stands for, leaving pos on the next byte to be
        // judged afresh.
        pos += subpart;
        return kReplacement;
    }
    // Keeps the payload bits of the lead byte: five, four or three for lengths two, three and
    // four. For E2 82 AC that is 2, then 0x82, then 0x20AC as six bits come in from each later
    // byte.
    char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (bytes[pos + k] & 0x3F);
    pos += len;
    return cp;
}

std::string DecodeUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    AppendDecodedUtf8(out, bytes);
    return out;
}

std::string ToUpper(std::string_view text) { return MapCase(text, Upper); }
std::string ToLower(std::string_view text) { return MapCase(text, Lower); }

// Each side has its own index because equal characters can differ in byte length: 'ſ' (two bytes)
// has the capital 'S', as 's' (one byte) does. Comparing x and y first saves the mapping when they
// are already the same.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t x = NextCodePoint(a, i);
        char32_t y = NextCodePoint(b, j);
        if (x != y && Upper(static_cast<utf8proc_int32_t>(x)) != Upper(static_cast<utf8proc_int32_t>(y))) {
            return false;
        }
    }
    // The loop stops with the shorter text, so both must be used up; otherwise "ab" would equal
    // "abc".
    return i == a.size() && j == b.size();
}

// An empty prefix matches every text. The prefix may take more or fewer bytes than the part of the
// text it matches.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    std::size_t i = 0, j = 0;
    while (j < prefix.size()) {
        if (i >= text.size()) return false;
        char32_t x = NextCodePoint(text, i);
        char32_t y = NextCodePoint(prefix, j);
        if (x != y && Upper(static_cast<utf8proc_int32_t>(x)) != Upper(static_cast<utf8proc_int32_t>(y))) {
            return false;
        }
    }
    return true;
}

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
    // A byte search is enough after mapping: both sides are then well-formed UTF-8, where a match
    // cannot begin inside a character. An empty part is found in every text.
    return ToUpper(text).find(ToUpper(part)) != std::string::npos;
}

// The code points with the Unicode White_Space property. The zero-width space U+200B and the byte
// order mark U+FEFF are not among them, so trimming keeps both.
bool IsWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view TrimStart(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decodes on a copy, so that pos still points at the first character to keep when the loop
        // breaks.
        std::size_t next = pos;
        if (!IsWhiteSpace(NextCodePoint(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view TrimEnd(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Walks back over continuation bytes to the lead byte, since NextCodePoint reads only
        // forwards. For a final U+3000 (E3 80 80) start moves back two bytes to E3.
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t p = start;
        if (!IsWhiteSpace(NextCodePoint(text, p))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view Trim(std::string_view text) { return TrimEnd(TrimStart(text)); }

bool IsBlank(std::string_view text) { return TrimStart(text).empty(); }

// `chars` is a set of single bytes, not a prefix to remove. A text made up of nothing else gives
// an empty view.
std::string_view TrimAsciiStart(std::string_view text, std::string_view chars) {
    std::size_t b = text.find_first_not_of(chars);
    return b == std::string_view::npos ? std::string_view{} : text.substr(b);
}

std::string_view TrimAsciiEnd(std::string_view text, std::string_view chars) {
    std::size_t e = text.find_last_not_of(chars);
    return e == std::string_view::npos ? std::string_view{} : text.substr(0, e + 1);
}

std::string_view TrimAscii(std::string_view text, std::string_view chars) {
    return TrimAsciiEnd(TrimAsciiStart(text, chars), chars);
}

namespace {

// Reads sign and magnitude by the number rule; false when the text is no number.
bool ReadNumber(std::string_view text, bool& negative, std::uint64_t& magnitude) {
    std::size_t i = 0, n = text.size();
    while (i < n && IsBlankChar(text[i])) ++i;
    // Both outputs are written even when the function returns false, so callers must test the
    // result before using them.
    negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::size_t digits = i;
    magnitude = 0;
    bool overflow = false;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        unsigned d = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. At
        // 1844674407370955161 a further 5 still fits and gives UINT64_MAX, while a further 6
        // overflows. The scan goes on after an overflow, with the flag kept until the end.
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        else magnitude = magnitude * 10 + d;
        ++i;
    }
    // Empty text, blanks alone or a sign alone hold no digit and are no number.
    if (i == digits) return false;
    while (i < n && IsBlankChar(text[i])) ++i;
    while (i < n && text[i] == '\0') ++i;
    // After the digits come optional blanks, then optional NULs, and nothing more: "42 " is a
    // number, "42x" is not.
    if (i != n || overflow) return false;
    return true;
}

}  // namespace

// Both bounds are inclusive. A value out of range gives nullopt, just as text that is no number
// does.
std::optional<std::int64_t> ParseInteger(std::string_view text, std::int64_t min, std::int64_t max) {
    bool negative;
    std::uint64_t magnitude;
    if (!ReadNumber(text, negative, magnitude)) return std::nullopt;
    if (negative) {
        // The negative side reaches one further than the positive: 2^63 is allowed here but
        // refused below.
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // 2^63 has no positive int64 form to negate, so INT64_MIN is given directly.
        std::int64_t v =
            magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
        if (v < min || v > max) return std::nullopt;
        return v;
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    auto v = static_cast<std::int64_t>(magnitude);
    if (v < min || v > max) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max) {
    bool negative;
    std::uint64_t magnitude;
    if (!ReadNumber(text, negative, magnitude)) return std::nullopt;
    // "-0" is accepted as 0; any other negative number is refused.
    if (negative && magnitude != 0) return std::nullopt;
    if (magnitude > max) return std::nullopt;
    return magnitude;
}

// A terminator ends a line and does not start another: "a\r\nb\n" gives "a" and "b", "a\n\nb" has
// an empty line in the middle, and empty text gives no lines.
std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0, i = 0, n = text.size();
    while (i < n) {
        char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.emplace_back(text.substr(start, i - start));
            // Steps over the CR so that CRLF counts as one terminator; a CR alone ends a line too.
            if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
            start = ++i;
        } else {
            ++i;
        }
    }
    // Only a last line without a terminator is still pending here.
    if (start < n) lines.emplace_back(text.substr(start));
    return lines;
}

namespace {

// `findSeparator(from)` gives where the next separator at or after `from` is.
template <class FindSeparator>
std::vector<std::string_view> SplitAt(std::string_view text, FindSeparator findSeparator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t p = findSeparator(start);
        if (p == std::string_view::npos) {
            // After a separator at the very end start equals the size, which substr accepts and
            // answers with an empty view.
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, p - start));
        start = p + 1;
    }
}

}  // namespace

std::vector<std::string_view> Split(std::string_view text, char sep) {
    return SplitAt(text, [&](std::size_t from) { return text.find(sep, from); });
}

// Any single byte of `separators` splits the text; the string is not matched as a whole.
std::vector<std::string_view> Split(std::string_view text, std::string_view separators) {
    return SplitAt(text, [&](std::size_t from) { return text.find_first_of(separators, from); });
}

namespace {

// Decodes UTF-16 or UTF-32 code units; ill-formed units give U+FFFD.
std::string DecodeUtf16(std::string_view b, bool bigEndian) {
    std::string out;
    out.reserve(b.size());
    std::size_t n = b.size() / 2;
    auto unit = [&](std::size_t k) -> char32_t {
        auto x = static_cast<unsigned char>(b[2 * k]), y = static_cast<unsigned char>(b[2 * k + 1]);
        return bigEndian ? (x << 8 | y) : (y << 8 | x);
    };
    for (std::size_t k = 0; k < n; ++k) {
        char32_t u = unit(k);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
            char32_t v = unit(k + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++k;
                continue;
            }
        }
        // A high surrogate without its partner gives U+FFFD by itself; the unit after it was only
        // looked at and is decoded on the next turn.
        AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
    // An odd last byte is half a unit and gives one U+FFFD.
    if (b.size() % 2) AppendUtf8(out, kReplacement);
    return out;
}

std::string DecodeUtf32(std::string_view b, bool bigEndian) {
    std::string out;
    out.reserve(b.size());
    for (std::size_t k = 0; k + 4 <= b.size(); k += 4) {
        // Widening to char32_t before the shifts keeps a top byte of 0x80 or more out of signed
        // arithmetic.
        auto u = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(b[k + i])); };
        char32_t cp =
            bigEndian ? (u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3)) : (u(3) << 24 | u(2) << 16 | u(1) << 8 | u(0));
        // AppendUtf8 would encode surrogates and too large values as they are, so they are
        // replaced here.
        bool valid = cp < 0x110000 && !(cp >= 0xD800 && cp <= 0xDFFF);
        AppendUtf8(out, valid ? cp : kReplacement);
    }
    if (b.size() % 4) AppendUtf8(out, kReplacement);
    return out;
}

}  // namespace

// Chooses the encoding by the byte order mark and drops the mark; without one the bytes are read
// as UTF-8.
std::string DecodeTextFile(std::string_view bytes) {
    // substr stops at the end of the text, so a file shorter than the mark compares unequal.
    auto starts = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
    using namespace std::string_view_literals;
    if (starts("\xEF\xBB\xBF"sv)) return DecodeUtf8(bytes.substr(3));
    // The UTF-32 mark must be tested before the UTF-16 one, because FF FE 00 00 also begins with
    // FF FE. The sv suffix keeps the NULs in these literals; a conversion from a plain C string
    // would stop at the first.
    if (starts("\xFF\xFE\x00\x00"sv)) return DecodeUtf32(bytes.substr(4), false);
    if (starts("\x00\x00\xFE\xFF"sv)) return DecodeUtf32(bytes.substr(4), true);
    if (starts("\xFF\xFE"sv)) return DecodeUtf16(bytes.substr(2), false);
    if (starts("\xFE\xFF"sv)) return DecodeUtf16(bytes.substr(2), true);
    return DecodeUtf8(bytes);
}

// Gathers input in two buffers, of which at most one is filled at a time: each branch flushes the
// other before adding to its own, which keeps the output in input order. Escapes wait in a run
// because one character may span several: "%C3%A9" decodes to é only when both bytes are decoded
// together.
std::string UrlDecode(std::string_view text, std::string_view charset) {
    bool utf8 = charset.empty() || EqualsIgnoreCase(charset, "utf-8") || EqualsIgnoreCase(charset, "utf8");
    std::string out;
    out.reserve(text.size());
    std::string bytes;     // the current run of bytes
    std::u16string units;  // pending UTF-16 units from %u escapes
    auto flushBytes = [&] {
        if (bytes.empty()) return;
        if (utf8) {
            AppendDecodedUtf8(out, bytes);
        } else if (auto decoded = DecodeCharset(bytes, charset)) {
            out += *decoded;
        } else {
            // When DecodeCharset gives no result, the run is read as UTF-8 instead.
            AppendDecodedUtf8(out, bytes);
        }
        bytes.clear();
    };
    auto flushUnits = [&] {
        // Pairs are joined only here, so "%uD83D%uDE00" becomes one character, U+1F600, and a lone
        // half becomes U+FFFD.
        for (std::size_t k = 0; k < units.size(); ++k) {
            char32_t u = units[k];
            if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 &&
                units[k + 1] <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00));
                ++k;
            } else {
                AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
            }
        }
        units.clear();
    };
    std::size_t i = 0, n = text.size();
    while (i < n) {
        char c = text[i];
        // The length test must come first, as the hex tests read up to text[i + 5]. An escape that
        // is cut short or holds other characters falls through, and its '%' is kept as a plain
        // character.
        if (c == '%' && i + 5 < n && text[i + 1] == 'u' && IsHex(text[i + 2]) && IsHex(text[i + 3]) &&
            IsHex(text[i + 4]) && IsHex(text[i + 5])) {
            flushBytes();
            units.push_back(static_cast<char16_t>(HexValue(text[i + 2]) << 12 | HexValue(text[i + 3]) << 8 |
                                                  HexValue(text[i + 4]) << 4 | HexValue(text[i + 5])));
            i += 6;
            continue;
        }
        if (c == '%' && i + 2 < n && IsHex(text[i + 1]) && IsHex(text[i + 2])) {
            flushUnits();
            bytes.push_back(static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2])));
            i += 3;
            continue;
        }
        auto uc = static_cast<unsigned char>(c);
        if (uc < 0x80) {
            flushUnits();
            // Only a literal '+' becomes a space; "%2B" came through the branch above and stays
            // '+'.
            bytes.push_back(c == '+' ? ' ' : c);
            ++i;
            continue;
        }
        // A character from U+0080 up is taken as it is and ends the byte run.
        flushBytes();
        char32_t cp = NextCodePoint(text, i);
        if (cp >= 0x10000) {
            // Splits the code point for the UTF-16 buffer: U+1F600 less 0x10000 is 0xF600, which
            // gives D83D and DE00. flushUnits joins them again.
            units.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    flushBytes();
    flushUnits();
    return out;
}

// Splits before decoding, so an escaped "%26" stays inside its piece. "a=1&b=2" gives
// "a=1\nb=2\n", and an empty body gives a single newline.
std::string FormBodyLines(std::string_view body) {
    std::string lines;
    lines.reserve(body.size() + 16);
    for (std::string_view piece : Split(body, '&')) {
        lines += UrlDecode(piece);
        lines += '\n';
    }
    return lines;
}

namespace {

// Needs i < text.size(). A 0xC2 as the last byte is no control, as no second byte follows.
bool IsControlAt(std::string_view text, std::size_t i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
    if (c != 0xC2 || i + 1 == text.size()) return false;
    auto next = static_cast<unsigned char>(text[i + 1]);
    return next >= 0x80 && next <= 0x9F;
}

}  // namespace

// Percent-escapes control characters byte by byte: a newline becomes "%0A" and U+0085 becomes
// "%C2%85".
std::string EscapeControls(std::string text) {
    std::size_t i = 0;
    while (i < text.size() && !IsControlAt(text, i)) ++i;
    // Text without controls is moved out unchanged, with no second string built.
    if (i == text.size()) return text;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(text, 0, i);
    out.reserve(text.size() + 16);
    auto escape = [&](unsigned char b) {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    };
    while (i < text.size()) {
        if (!IsControlAt(text, i)) {
            out.push_back(text[i++]);
        } else if (static_cast<unsigned char>(text[i]) == 0xC2) {
            escape(0xC2);
            // This byte exists: IsControlAt accepts 0xC2 only after looking at the one behind it.
            escape(static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            escape(static_cast<unsigned char>(text[i++]));
        }
    }
    return out;
}

// Encodes both kinds of quote, and writes U+00A0..U+00FF and everything from U+10000 as decimal
// references: é becomes "&#233;".
std::string HtmlEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "&quot;"; break;
                case '&': out += "&amp;"; break;
                case '\'': out += "&#39;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                default: out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        std::size_t start = i;
        char32_t cp = NextCodePoint(text, i);
        if ((cp >= 0xA0 && cp <= 0xFF) || cp >= 0x10000) {
            out += "&#";
            out += std::to_string(static_cast<unsigned long>(cp));
            out += ';';
        } else {
            // Copies the source bytes, not cp, so ill-formed bytes pass through as they were
            // instead of turning into U+FFFD.
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

// Gives the inside of a string literal without the quotes around it. Either quote is escaped, so
// the caller may use both kinds.
std::string JavaScriptEscape(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    auto unicode = [&](unsigned v) {
        out += "\\u";
        out.push_back(hex[(v >> 12) & 0xF]);
        out.push_back(hex[(v >> 8) & 0xF]);
        out.push_back(hex[(v >> 4) & 0xF]);
        out.push_back(hex[v & 0xF]);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\'':
                case '&':
                case '<':
                case '>': unicode(c); break;
                default:
                    if (c < 0x20) unicode(c);
                    else out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        std::size_t start = i;
        char32_t cp = NextCodePoint(text, i);
        // JavaScript has counted U+2028 and U+2029 as line ends, which could break a string
        // literal. All three values fit the four hex digits that `unicode` writes.
        if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) {
            unicode(static_cast<unsigned>(cp));
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

// Judges the path by its text alone, without asking the file system. "a/../b" counts as leaving
// although it would end up inside, while "..." and "a..b" are ordinary names. An empty path does
// not leave.
bool LeavesWorkingDirectory(std::string_view path) {
    if (!path.empty() && path.front() == '/') return true;
    for (std::string_view segment : Split(path, '/')) {
        if (segment == "..") return true;
    }
    return false;
}

// C file functions end a path at its first NUL, so the name they open could be shorter than the
// one tested here.
bool LeavesWorkingDirectoryOrHoldsNul(std::string_view path) {
    return LeavesWorkingDirectory(path) || path.find('\0') != std::string_view::npos;
}

}  // namespace Tarnwick::Platform
