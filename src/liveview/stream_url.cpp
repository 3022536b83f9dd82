/*
 * Answers simple questions about a URL as plain C text, without allocating or splitting it; the
 * host check skips the scheme by its measured length, and null gets 0 or false.
 */
#include "liveview/stream_url.h"

#include <cstring>

namespace ts {

namespace {

// ASCII only, whatever the C library's locale says.
bool startsWithNoCase(const char* text, const char* prefix) {
    // Only the text is folded, so the prefix must be lower case; a shorter text fails at its own
    // NUL.
    for (; *prefix; ++text, ++prefix) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *prefix) return false;
    }
    return true;
}

}  // namespace

std::size_t urlSchemeLength(const char* url) {
    if (!url) return 0;
    if (startsWithNoCase(url, "http://")) return 7;
    if (startsWithNoCase(url, "https://")) return 8;
    return 0;
}

bool urlNamesAddress(const char* url, const char* address) {
    if (!url || !address || address[0] == '\0') return false;
    const char* host = url + urlSchemeLength(url);
    const std::size_t n = std::strlen(address);
    if (std::strncmp(host, address, n) != 0) return false;
    // Reached only after n characters matched, so host[n] is at most the terminating NUL.
    const char next = host[n];
    return next == '\0' || next == ':' || next == '/';
}

bool urlIsRequestSafe(const char* url) {
    if (!url) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; ++p) {
        if (*p <= 0x20 || *p == 0x7F) return false;
    }
    return true;
}

}  // namespace ts
