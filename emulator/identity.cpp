/*
 * Hashes a text into a stable MAC and UDN, and separately expands an IPv4 address or range into
 * single addresses; the two functions share no state.
 */
#include "emulator/identity.h"

#include <arpa/inet.h>

#include <cstdio>

namespace emu {

CameraIdentity identityFor(const std::string& key) {
    // FNV-1a, then mixed so that keys differing in one character differ in every byte; 40 bits of it
    // make the address: 250 cameras collide with odds of about 1 in 10^7.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    CameraIdentity id;
    id.mac[0] = 0x02;
    // Takes the low 40 bits, lowest byte first: mac[1] is bits 0 to 7, mac[5] bits 32 to 39.
    for (int i = 1; i < 6; ++i) id.mac[i] = static_cast<unsigned char>(h >> (8 * (i - 1)));
    char udn[40];
    std::snprintf(udn, sizeof udn, "00000000-0000-1010-8000-%02x%02x%02x%02x%02x%02x", id.mac[0], id.mac[1],
                  id.mac[2], id.mac[3], id.mac[4], id.mac[5]);
    id.udn = udn;
    return id;
}

bool expandAddressRange(const std::string& text, std::vector<std::string>* out) {
    // Without a dash, substr(0, npos) is the whole text and serves as both ends.
    const std::size_t dash = text.find('-');
    const std::string first = text.substr(0, dash);
    const std::string last = dash == std::string::npos ? first : text.substr(dash + 1);
    in_addr a{}, b{};
    if (inet_pton(AF_INET, first.c_str(), &a) != 1 || inet_pton(AF_INET, last.c_str(), &b) != 1) return false;
    const std::uint32_t lo = ntohl(a.s_addr), hi = ntohl(b.s_addr);
    if (hi < lo || hi - lo >= 4096) return false;
    for (std::uint64_t v = lo; v <= hi; ++v) {
        in_addr x{};
        x.s_addr = htonl(static_cast<std::uint32_t>(v));
        char s[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &x, s, sizeof s);
        out->push_back(s);
    }
    return true;
}

}  // namespace emu
