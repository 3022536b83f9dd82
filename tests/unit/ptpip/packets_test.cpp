// Packet builders and parsers, without sockets.
#include "ptpip/packets.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ts::ptpip;

namespace {

// The vector holds just the eight header bytes, whatever length is written into them. Tests that
// need a body resize it afterwards, which fills the new bytes with zeros.
std::vector<uint8_t> hdr(uint32_t length, uint32_t type) {
    std::vector<uint8_t> p(8);
    writeU32(p.data(), length);
    writeU32(p.data() + 4, type);
    return p;
}

}  // namespace

TEST(Packets, InitCommandRequestWithDefaultName) {
    uint8_t guid[16];
    for (int i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(0xA0 + i);
    // The count of 6 covers the five letters and the terminating zero. The expected length is 8
    // header bytes + 16 guid + 6 * 2 name + 4 version = 40.
    auto p = buildInitCommandRequest(guid, u"TSSDK", 6);
    const std::vector<uint8_t> expected = {40,   0,    0,    0,    1,    0,    0,    0,  // header
                                           0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,  // guid
                                           'T',  0,    'S',  0,    'S',  0,    'D',  0,
                                           'K',  0,    0,    0,      // name
                                           0x00, 0x00, 0x01, 0x00};  // version
    EXPECT_EQ(p, expected);
}

TEST(Packets, InitCommandRequestLengthFollowsName) {
    std::u16string name(40, u'x');
    name.push_back(0);
    // The fixed part is 28 bytes and 41 units take 82, which gives 110. The null guid must be
    // accepted as well.
    EXPECT_EQ(buildInitCommandRequest(nullptr, name.data(), 41).size(), 110u);
    // The name buffer holds 44 units at most; a longer count cannot read past it.
    std::u16string longName(60, u'y');
    auto p = buildInitCommandRequest(nullptr, longName.data(), 60);
    EXPECT_EQ(p.size(), 28u + 2 * 44);
    // The length field has to follow the cut-down name, 28 + 88 = 116, and not the 60 units the
    // caller asked for; otherwise the receiver would wait for bytes that were not sent.
    EXPECT_EQ(readU32(p.data()), p.size());
}

TEST(Packets, OperationRequestLayout) {
    const uint32_t params[5] = {1, 2, 3, 4, 5};
    struct Case {
        uint32_t count;
        // The size is 18 + 4 * count up to five parameters. The count of 9 must give the same 38
        // bytes as 5, because the array holds just five values and reading on would leave it.
        size_t size;
    } cases[] = {{0, 18}, {1, 22}, {3, 30}, {5, 38}, {9, 38}};
    for (const auto& c : cases) {
        auto p = buildOperationRequest(kDataPhaseNone, 0x9201, 7, params, c.count);
        ASSERT_EQ(p.size(), c.size) << c.count;
        EXPECT_EQ(readU32(p.data()), c.size);
        EXPECT_EQ(readU32(p.data() + 4), 6u);
        EXPECT_EQ(readU32(p.data() + 8), 1u);
        EXPECT_EQ(readU16(p.data() + 12), 0x9201);
        EXPECT_EQ(readU32(p.data() + 14), 7u);
        // The bound comes from the expected size, so the count of 9 compares five values: 18 + 4 *
        // 5 = 38 ends the loop.
        for (size_t i = 0; 18 + 4 * i < c.size; ++i) EXPECT_EQ(readU32(p.data() + 18 + 4 * i), params[i]);
    }
    auto out = buildOperationRequest(kDataPhaseOut, 0x9205, 3, nullptr, 3);  // no array: no parameters
    EXPECT_EQ(out.size(), 18u);
    EXPECT_EQ(readU32(out.data() + 8), 2u);
}

TEST(Packets, DataPhasePackets) {
    // The total needs more than 32 bits, so a builder that wrote just its low half would fail the
    // readU64 check at offset 12.
    auto s = buildStartData(9, 0x123456789ull);
    ASSERT_EQ(s.size(), 20u);
    // This 9 is the StartData packet type; the one at offset 8 is the transaction id, which
    // happens to have the same value.
    EXPECT_EQ(readU32(s.data() + 4), 9u);
    EXPECT_EQ(readU32(s.data() + 8), 9u);
    EXPECT_EQ(readU64(s.data() + 12), 0x123456789ull);

    // A null payload of size 0 still makes a complete 12-byte packet: length, type 10 and
    // transaction id.
    auto empty = buildData(9, nullptr, 0);
    EXPECT_EQ(empty, (std::vector<uint8_t>{12, 0, 0, 0, 10, 0, 0, 0, 9, 0, 0, 0}));
    const uint8_t payload[3] = {7, 8, 9};
    auto d = buildData(9, payload, 3);
    EXPECT_EQ(d, (std::vector<uint8_t>{15, 0, 0, 0, 10, 0, 0, 0, 9, 0, 0, 0, 7, 8, 9}));
    EXPECT_EQ(buildEndData(9), (std::vector<uint8_t>{12, 0, 0, 0, 12, 0, 0, 0, 9, 0, 0, 0}));
    EXPECT_EQ(buildProbeResponse(), (std::vector<uint8_t>{8, 0, 0, 0, 14, 0, 0, 0}));
    EXPECT_EQ(buildProbeRequest(), (std::vector<uint8_t>{8, 0, 0, 0, 13, 0, 0, 0}));
    // The connection number goes out low byte first, so 0x01020304 appears as 4, 3, 2, 1.
    EXPECT_EQ(buildInitEventRequest(0x01020304), (std::vector<uint8_t>{12, 0, 0, 0, 3, 0, 0, 0, 4, 3, 2, 1}));
}

TEST(Packets, HeaderAcceptance) {
    struct Case {
        uint32_t length, type;
        // The cases sit on the edges of the rule: a length of at least 8 and a type from 1 to 14.
        // The length 0xFFFFFFFF still counts as known, so a caller has to bound the length itself
        // before it allocates or waits.
        bool known;
    } cases[] = {{8, 1, true},  {20, 9, true},  {8, 14, true},   {0, 7, false},        {4, 7, false},
                 {7, 7, false}, {14, 0, false}, {14, 15, false}, {0xFFFFFFFF, 7, true}};
    for (const auto& c : cases) {
        auto p = hdr(c.length, c.type);
        Header h;
        // Parsing succeeds even for the bad lengths and types; judging the values is left to
        // isKnownPacket.
        ASSERT_TRUE(parseHeader(p.data(), p.size(), &h));
        EXPECT_EQ(isKnownPacket(h), c.known) << c.length << "/" << c.type;
    }
    Header h;
    // One byte short of a header must fail. The temporary vector lives until the end of the full
    // expression, so its pointer is valid during the call.
    EXPECT_FALSE(parseHeader(hdr(8, 1).data(), 7, &h));
}

TEST(Packets, InitAnswersCheckTheirSize) {
    std::vector<uint8_t> ack = hdr(28, 2);
    // The 28 bytes are the header, the connection number at 8 and the 16-byte GUID at 12.
    ack.resize(28);
    writeU32(ack.data() + 8, 77);
    for (int i = 0; i < 16; ++i) ack[12 + i] = static_cast<uint8_t>(i);
    InitCommandAck a;
    ASSERT_TRUE(parseInitCommandAck(ack.data(), ack.size(), &a));
    EXPECT_EQ(a.connectionNumber, 77u);
    EXPECT_EQ(a.responderGuid[15], 15);
    EXPECT_FALSE(parseInitCommandAck(ack.data(), 27, &a));  // shorter than its fields
    // Byte 4 is the low byte of the type. Turning 2 into 5 makes the packet an InitFail, which the
    // ack parser must refuse although the size still fits.
    ack[4] = 5;
    EXPECT_FALSE(parseInitCommandAck(ack.data(), ack.size(), &a));

    auto fail = hdr(12, 5);
    fail.resize(12);
    writeU32(fail.data() + 8, 3);
    uint32_t reason = 0;
    ASSERT_TRUE(parseInitFail(fail.data(), fail.size(), &reason));
    EXPECT_EQ(reason, 3u);
    EXPECT_FALSE(parseInitFail(fail.data(), 11, &reason));
}

TEST(Packets, ResponseParameters) {
    struct Case {
        size_t length;
        uint32_t count;
    } cases[] = {{14, 0}, {17, 0}, {18, 1}, {22, 2}, {34, 5}, {42, 7}};
    for (const auto& c : cases) {
        std::vector<uint8_t> p = hdr(static_cast<uint32_t>(c.length), 7);
        p.resize(c.length);
        writeU16(p.data() + 8, 0x2001);
        writeU32(p.data() + 10, 5);
        // Writes whole parameters that fit, so at length 17 nothing is written past the fixed
        // fields.
        for (size_t i = 0; 14 + 4 * i + 4 <= c.length; ++i) writeU32(p.data() + 14 + 4 * i, 100 + i);
        Response r;
        ASSERT_TRUE(parseResponse(p.data(), p.size(), &r));
        EXPECT_EQ(r.code, 0x2001);
        EXPECT_EQ(r.transactionId, 5u);
        // paramCount reports what the packet carried. At 42 bytes it is 7, more than the five
        // values compared below, so it can't serve unchecked as a bound for a five-entry array.
        EXPECT_EQ(r.paramCount, c.count);
        // Parameters that the packet did not carry must read as zero, not as leftovers.
        for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(r.params[i], i < c.count ? 100 + i : 0u);
    }
    Response r;
    // Eight bytes are fewer than the 14 fixed ones, so the parser has to refuse before it reads
    // the code or the id.
    EXPECT_FALSE(parseResponse(hdr(13, 7).data(), 8, &r));
}

namespace {

// Builds the head of a DeviceInfo dataset. countDelta changes the announced operation count
// without changing the codes written, so a test can make the two disagree. The description length
// goes into one byte, which limits desc to 255 units.
std::vector<uint8_t> deviceInfo(uint32_t vendorId, const std::u16string& desc,
                                const std::vector<uint16_t>& ops, int countDelta = 0) {
    std::vector<uint8_t> b;
    auto u16 = [&](uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    };
    // The fields before the description take 2 + 4 + 2 + 1 = 9 bytes and the functional mode 2
    // more, so the operation count starts at 11 + 2 * desc.size().
    u16(100);
    u32(vendorId);
    u16(100);
    b.push_back(static_cast<uint8_t>(desc.size()));
    for (char16_t c : desc) u16(c);
    u16(0);  // functional mode
    u32(static_cast<uint32_t>(static_cast<int>(ops.size()) + countDelta));
    for (uint16_t c : ops) u16(c);
    u32(0);  // events list follows in a real dataset
    return b;
}

}  // namespace

TEST(Packets, DeviceInfoOperationList) {
    std::vector<uint16_t> ops;
    // 300 codes exceed what an 8-bit count or index could hold.
    for (int i = 0; i < 300; ++i) ops.push_back(static_cast<uint16_t>(0x9000 + i));
    auto d = deviceInfo(0x11, u"ts.cam", ops);
    DeviceInfoView v;
    ASSERT_TRUE(parseDeviceInfo(d.data(), d.size(), &v));
    EXPECT_EQ(v.vendorExtensionId, 0x11u);
    // The offset points at the list's 32-bit count, not at its first code: 11 fixed bytes plus six
    // characters of two bytes.
    EXPECT_EQ(v.operationsOffset, 11u + 12);
    EXPECT_EQ(v.operationCount, 300u);
    EXPECT_TRUE(deviceInfoHasOperation(d.data(), v, 0x9000));
    EXPECT_TRUE(deviceInfoHasOperation(d.data(), v, 0x9000 + 299));
    // The first code past the list must not be found, even though the events count follows it in
    // the data.
    EXPECT_FALSE(deviceInfoHasOperation(d.data(), v, 0x9000 + 300));

    auto noDesc = deviceInfo(0x11, u"", {0x1001});
    ASSERT_TRUE(parseDeviceInfo(noDesc.data(), noDesc.size(), &v));
    // An empty description adds no bytes beyond its count byte.
    EXPECT_EQ(v.operationsOffset, 11u);
    EXPECT_EQ(deviceInfoOperation(noDesc.data(), v, 0), 0x1001);
}

TEST(Packets, DeviceInfoThatRunsPastItsData) {
    DeviceInfoView v;
    auto d = deviceInfo(0x11, u"abc", {0x1001, 0x1002});
    // Every cut shorter than the end of the list is refused.
    const size_t listEnd = 11 + 6 + 4 + 4;
    for (size_t n = 0; n < listEnd; ++n) EXPECT_FALSE(parseDeviceInfo(d.data(), n, &v)) << n;
    // listEnd is 25 bytes for this dataset. The events count behind the list is not needed for the
    // parse to succeed.
    EXPECT_TRUE(parseDeviceInfo(d.data(), listEnd, &v));
    // A count that claims more codes than were sent, up to 0xFFFFFFFF.
    auto big = deviceInfo(0x11, u"abc", {0x1001}, 3);
    // The count says 4 codes, which need 8 bytes, but just 6 remain: one code and the four bytes
    // of the events count. A smaller delta of 2 would still fit into them.
    EXPECT_FALSE(parseDeviceInfo(big.data(), big.size(), &v));
    auto huge = deviceInfo(0x11, u"", {});
    // With an empty description the count is at offset 11. Computed in 32 bits, 2 * 0xFFFFFFFF + 4
    // wraps to 2 and would seem to fit, so the range check must hold without that wrap.
    writeU32(huge.data() + 11, 0xFFFFFFFF);
    EXPECT_FALSE(parseDeviceInfo(huge.data(), huge.size(), &v));
    // A description count byte pointing past the data.
    std::vector<uint8_t> shortDesc = {100, 0, 0x11, 0, 0, 0, 100, 0, 200};
    EXPECT_FALSE(parseDeviceInfo(shortDesc.data(), shortDesc.size(), &v));
}
