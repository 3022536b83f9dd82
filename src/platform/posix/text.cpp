// UTF-8 <-> UTF-16. Malformed input never fails a conversion: each bad sequence becomes U+FFFD.
#include "platform/platform.h"

namespace plat {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; advances i past it (or past the maximal bad prefix).
char32_t decodeUtf8(const unsigned char* s, std::size_t len, std::size_t& i) {
    // The lead byte is consumed before it is judged, so every call advances i by at least one and
    // a caller's loop ends on any input. The caller must ensure i < len, since nothing is checked
    // before this read.
    unsigned char b = s[i++];
    if (b < 0x80) return b;
    int more;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms. They join
    // stray continuation bytes and 0xF5 to 0xFF in the last branch, where each such byte yields
    // its own U+FFFD.
    if (b >= 0xC2 && b <= 0xDF) {
        more = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2;
        cp = b & 0x0F;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3;
        cp = b & 0x07;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return kReplacement;
    }
    for (int k = 0; k < more; ++k) {
        // The text ends inside a sequence: the bytes read so far become a single replacement.
        if (i >= len) return kReplacement;
        unsigned char c = s[i];
        unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        // Because i is not advanced here, E2 41 decodes to U+FFFD and then 'A'; the valid byte is
        // not swallowed.
        if (c < l || c > h) return kReplacement;  // this byte starts the next sequence
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
        ++i;
    }
    return cp;
}

template <class Put>
void eachUnit(const char* src, std::size_t srcLen, Put put) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    std::size_t i = 0;
    while (i < srcLen) {
        char32_t cp = decodeUtf8(s, srcLen, i);
        // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, whose upper part 0x3D
        // gives D83D and whose low ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(static_cast<char16_t>(0xD800 + (cp >> 10)));
            put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            put(static_cast<char16_t>(cp));
        }
    }
}

}  // namespace

std::size_t narrowToWide(const char* src, std::size_t srcLen, char16_t* dst, std::size_t dstCap,
                         std::size_t* needed) {
    // With the length forced to 0, eachUnit never dereferences a null source and needed is set to
    // 0.
    if (!src) srcLen = 0;
    std::size_t units = 0;
    eachUnit(src, srcLen, [&](char16_t) { ++units; });
    if (needed) *needed = units;
    // All or nothing: dst stays untouched unless the whole text fits. A return of 0 can also mean
    // empty input, so callers tell the two apart through needed. No terminator is written or
    // counted.
    if (!dst || dstCap < units) return 0;
    std::size_t k = 0;
    eachUnit(src, srcLen, [&](char16_t u) { dst[k++] = u; });
    return units;
}

std::size_t narrowToWidePrefix(const char* src, std::size_t srcLen, char16_t* dst, std::size_t dstCap) {
    if (!src || !dst) return 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    std::size_t i = 0, k = 0;
    while (i < srcLen) {
        std::size_t at = i;
        char32_t cp = decodeUtf8(s, srcLen, i);
        std::size_t units = cp >= 0x10000 ? 2 : 1;
        // Stops before a code point that does not fit whole, so a surrogate pair is never split:
        // with one free unit, U+1F600 writes nothing.
        if (k + units > dstCap) {
            i = at;
            break;
        }
        if (units == 2) {
            cp -= 0x10000;
            dst[k++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            dst[k++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            dst[k++] = static_cast<char16_t>(cp);
        }
    }
    return k;
}

std::u16string narrowToWide(const char* src, std::size_t srcLen) {
    std::u16string out;
    if (!src) return out;
    // One reservation is enough, as no sequence yields more units than it has bytes: four bytes
    // give two units, one bad byte gives one.
    out.reserve(srcLen);
    eachUnit(src, srcLen, [&](char16_t u) { out.push_back(u); });
    return out;
}

std::string wideToNarrow(const char16_t* src, std::size_t srcLen) {
    std::string out;
    if (!src) return out;
    out.reserve(srcLen);
    for (std::size_t i = 0; i < srcLen; ++i) {
        char32_t cp = src[i];
        // The bound is tested before src[i + 1] is read, so a high surrogate at the very end falls
        // through to the lone case.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < srcLen && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;  // a lone surrogate
        }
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
    return out;
}

}  // namespace plat
