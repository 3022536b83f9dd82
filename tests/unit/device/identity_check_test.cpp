// The identity check after a connect: the MAC address fetched again from the description server the
// record names, compared with the one the record carries.
#include <gtest/gtest.h>

#include <string>

#include "device_fixture.h"
#include "emulator/http_server.h"

using namespace devtest;

namespace {

// The tests take this as the address the default description documents report. It is the default
// for check(), so a case that passes no address of its own expects a match.
const uint8_t kMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

class IdentityCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        http.setDescription(emu::DescriptionDocs{});  // serves kMac
        ASSERT_TRUE(http.start());
    }
    // Runs one check on fresh settings and on a connection that was never opened, since only the
    // record and the description server matter. The outcome is read from errorCode in the
    // settings, where 0 means the addresses agreed.
    uint32_t check(const std::string& location, uint32_t descriptionPort, const uint8_t* mac = kMac) {
        Record rec(1, location.c_str(), mac);
        rec.info.descriptionPort = descriptionPort;
        Settings settings;
        DeviceConnectionPTP conn;
        conn.checkIdentity(&rec.info, &settings.s);
        return settings.s.errorCode;
    }
    std::string url(uint16_t port) const { return "http://127.0.0.1:" + std::to_string(port) + "/dd.xml"; }

    emu::HttpServer http;
};

TEST_F(IdentityCheck, SameCameraPasses) {
    EXPECT_EQ(check(url(http.port()), 0), 0u);
    // One check costs two requests, one for each description document.
    EXPECT_EQ(http.requests().size(), 2u);
}

TEST_F(IdentityCheck, AnyDifferentByteIsAnotherCamera) {
    for (int i = 0; i < 6; ++i) {
        uint8_t other[6];
        std::memcpy(other, kMac, 6);
        // The copy starts from kMac in each round, so just one bit differs: for i = 1, 0x1a
        // becomes 0x1b.
        other[i] ^= 0x01;
        EXPECT_EQ(check(url(http.port()), 0, other), ErrDeviceChanged) << "byte " << i;
    }
}

TEST_F(IdentityCheck, LocationWithoutPortUsesTheRecordsDescriptionPort) {
    // The URL names no port, so only the second argument can lead to the server.
    EXPECT_EQ(check("http://127.0.0.1/dd.xml", http.port()), 0u);
    EXPECT_EQ(http.requests().size(), 2u);
}

TEST_F(IdentityCheck, EmptyLocationSkipsTheCheck) {
    EXPECT_EQ(check("", http.port(), nullptr), 0u);
    EXPECT_TRUE(http.requests().empty());
}

TEST_F(IdentityCheck, FetchFailuresAreStored) {
    http.setReply("/DigitalImagingDesc.xml", "");
    EXPECT_EQ(check(url(http.port()), 0), ErrDescriptionFetch);
    emu::DescriptionDocs docs;
    docs.macAddress = std::string("00:1a:2b");  // not 17 characters
    // This must also displace the empty reply set above, or the second check would end in the
    // fetch error again.
    http.setDescription(docs);
    EXPECT_EQ(check(url(http.port()), 0), ErrDescriptionParse);
}

}  // namespace
