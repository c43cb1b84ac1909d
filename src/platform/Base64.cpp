#include "platform/Base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARNWICK_BASE64_AVX2 1
#endif

namespace Tarnwick::Platform {

namespace {

constexpr std::uint32_t kInvalid = 1u << 24;

// One table a position in the quad: the character's six bits already shifted
// into place, so that a quad is four lookups OR-ed together. A character
// outside the alphabet sets a bit above the 24 decoded ones.
constexpr std::array<std::uint32_t, 256> MakeTable(int shift) {
    std::array<std::uint32_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint32_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i << shift;
    return table;
}

constexpr auto kFirst = MakeTable(18);
constexpr auto kSecond = MakeTable(12);
constexpr auto kThird = MakeTable(6);
constexpr auto kFourth = MakeTable(0);

std::uint32_t Quad(const unsigned char* q) { return kFirst[q[0]] | kSecond[q[1]] | kThird[q[2]] | kFourth[q[3]]; }

// Decodes whole quads without padding; false when a character is outside the
// alphabet. `dst` has room for three bytes a quad.
bool DecodeQuads(const unsigned char* src, std::size_t quads, unsigned char* dst) {
    std::uint32_t bad = 0;
    for (std::size_t i = 0; i < quads; ++i, src += 4, dst += 3) {
        std::uint32_t v = Quad(src);
        bad |= v;
        dst[0] = static_cast<unsigned char>(v >> 16);
        dst[1] = static_cast<unsigned char>(v >> 8);
        dst[2] = static_cast<unsigned char>(v);
    }
    return !(bad & kInvalid);
}

std::size_t Padding(std::string_view text) {
    std::size_t n = text.size();
    if (n < 2 || text[n - 1] != '=') return 0;
    return text[n - 2] == '=' ? 2 : 1;
}

// The last quad, which may carry padding; the text is known to be valid.
std::size_t DecodeLastQuad(std::string_view quad, std::size_t padding, unsigned char* dst) {
    unsigned char q[4];
    std::memcpy(q, quad.data(), 4);
    if (padding >= 1) q[3] = 'A';
    if (padding >= 2) q[2] = 'A';
    std::uint32_t v = Quad(q);
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
    return 3 - padding;
}

bool InAlphabet(unsigned char c) { return kFourth[c] != kInvalid; }

#if TARNWICK_BASE64_AVX2
// Thirty-two characters at a time where the processor has AVX2 (checked once
// at run time; the rest of the program is built for any x86-64).

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Bytes from 0x80 up compare below every bound (signed), so they fall
// outside every range.
__attribute__((target("avx2"))) inline __m256i InRange(__m256i c, char lo, char hi) {
    return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                            _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), c));
}

struct Classes {
    __m256i upper, lower, digit, plus, slash;
};

__attribute__((target("avx2"))) inline Classes Classify(__m256i c) {
    return {InRange(c, 'A', 'Z'), InRange(c, 'a', 'z'), InRange(c, '0', '9'),
            _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+')), _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'))};
}

__attribute__((target("avx2"))) inline std::uint32_t AlphabetMask(const Classes& k) {
    __m256i ok =
        _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(k.upper, k.lower), _mm256_or_si256(k.digit, k.plus)), k.slash);
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(ok));
}

__attribute__((target("avx2"))) std::size_t AlphabetPrefixAvx2(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        std::uint32_t mask = AlphabetMask(Classify(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i))));
        if (mask != 0xFFFFFFFFu) return i + static_cast<std::size_t>(__builtin_ctz(~mask));
    }
    while (i < n && InAlphabet(p[i])) ++i;
    return i;
}

