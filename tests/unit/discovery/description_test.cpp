// The description object, its blob image and the two small text helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "discovery/description.h"
#include "support/url.h"

namespace {

using ts::DescriptionFields;
using ts::DeviceDescription;

std::uint32_t ipOf(int a, int b, int c, int d) {
    return static_cast<std::uint32_t>(a | b << 8 | c << 16) | static_cast<std::uint32_t>(d) << 24;
}

// The braces zero every field first, so the bytes after each copied text are zero and the blob
// tests can check that padding. The serial version fills all 64 bytes with 0x40 to 0x7F and has no
// terminator, so it has to be compared with memcmp and never as a string.
DescriptionFields sampleFields() {
    DescriptionFields f{};
    std::strcpy(f.friendlyName, "Studio Cam");
    std::strcpy(f.modelName, "ZRDA-2");
    const std::uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    std::memcpy(f.macAddress, mac, 6);
    std::strcpy(f.udn, "00000000-0000-1010-8000-0123456789ab");
    std::strcpy(f.pairingNecessity, "Necessary");
    std::strcpy(f.firmwareVersion, "1.20");
    std::strcpy(f.mediaServerSupport, "Enable");
    for (int i = 0; i < 64; ++i) f.serialVersion[i] = static_cast<std::uint8_t>(0x40 + i);  // no NUL
    f.sshSupport = 1;
    f.wakeOnLan = 1;
    return f;
}

// Blobs from serializeDescription are handed back with free, so the default delete of unique_ptr
// would not match their allocation.
struct BlobDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using Blob = std::unique_ptr<std::uint8_t, BlobDeleter>;

// Reads a little-endian number byte by byte, which works at any offset and does not depend on the
// alignment of the blob or the byte order of the machine.
std::uint32_t u32At(const std::uint8_t* p, std::size_t off) {
    return static_cast<std::uint32_t>(p[off] | p[off + 1] << 8 | p[off + 2] << 16) |
           static_cast<std::uint32_t>(p[off + 3]) << 24;
}

TEST(DeviceDescription, NewObjectIsEmpty) {
    DeviceDescription d;
    EXPECT_EQ(d.ipAddress(), 0u);
    EXPECT_STREQ(d.location(), "");
    EXPECT_STREQ(d.friendlyName(), "");
    EXPECT_EQ(d.sshSupport(), 0u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(d.macAddress()[i], 0);
}

// Pins the layout with literal offsets instead of the parser, so a mistake made the same way in
// writing and reading still shows up here.
TEST(DescriptionBlob, BytesSitAtTheirOffsets) {
    DeviceDescription d;
    const std::string url = "http://192.168.122.1:64321/dd.xml";
    fillDescription(d, ipOf(192, 168, 122, 1), sampleFields(), url.c_str());
    std::uint32_t size = 0;
    Blob blob(serializeDescription(d, &size));
    ASSERT_TRUE(blob);
    const std::uint8_t* b = blob.get();
    // The fixed part is 696 bytes and the location follows without a terminator. This URL has 33
    // characters, so the blob is 729 bytes long.
    ASSERT_EQ(size, 696u + url.size());
    EXPECT_EQ(u32At(b, 0), size);
    EXPECT_EQ(b[4], 192);
    EXPECT_EQ(b[5], 168);
    EXPECT_EQ(b[6], 122);
    EXPECT_EQ(b[7], 1);
    // The compared length takes in the terminator: ten characters and one zero byte.
    EXPECT_EQ(std::memcmp(b + 8, "Studio Cam\0", 11), 0);
    EXPECT_EQ(std::memcmp(b + 264, "ZRDA-2\0", 7), 0);
    const std::uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(std::memcmp(b + 520, mac, 6), 0);
    // The UDN field is exactly 37 bytes, 36 characters and a terminator, so it ends where the next
    // field starts at 563.
    EXPECT_EQ(std::memcmp(b + 526, "00000000-0000-1010-8000-0123456789ab\0", 37), 0);
    EXPECT_EQ(std::memcmp(b + 563, "Necessary\0", 10), 0);
    EXPECT_EQ(std::memcmp(b + 593, "1.20\0", 5), 0);
    EXPECT_EQ(std::memcmp(b + 601, "Enable\0", 7), 0);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(b[617 + i], 0x40 + i);
    // The serial version ends at 617 + 64 = 681. Three zero bytes follow, which put the next
    // number at 684, a multiple of four.
    EXPECT_EQ(b[681], 0);
    EXPECT_EQ(b[682], 0);
    EXPECT_EQ(b[683], 0);
    EXPECT_EQ(u32At(b, 684), 1u);
    EXPECT_EQ(u32At(b, 688), 1u);
    EXPECT_EQ(u32At(b, 692), url.size());
    EXPECT_EQ(std::memcmp(b + 696, url.data(), url.size()), 0);
    // Unused bytes of the text fields are zero.
    for (std::size_t i = 8 + 10; i < 264; ++i) ASSERT_EQ(b[i], 0) << i;
}

// Uses a second, fresh object for the result, so every value checked must have come through the
// blob.
TEST(DescriptionBlob, RoundTripGivesEveryFieldBack) {
    DeviceDescription d;
    fillDescription(d, ipOf(10, 0, 0, 7), sampleFields(), "http://10.0.0.7:8080/dd.xml");
    std::uint32_t size = 0;
    Blob blob(serializeDescription(d, &size));
    DeviceDescription back;
    ASSERT_TRUE(parseDescriptionBlob(back, blob.get(), size));
    EXPECT_EQ(back.ipAddress(), d.ipAddress());
    EXPECT_STREQ(back.friendlyName(), "Studio Cam");
    EXPECT_STREQ(back.modelName(), "ZRDA-2");
    EXPECT_EQ(std::memcmp(back.macAddress(), d.macAddress(), 6), 0);
    EXPECT_STREQ(back.udn(), d.udn());
    EXPECT_STREQ(back.pairingNecessity(), "Necessary");
    EXPECT_STREQ(back.firmwareVersion(), "1.20");
    EXPECT_STREQ(back.mediaServerSupport(), "Enable");
    EXPECT_EQ(std::memcmp(back.serialVersion(), d.serialVersion(), 64), 0);
    EXPECT_EQ(back.sshSupport(), 1u);
    EXPECT_EQ(back.wakeOnLan(), 1u);
    EXPECT_STREQ(back.location(), "http://10.0.0.7:8080/dd.xml");
}

TEST(DescriptionBlob, EmptyLocationGivesTheFixedPartOnly) {
    DeviceDescription d;
    // A null location is accepted and stored as an empty text. The blob then ends right after the
    // length field, which is the smallest size the parser takes.
    fillDescription(d, ipOf(1, 2, 3, 4), sampleFields(), nullptr);
    std::uint32_t size = 0;
    Blob blob(serializeDescription(d, &size));
    EXPECT_EQ(size, 696u);
    DeviceDescription back;
    ASSERT_TRUE(parseDescriptionBlob(back, blob.get(), size));
    EXPECT_STREQ(back.location(), "");
}

TEST(DescriptionBlob, LongestNamesSurviveAndStayTerminated) {
    DescriptionFields f = sampleFields();
    // 255 characters and the terminator fill the 256-byte name field completely, as 36 and one do
    // for the UDN. A copy that kept one character fewer would fail here.
    std::memset(f.friendlyName, 'N', 255);
    f.friendlyName[255] = '\0';
    std::memset(f.udn, 'u', 36);
    f.udn[36] = '\0';
    DeviceDescription d;
    fillDescription(d, 1, f, "x");
    std::uint32_t size = 0;
    Blob blob(serializeDescription(d, &size));
    EXPECT_EQ(blob.get()[8 + 255], 0);
    // A blob written by someone else without terminators still reads back terminated.
    std::memset(blob.get() + 8, 'M', 256);
    DeviceDescription back;
    ASSERT_TRUE(parseDescriptionBlob(back, blob.get(), size));
    // All 256 bytes of the field were overwritten, its last one included. The parser keeps 255 of
    // them and supplies the terminator itself, so the text cannot run on into the model name.
    EXPECT_EQ(std::string(back.friendlyName()), std::string(255, 'M'));
    EXPECT_EQ(std::string(back.udn()), std::string(36, 'u'));
}

TEST(DescriptionBlob, RejectsBlobsWhoseSizesDoNotAgree) {
    DeviceDescription d;
    fillDescription(d, 5, sampleFields(), "http://h/");
    std::uint32_t size = 0;
    Blob blob(serializeDescription(d, &size));

    DeviceDescription out;
    out.setLocation(nullptr);
    // The blob still records its true size in its first four bytes. Only the argument is off by
    // one, and a difference in either direction is refused.
    EXPECT_FALSE(parseDescriptionBlob(out, blob.get(), size + 1));  // size kept beside it differs
    EXPECT_FALSE(parseDescriptionBlob(out, blob.get(), size - 1));
    EXPECT_FALSE(parseDescriptionBlob(out, nullptr, size));
    // Recorded size matches but the location length would run past the block.
    std::uint8_t* b = blob.get();
    // The location has 9 characters, so the blob is 705 bytes. Raising the length to 10 would need
    // 706, while the recorded size still says 705.
    b[692] = static_cast<std::uint8_t>(b[692] + 1);
    EXPECT_FALSE(parseDescriptionBlob(out, b, size));
    // Shorter than the fixed part, with a matching recorded size.
    std::uint8_t tiny[8] = {8, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_FALSE(parseDescriptionBlob(out, tiny, 8));
    // The bytes 1, 2, 3, 4 of the tiny blob sit where the address belongs. An address of zero
    // shows that a refused blob leaves the object untouched.
    EXPECT_EQ(out.ipAddress(), 0u);
    EXPECT_STREQ(out.location(), "");
}

TEST(DeviceDescription, FillCutsTextsAndReplacesLocation) {
    DescriptionFields f = sampleFields();
    std::memset(f.firmwareVersion, '9', sizeof f.firmwareVersion);  // no terminator inside the field
    DeviceDescription d;
    fillDescription(d, 1, f, "first");
    // The field holds eight bytes, all of them '9'. Seven are kept, because the last place goes to
    // the terminator.
    EXPECT_STREQ(d.firmwareVersion(), "9999999");
    fillDescription(d, 1, f, "second");
    EXPECT_STREQ(d.location(), "second");
}

TEST(DottedAddress, FormatsLowestByteFirstAndRespectsCapacity) {
    DeviceDescription d;
    fillDescription(d, ipOf(192, 168, 122, 1), sampleFields(), "");
    char buf[64];
    // The return value counts characters without the terminator, so this 13-character address
    // needs a buffer of 14. With 13 the call returns 0 and writes nothing, not even a shortened
    // text.
    EXPECT_EQ(dottedAddress(d, buf, sizeof buf), 13u);
    EXPECT_STREQ(buf, "192.168.122.1");
    char small[13];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(dottedAddress(d, small, sizeof small), 0u);
    for (char c : small) EXPECT_EQ(c, 'x');
    char exact[14];
    EXPECT_EQ(dottedAddress(d, exact, sizeof exact), 13u);
}

TEST(PortFromUrl, ReadsThePortOrFallsBack) {
    struct Case {
        const char* url;
        std::uint16_t expected;
    } cases[] = {
        {"http://10.0.0.7/dd.xml", 64321},  // no port after the host
        {"http://10.0.0.7:8080/dd.xml", 8080},
        {"http://10.0.0.7:80a0/dd.xml", 64321},  // not all of it converts
        {"http://10.0.0.7:8080", 64321},         // no "/" after the port
        {"http://10.0.0.7:/dd.xml", 0},          // empty text converts to 0
        {"http://10.0.0.7: 123/x", 123},         // leading blank accepted, as strtol does
        {"http://10.0.0.7:+99/x", 99},
        {"http://10.0.0.7:65537/x", 1},        // low 16 bits
        {"http://10.0.0.7:1234567/x", 64321},  // longer than six characters
        {"10.0.0.7:8080/dd.xml", 64321},       // no "//"
        {"http://", 64321},                    // nothing after "//"
        {"http://host:", 64321},               // nothing after ":"
        {"", 64321},
        {nullptr, 64321},
    };
    // 64321 is the fallback, and no URL in the table contains it, so getting it back always means
    // that the port was not read from the URL.
    for (const Case& c : cases)
        EXPECT_EQ(ts::portFromUrl(c.url, 64321), c.expected) << (c.url ? c.url : "null");
}

}  // namespace
