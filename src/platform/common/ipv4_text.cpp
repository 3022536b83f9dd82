// Dotted IPv4 text both ways, the same on every system and without its headers.
#include <cstring>

#include "platform/platform.h"

namespace plat {

// Four decimal octets and nothing else, as inet_pton takes them: no leading zero (it would read as octal
// elsewhere), no sign, no space.
bool parseIPv4(const char* text, std::uint32_t* addr) {
    if (!text || !addr) return false;
    unsigned char bytes[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && *p++ != '.') return false;
        if (*p < '0' || *p > '9') return false;
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            if (digits > 0 && value == 0) return false;
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
            if (value > 255) return false;
            ++digits;
        }
        bytes[i] = static_cast<unsigned char>(value);
    }
    if (*p != '\0') return false;
    std::memcpy(addr, bytes, sizeof bytes);
    return true;
}

std::string formatIPv4(std::uint32_t addr) {
    unsigned char bytes[4];
    std::memcpy(bytes, &addr, sizeof bytes);
    std::string out;
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out += '.';
        out += std::to_string(bytes[i]);
    }
    return out;
}

}  // namespace plat