// Eight quads a step into 24 bytes; `dst` has room for 32 bytes a step.
// Returns how many quads it decoded (a multiple of eight), fewer when a
// character outside the alphabet came.
__attribute__((target("avx2"))) std::size_t DecodeQuadsAvx2(const unsigned char* src, std::size_t quads,
                                                            unsigned char* dst) {
    std::size_t done = 0;
    for (; done + 8 <= quads; done += 8, src += 32, dst += 24) {
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        Classes k = Classify(c);
        if (AlphabetMask(k) != 0xFFFFFFFFu) break;
        // Each character's offset to its six-bit value: A-Z -65, a-z -71,
        // 0-9 +4, "+" +19, "/" +16.
        __m256i offset =
            _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(k.upper, _mm256_set1_epi8(-65)),
                                            _mm256_and_si256(k.lower, _mm256_set1_epi8(-71))),
                            _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(k.digit, _mm256_set1_epi8(4)),
                                                            _mm256_and_si256(k.plus, _mm256_set1_epi8(19))),
                                            _mm256_and_si256(k.slash, _mm256_set1_epi8(16))));
        __m256i v = _mm256_add_epi8(c, offset);
        // Per quad a, b, c, d: the pairs a<<6|b and c<<6|d, then the 24 bits
        // a<<18|b<<12|c<<6|d in each 32-bit word.
        __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
        __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        // The three bytes of each word, high one first, packed in each lane,
        // then the two lanes' twelve bytes side by side.
        __m256i bytes =
            _mm256_shuffle_epi8(words, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0,
                                                        6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
        bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
    }
    return done;
}
#endif

// Whole quads without padding; false when a character is outside the
// alphabet. `dst` has room for three bytes a quad and eight more.
bool DecodeQuadsFast(const unsigned char* src, std::size_t quads, unsigned char* dst) {
#if TARNWICK_BASE64_AVX2
    if (HasAvx2()) {
        std::size_t done = DecodeQuadsAvx2(src, quads, dst);
        src += done * 4;
        dst += done * 3;
        quads -= done;
    }
#endif
    return DecodeQuads(src, quads, dst);
}

}  // namespace

std::size_t Base64AlphabetPrefix(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
#if TARNWICK_BASE64_AVX2
    if (HasAvx2()) return AlphabetPrefixAvx2(p, text.size());
#endif
    std::size_t i = 0;
    while (i < text.size() && InAlphabet(p[i])) ++i;
    return i;
}

std::optional<std::size_t> DecodedBase64Size(std::string_view text) {
    const std::size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    std::size_t padding = Padding(text);
    if (Base64AlphabetPrefix(text) != n - padding) return std::nullopt;
    return n / 4 * 3 - padding;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
    auto size = DecodedBase64Size(text);
    if (!size) return std::nullopt;
    std::string out;
    if (*size == 0) return out;
    out.resize(text.size() / 4 * 3 + 8);  // three bytes a quad, the padded ones included, and the slack
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    std::size_t quads = text.size() / 4 - 1;
    DecodeQuadsFast(reinterpret_cast<const unsigned char*>(text.data()), quads, dst);
    DecodeLastQuad(text.substr(quads * 4), Padding(text), dst + quads * 3);
    out.resize(*size);
    return out;
}

void DecodeBase64InPieces(std::string_view text, const std::function<void(std::string_view)>& sink) {
    if (text.empty()) return;
    constexpr std::size_t kQuadsAPiece = 32 * 1024;  // 96 KiB of bytes
    unsigned char piece[kQuadsAPiece * 3 + 8];
    const auto* src = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t quads = text.size() / 4 - 1;  // the last one may carry padding
    while (quads > 0) {
        std::size_t take = quads < kQuadsAPiece ? quads : kQuadsAPiece;
        DecodeQuadsFast(src, take, piece);
        sink(std::string_view(reinterpret_cast<const char*>(piece), take * 3));
        src += take * 4;
        quads -= take;
    }
    std::size_t last = DecodeLastQuad(text.substr(text.size() - 4), Padding(text), piece);
    sink(std::string_view(reinterpret_cast<const char*>(piece), last));
}

}  // namespace Tarnwick::Platform
