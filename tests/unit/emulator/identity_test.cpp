// Cameras started by different tscam processes must never share a UDN or MAC address: the identity comes
// from a key alone, and tscam's address ranges expand to every address in order.
#include "emulator/identity.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

TEST(CameraIdentity, SameKeySameIdentityOtherKeysDiffer) {
    std::set<std::string> udns, macs;
    for (int k = 1; k <= 1000; ++k) {
        const std::string key = "address 10.77.0." + std::to_string(k) + ":15740";
        const emu::CameraIdentity id = emu::identityFor(key);
        EXPECT_EQ(emu::identityFor(key).udn, id.udn);  // stable, whatever process asks
        ASSERT_EQ(id.udn.size(), 36u);
        EXPECT_EQ(id.udn.rfind("00000000-0000-1010-8000-", 0), 0u);
        EXPECT_EQ(id.mac[0], 0x02);  // locally administered, unicast
        char tail[13];
        std::snprintf(tail, sizeof tail, "%02x%02x%02x%02x%02x%02x", id.mac[0], id.mac[1], id.mac[2],
                      id.mac[3], id.mac[4], id.mac[5]);
        EXPECT_EQ(id.udn.substr(24), tail);  // the UDN's last group is the MAC address
        udns.insert(id.udn);
        macs.insert(std::string(reinterpret_cast<const char*>(id.mac), 6));
    }
    EXPECT_EQ(udns.size(), 1000u);
    EXPECT_EQ(macs.size(), 1000u);
}

TEST(CameraIdentity, AddressRanges) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"127.0.0.2-127.0.0.4", true, {"127.0.0.2", "127.0.0.3", "127.0.0.4"}},
        {"10.0.0.255-10.0.1.1", true, {"10.0.0.255", "10.0.1.0", "10.0.1.1"}},
        {"10.0.0.7", true, {"10.0.0.7"}},
        {"10.0.0.7-10.0.0.7", true, {"10.0.0.7"}},
        {"10.0.0.9-10.0.0.7", false, {}},   // backwards
        {"10.0.0.1-10.0.16.1", false, {}},  // more than 4096
        {"10.0.0.1-", false, {}},
        {"camera-1", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        EXPECT_EQ(emu::expandAddressRange(c.text, &out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.want) << c.text;
        }
    }
}

}  // namespace
