// Describing a known address through the loaded adaptor: the record the host gets, byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emulator/http_server.h"
#include "host/adaptor_loader.h"

namespace {

using vantor_kestrel::CameraObjectInfo;

// Has the loaded adaptor describe a camera at a known address and compares the returned record
// with the documents a local HTTP server gave out. The main test reads the record at fixed byte
// offsets instead of through the struct, so a moved field shows up even if the header moved with
// it. serve has to run before describe, because the server's port goes into the address. A record
// that comes back is held until ReleaseEnum.
std::u16string wideAt(const std::uint8_t* rec, std::size_t off, std::size_t maxChars) {
    std::u16string s;
    for (std::size_t i = 0; i < maxChars; ++i) {
        char16_t c;
        std::memcpy(&c, rec + off + 2 * i, 2);
        if (c == 0) return s;
        s.push_back(c);
    }
    ADD_FAILURE() << "no terminator in the field at " << off;
    return s;
}

// Widens byte by byte, which is right for ASCII text only.
std::u16string wide(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::uint32_t u32At(const std::uint8_t* p, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, p + off, 4);
    return v;
}

class DetectorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(adaptor.load(TS_ADAPTOR_PATH)) << adaptor.error();
        ASSERT_TRUE(adaptor.Init());
    }
    // Googletest calls this even when SetUp failed, so the library may not be loaded.
    void TearDown() override {
        if (adaptor.loaded()) adaptor.Release();
    }
    // Port 0 means the server has not been started yet. Later calls only swap the documents, which
    // lets one test go through many descriptions on the same port.
    void serve(const emu::DescriptionDocs& d) {
        server.setDescription(d);
        if (server.port() == 0) {
            ASSERT_TRUE(server.start());
        }
    }
    // Four address bytes in dotted order, then the port in the host's byte order. The 6 in the
    // call is the connection type, not the length of addr.
    CameraObjectInfo* describe(std::uint16_t port) {
        std::uint8_t addr[6] = {127, 0, 0, 1, 0, 0};
        std::memcpy(addr + 4, &port, 2);
        return adaptor.GetCameraObjectInfofromDetector(addr, 6);
    }

    host::AdaptorLoader adaptor;
    emu::HttpServer server;
};

TEST_F(DetectorTest, RecordMatchesTheDocuments) {
    emu::DescriptionDocs docs;
    // The longest name that fits: 255 characters and a terminator fill the 256-character field.
    docs.friendlyName = std::string(255, 'f');
    docs.modelName = "ZRDA-7";
    docs.pairingNecessity = "Necessary";
    docs.sshSupport = "Enable";
    docs.wakeOnLan = "<X_Function >Enable</X_Function>";
    serve(docs);
    CameraObjectInfo* rec = describe(server.port());
    ASSERT_NE(rec, nullptr);
    const auto* b = reinterpret_cast<const std::uint8_t*>(rec);

    EXPECT_EQ(wideAt(b, 0, 32), u"IP");
    // The text fields lie end to end, two bytes a character: 64 + 512 = 576, 576 + 512 = 1088,
    // 1088 + 74 = 1162 and 1162 + 60 = 1222.
    EXPECT_EQ(wideAt(b, 64, 256), wide(std::string(255, 'f')));
    EXPECT_EQ(wideAt(b, 576, 256), u"ZRDA-7");
    EXPECT_EQ(wideAt(b, 1088, 37), u"00000000-0000-1010-8000-0123456789ab");
    EXPECT_EQ(wideAt(b, 1162, 30), u"Necessary");
    EXPECT_EQ(b[1222], 1);  // media server: "Enable", model not in the exceptions
    EXPECT_EQ(b[1224] | b[1225] << 8, 0);
    EXPECT_EQ(u32At(b, 1228), 2u);
    EXPECT_EQ(b[1248], 0);
    EXPECT_EQ(wideAt(b, 1250, 128), u"Ts_PTP_IP");
    EXPECT_EQ(u32At(b, 1508), 1u);
    for (std::size_t port : {1512u, 1516u, 1520u, 1524u}) EXPECT_EQ(u32At(b, port), 0u) << port;
    EXPECT_EQ(u32At(b, 1528), 1u);

    // The blob: the URL built from the address and port is its location.
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/dd.xml";
    const std::uint32_t size = u32At(b, 1232);
    // A fixed head of 696 bytes and then the URL. With a five-digit port the URL has 17 + 5 + 7 =
    // 29 characters, so the size is 725.
    ASSERT_EQ(size, 696u + url.size());
    const std::uint8_t* blob = nullptr;
    std::memcpy(&blob, b + 1240, sizeof blob);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(u32At(blob, 0), size);
    // The bytes 7F 00 00 01 in network order, read as a little-endian number.
    EXPECT_EQ(u32At(blob, 4), 0x0100007Fu);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob + 264)), "ZRDA-7");
    const std::uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(std::memcmp(blob + 520, mac, 6), 0);
    EXPECT_EQ(u32At(blob, 684), 1u);
    EXPECT_EQ(u32At(blob, 688), 1u);
    EXPECT_EQ(u32At(blob, 692), url.size());
    // The location has no terminator, as the size leaves no room for one; a reader has to take its
    // length from offset 692.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob + 696), url.size()), url);

    // The fetch went to the detector's port, for the fixed paths.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/dd.xml");
    EXPECT_EQ(reqs[1].path, "/DigitalImagingDesc.xml");
    EXPECT_TRUE(adaptor.ReleaseEnum(rec, 1));
}

