// The URL as the connection's host check and the stream's set-up read it.
#include <gtest/gtest.h>

#include <cstring>

#include "liveview/live_view_client.h"
#include "support/url.h"

namespace {

TEST(StreamUrl, HostCheckNeedsTheWholeAddressAfterEitherScheme) {
    struct Row {
        const char* url;
        bool names;
    } rows[] = {
        {"http://192.168.0.1/liveview", true},
        {"http://192.168.0.1:60152/liveview", true},
        {"HTTPS://192.168.0.1:8080/liveview", true},
        {"hTTp://192.168.0.1", true},
        {"192.168.0.1/liveview", true},
        {"http://192.168.0.10/liveview", false},
        {"http://192.168.0.123:60152/liveview", false},
        {"https://192.168.0.1.evil/liveview", false},
        {"ftp://192.168.0.1/liveview", false},
        {"http://192.168.0.2/liveview", false},
        {"http://", false},
        {"", false},
    };
    for (const Row& r : rows) EXPECT_EQ(ts::urlNamesAddress(r.url, "192.168.0.1"), r.names) << r.url;
    // A null URL and an empty address both count as no match.
    EXPECT_FALSE(ts::urlNamesAddress(nullptr, "192.168.0.1"));
    EXPECT_FALSE(ts::urlNamesAddress("http://192.168.0.1/", ""));
}

// hostText and path are compared only where ok is true; the refused rows leave them empty.
struct SetupRow {
    const char* url;
    bool tunnel;
    bool ok;
    const char* hostText;
    const char* path;
};

TEST(StreamUrl, SetupReadsAddressPortAndPathAfterTheScheme) {
    // Numbers wrap instead of failing: port 65537 becomes 1, octet 300 becomes 44, and an absent
    // port is 0. A URL without a path gets a slash when direct but is refused through the tunnel.
    // Spaces and line breaks are refused because the path goes into the request line, where they
    // would end it early.
    const SetupRow rows[] = {
        {"http://192.168.0.1:60152/liveview?x=1", false, true, "192.168.0.1:60152", "/liveview?x=1"},
        {"HTTPS://10.0.0.7:8080/liveview/a", false, true, "10.0.0.7:8080", "/liveview/a"},
        {"http://192.168.0.1/liveview", false, true, "192.168.0.1:0", "/liveview"},
        {"http://1.2.3.4:65537/liveview", false, true, "1.2.3.4:1", "/liveview"},  // the port wraps
        {"http://300.2.3/liveview", false, true, "44.2.3.0:0", "/liveview"},       // octets wrap, one empty
        {"http://192.168.0.1:60152/other", false, true, "192.168.0.1:60152", "/other"},
        {"http://192.168.0.1:60152", false, true, "192.168.0.1:60152", "/"},
        {"http://192.168.0.1:60152/liveview", true, true, "127.0.0.1:60152", "/liveview"},
        {"https://192.168.0.1/liveview", true, true, "127.0.0.1:0", "/liveview"},
        {"http://192.168.0.1:60152", true, false, "", ""},
        {"http://192.168.0.1/live\r\nX-Injected: 1", false, false, "", ""},
        {"http://192.168.0.1/live view", false, false, "", ""},
    };
    for (const SetupRow& r : rows) {
        // A new client for each row, so a refused set-up cannot show values from the row before.
        ts::LiveViewClient client;
        EXPECT_EQ(client.setupStream(r.url, r.tunnel, 4321), r.ok) << r.url;
        if (!r.ok) continue;
        EXPECT_STREQ(client.hostText(), r.hostText) << r.url;
        EXPECT_EQ(client.requestPath(), r.path) << r.url;
        // 4321 appears in none of the URLs, so it can only have come from the argument.
        EXPECT_EQ(client.connectPort(), 4321);
        EXPECT_EQ(client.viaTunnel(), r.tunnel);
    }
    ts::LiveViewClient client;
    EXPECT_FALSE(client.setupStream(nullptr, false, 1));
    // Without a set-up there is nowhere to connect to.
    EXPECT_FALSE(client.openStream());
    EXPECT_FALSE(client.socketOpen());
}

TEST(StreamUrl, DirectAddressIsInNetworkOrderAndTheUrlPortIsKept) {
    ts::LiveViewClient client;
    ASSERT_TRUE(client.setupStream("http://192.168.0.1:60152/liveview", false, 9000));
    const uint8_t want[4] = {192, 168, 0, 1};
    // Comparing the bytes in memory, first octet first, gives the same answer on a host of either
    // byte order, which a comparison with an integer constant would not.
    uint32_t address = client.streamAddress();
    EXPECT_EQ(std::memcmp(&address, want, 4), 0);
    // The two ports stay apart: 60152 from the URL and 9000 from the caller.
    EXPECT_EQ(client.streamPort(), 60152);
    EXPECT_EQ(client.connectPort(), 9000);
}

}  // namespace
