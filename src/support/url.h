// Every reading of a URL text, in one place: the description fetch's port, the live-view stream's
// scheme, host check, request safety and endpoint, and the port tsptp shows. Each reader keeps the
// rules its callers rely on (they differ in where the port may stand and how its digits are read), on
// shared steps. Header only and free of the adaptor's other parts, so tsptp may use it as well.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ts {

namespace url_detail {

// ASCII only, whatever the C library's locale says.
inline bool startsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix; ++text, ++prefix) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *prefix) return false;
    }
    return true;
}

// A run of decimal digits at p, each digit folded in modulo `wrap`; an empty run is 0.
inline unsigned readDigits(const char*& p, unsigned wrap) {
    unsigned v = 0;
    while (*p >= '0' && *p <= '9') v = (v * 10 + static_cast<unsigned>(*p++ - '0')) % wrap;
    return v;
}

}  // namespace url_detail

// The text after the first "//", or null when there is none.
inline const char* urlAfterSlashes(const char* url) {
    const char* slashes = url ? std::strstr(url, "//") : nullptr;
    return slashes ? slashes + 2 : nullptr;
}

// Length of a leading "http://" or "https://" in any case; 0 when the URL starts otherwise.
inline std::size_t urlSchemeLength(const char* url) {
    if (!url) return 0;
    if (url_detail::startsWithNoCase(url, "http://")) return 7;
    if (url_detail::startsWithNoCase(url, "https://")) return 8;
    return 0;
}

// True when the URL, after its scheme, names exactly this dotted address: the address must be followed
// by ":", "/" or the end of the text, so 192.168.0.10 is not 192.168.0.1.
inline bool urlNamesAddress(const char* url, const char* address) {
    if (!url || !address || address[0] == '\0') return false;
    const char* host = url + urlSchemeLength(url);
    const std::size_t n = std::strlen(address);
    if (std::strncmp(host, address, n) != 0) return false;
    const char next = host[n];
    return next == '\0' || next == ':' || next == '/';
}

// True when the text could go into a request line as it is: no control bytes, spaces or DEL.
inline bool urlIsRequestSafe(const char* url) {
    if (!url) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; ++p) {
        if (*p <= 0x20 || *p == 0x7F) return false;
    }
    return true;
}

// The description fetch's port: the text between the first ":" after "//" and the next "/", read as
// strtol reads it and kept to 16 bits; defaultPort when the URL does not name one cleanly.
inline std::uint16_t portFromUrl(const char* url, std::uint16_t defaultPort) {
    const char* afterSlashes = urlAfterSlashes(url);
    if (!afterSlashes || *afterSlashes == '\0') return defaultPort;
    const char* colon = std::strchr(afterSlashes, ':');
    if (!colon || colon[1] == '\0') return defaultPort;
    const char* portStart = colon + 1;
    const char* slash = std::strchr(portStart, '/');
    if (!slash) return defaultPort;
    const std::size_t len = static_cast<std::size_t>(slash - portStart);
    // A port text longer than six characters is no port we can read.
    if (len > 6) return defaultPort;
    char text[7] = {};
    std::memcpy(text, portStart, len);
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end != text + len) return defaultPort;
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

// Where a live-view stream is, read from its URL after the scheme. Through the tunnel the address is
// loopback and the port the digits after a ":" that stands before the first "/" (no "/" at all is no
// endpoint); directly, four dotted numbers (each modulo 256) and the digits after a ":" that follows
// them. Port digits wrap into 16 bits; a missing port is 0.
struct StreamEndpoint {
    bool ok = false;
    std::uint8_t octets[4] = {127, 0, 0, 1};
    std::uint16_t port = 0;
};
inline StreamEndpoint streamEndpoint(const char* url, bool viaTunnel) {
    StreamEndpoint e;
    const char* host = url + urlSchemeLength(url);
    if (viaTunnel) {
        const char* slash = std::strchr(host, '/');
        if (!slash) return e;
        const char* colon = std::strchr(host, ':');
        if (colon && colon < slash) {
            const char* p = colon + 1;
            e.port = static_cast<std::uint16_t>(url_detail::readDigits(p, 0x10000));
        }
    } else {
        const char* p = host;
        for (std::uint8_t& octet : e.octets) {
            octet = static_cast<std::uint8_t>(url_detail::readDigits(p, 256));
            if (*p == '.') ++p;
        }
        if (*p == ':') {
            ++p;
            e.port = static_cast<std::uint16_t>(url_detail::readDigits(p, 0x10000));
        }
    }
    e.ok = true;
    return e;
}

// The port named after the last ":" of the host part (after "//", up to the next "/"), or 0 when there
// is none or it is not 1 to 5 digits of at most 65535.
inline std::uint16_t urlHostPort(const std::string& url) {
    const std::size_t scheme = url.find("//");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 2;
    const std::size_t slash = url.find('/', hostStart);
    const std::string host =
        url.substr(hostStart, slash == std::string::npos ? std::string::npos : slash - hostStart);
    const std::size_t colon = host.rfind(':');
    if (colon == std::string::npos) return 0;
    const std::string digits = host.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const unsigned long v = std::stoul(digits);
    return v <= 65535 ? static_cast<std::uint16_t>(v) : 0;
}

}  // namespace ts