TEST_F(DetectorTest, OtherConnectionTypeGivesNullWithoutTraffic) {
    serve(emu::DescriptionDocs{});
    std::uint16_t port = server.port();
    std::uint8_t addr[6] = {127, 0, 0, 1, 0, 0};
    std::memcpy(addr + 4, &port, 2);
    EXPECT_EQ(adaptor.GetCameraObjectInfofromDetector(addr, 5), nullptr);
    EXPECT_EQ(adaptor.GetCameraObjectInfofromDetector(nullptr, 6), nullptr);
    // Counts connections rather than requests, so even one opened and dropped without a request
    // would be noticed. The server is running, so zero means that nothing was tried.
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(DetectorTest, UndescribableCameraGivesNull) {
    emu::DescriptionDocs docs;
    docs.firmwareVersion.reset();  // a required element
    serve(docs);
    EXPECT_EQ(describe(server.port()), nullptr);
    // Both documents were read before the camera was turned down for the missing element.
    EXPECT_EQ(server.requests().size(), 2u);
    server.stop();
    EXPECT_EQ(describe(server.port()), nullptr);  // nobody listens
}

TEST_F(DetectorTest, MediaServerFlagAndItsExceptions) {
    // Only the exact model ZRDA-1 is an exception, and only up to firmware 1.20: 1.21 sets the
    // flag, and so does ZRDA-1X with 1.00. The support text has to begin with "Enable", so
    // "EnableMore" counts while "Enabl", an empty text and a missing element do not.
    struct Case {
        std::optional<std::string> support;
        const char* model;
        const char* firmware;
        std::uint8_t flag;
    } cases[] = {
        {"Enable", "ZRDA-1", "1.10", 0},  {"Enable", "ZRDA-1", "1.00", 0},
        {"Enable", "ZRDA-1", "1.20", 0},  {"Enable", "ZRDA-1", "1.21", 1},
        {"Enable", "ZRDA-1X", "1.00", 1}, {"EnableMore", "ZRDA-2", "1.00", 1},
        {"", "ZRDA-2", "1.00", 0},        {std::nullopt, "ZRDA-2", "1.00", 0},
        {"Enabl", "ZRDA-2", "1.00", 0},   {"Disable", "ZRDA-2", "1.00", 0},
    };
    for (const Case& c : cases) {
        emu::DescriptionDocs docs;
        docs.mediaServerSupport = c.support;
        docs.modelName = c.model;
        docs.firmwareVersion = c.firmware;
        serve(docs);
        CameraObjectInfo* rec = describe(server.port());
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->mediaServerSupport, c.flag)
            << c.support.value_or("(none)") << " " << c.model << " " << c.firmware;
        // The kind of blob does not depend on the flag.
        EXPECT_EQ(rec->blobKind, 2u);
        adaptor.ReleaseEnum(rec, 1);
    }
}

TEST_F(DetectorTest, ReleaseEnumAcceptsNull) {
    // A null array is accepted whatever the count says, so the count must not be used to walk it.
    EXPECT_TRUE(adaptor.ReleaseEnum(nullptr, 5));
    EXPECT_TRUE(adaptor.ReleaseEnum(nullptr, 0));
}

}  // namespace
