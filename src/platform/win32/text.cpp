// Narrow text is in the system's ANSI code page here: MultiByteToWideChar and WideCharToMultiByte with
// CP_ACP. Bytes the code page does not map become its default character, as the system converts them.
#include "platform/platform.h"
#include "platform/win32/winsock.h"

#include <string>

namespace plat {
namespace {

// The system calls take int lengths.
int clampInt(std::size_t n) {
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
}

std::u16string convert(const char* src, std::size_t srcLen) {
    std::u16string out;
    if (!src || srcLen == 0) return out;
    const int len = clampInt(srcLen);
    int n = ::MultiByteToWideChar(CP_ACP, 0, src, len, nullptr, 0);
    if (n <= 0) return out;
    out.resize(static_cast<std::size_t>(n));
    n = ::MultiByteToWideChar(CP_ACP, 0, src, len, reinterpret_cast<wchar_t*>(out.data()), n);
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return out;
}

}  // namespace

std::size_t narrowToWide(const char* src, std::size_t srcLen, char16_t* dst, std::size_t dstCap,
                         std::size_t* needed) {
    if (!src) srcLen = 0;
    if (srcLen == 0) {
        if (needed) *needed = 0;
        return 0;
    }
    const int len = clampInt(srcLen);
    const int units = ::MultiByteToWideChar(CP_ACP, 0, src, len, nullptr, 0);
    if (needed) *needed = units > 0 ? static_cast<std::size_t>(units) : 0;
    if (units <= 0 || !dst || dstCap < static_cast<std::size_t>(units)) return 0;
    const int n = ::MultiByteToWideChar(CP_ACP, 0, src, len, reinterpret_cast<wchar_t*>(dst), units);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::u16string narrowToWide(const char* src, std::size_t srcLen) {
    return convert(src, srcLen);
}

std::size_t narrowToWidePrefix(const char* src, std::size_t srcLen, char16_t* dst, std::size_t dstCap) {
    if (!src || !dst) return 0;
    const std::u16string all = convert(src, srcLen);
    std::size_t k = all.size() < dstCap ? all.size() : dstCap;
    // Never leave the first half of a surrogate pair at the end.
    if (k > 0 && k < all.size() && all[k - 1] >= 0xD800 && all[k - 1] <= 0xDBFF) --k;
    all.copy(dst, k);
    return k;
}

std::string wideToNarrow(const char16_t* src, std::size_t srcLen) {
    std::string out;
    if (!src || srcLen == 0) return out;
    const wchar_t* w = reinterpret_cast<const wchar_t*>(src);
    const int len = clampInt(srcLen);
    int n = ::WideCharToMultiByte(CP_ACP, 0, w, len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return out;
    out.resize(static_cast<std::size_t>(n));
    n = ::WideCharToMultiByte(CP_ACP, 0, w, len, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    return out;
}

}  // namespace plat
