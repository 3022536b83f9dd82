// Dotted IPv4 text both ways and name lookup, with no system header, so the Windows stage runs it too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/platform.h"

using namespace plat;

namespace {

// The address with its first octet in the lowest-addressed byte, as the sockets take it.
std::uint32_t octets(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    // The array fixes the order in memory and memcpy keeps it, so the helper gives the same bytes
    // on either endianness, where a value built by shifts would fit only one. On a little-endian
    // machine octets(127, 0, 0, 1) is the number 0x0100007F.
    const unsigned char bytes[4] = {a, b, c, d};
    std::uint32_t addr = 0;
    std::memcpy(&addr, bytes, sizeof addr);
    return addr;
}

}  // namespace

TEST(Addresses, ParseFormatResolve) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t addr;
    };
    // 4294967297 is 2^32 + 1, which would wrap to 1 in a 32-bit sum and pass as an octet, so the
    // range has to be checked before the sum can overflow. All zeros and all ones read the same in
    // either byte order and need no octets().
    const Case cases[] = {
        {"127.0.0.1", true, octets(127, 0, 0, 1)},
        {"192.168.1.20", true, octets(192, 168, 1, 20)},
        {"10.20.30.40", true, octets(10, 20, 30, 40)},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"256.1.1.1", false, 0},
        {"1.2.3.1000", false, 0},
        {"4294967297.1.1.1", false, 0},
        {"01.2.3.4", false, 0},
        {"1.2.3.00", false, 0},
        {"1..3.4", false, 0},
        {".1.2.3", false, 0},
        {"1.2.3.4.", false, 0},
        {"+1.2.3.4", false, 0},
        {"0x7f.0.0.1", false, 0},
        {"", false, 0},
        {"::1", false, 0},
        {"1.2.3.4 ", false, 0},
        {" 1.2.3.4", false, 0},
    };
    for (const Case& c : cases) {
        // A filler that equals none of the expected addresses, so a write by a failed parse shows.
        std::uint32_t a = 0x5A5A5A5A;
        EXPECT_EQ(parseIPv4(c.text, &a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a, c.addr) << c.text;
            // The round trip can demand the same text because leading zeros are refused: each
            // address has one accepted spelling.
            EXPECT_EQ(formatIPv4(a), c.text);
        } else {
            EXPECT_EQ(a, 0x5A5A5A5Au) << c.text << ": a failed parse leaves the address alone";
        }
    }
    std::uint32_t a = 0;
    EXPECT_FALSE(parseIPv4(nullptr, &a));
    EXPECT_FALSE(parseIPv4("1.2.3.4", nullptr));
    EXPECT_EQ(formatIPv4(octets(8, 80, 208, 9)), "8.80.208.9");

    std::uint32_t r = 0;
    EXPECT_TRUE(resolveIPv4("127.0.0.1", &r));
    EXPECT_EQ(r, octets(127, 0, 0, 1));
    // Whether this name resolves depends on the machine, so only a successful answer is checked,
    // and any 127.x.x.x will do.
    if (resolveIPv4("localhost", &r)) {
        EXPECT_EQ(reinterpret_cast<unsigned char*>(&r)[0], 127);
    }
    EXPECT_FALSE(resolveIPv4(nullptr, &r));
    EXPECT_FALSE(resolveIPv4("127.0.0.1", nullptr));
}
