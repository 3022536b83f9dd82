// The data path against the emulated camera: data-in straight into a caller's buffer (fitting,
// announced larger, overrun, underrun), and packets longer than the staging room that the transaction
// does not wait for.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "transport_fixture.h"

using namespace ptptest;
using emu::Answer;
using emu::Request;

namespace {

using Bytes = std::vector<uint8_t>;

// The packets must carry the transaction id of the request they answer, which is only known when
// it arrives, so bytes is called then and not here. The handler keeps a copy of the function, but
// locals it captured by reference must still exist when the request is answered.
void answerRaw(emu::Camera& cam, uint16_t code, std::function<Bytes(uint32_t tid)> bytes) {
    cam.setHandler(code, [bytes](const Request& r, const Bytes&) {
        Answer a;
        a.raw = bytes(r.transactionId);
        return a;
    });
}

// Values wrap at 256: with seed 3 the bytes start 3, 34, 65, and index 9 gives 282, stored as 26.
// Since 31 is odd, the sequence repeats only after 256 bytes, so misplaced data is noticed.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
    return b;
}

// The length counts the whole packet, including the 12 bytes written here, so it must be at least
// 12. The 0xEE filling would read as an enormous length if the receiver ever took the body for a
// header.
Bytes longPacket(uint32_t length, uint32_t type, uint32_t tid) {
    Bytes b(length, 0xEE);
    ts::ptpip::writeU32(b.data(), length);
    ts::ptpip::writeU32(b.data() + 4, type);
    ts::ptpip::writeU32(b.data() + 8, tid);
    return b;
}

}  // namespace

TEST(DataInto, TheCallersBufferTakesWhatFitsAndNothingElse) {
    constexpr size_t kCapacity = 10000;
    // Extra bytes behind the capacity that the transport is not told about; a write past the end
    // lands in them and is seen.
    constexpr size_t kGuard = 64;
    struct Row {
        const char* what;
        uint64_t announced;
        size_t sent;             // payload bytes the camera sends
        int packets;             // Data packets they come in
        ts::PtpipResult result;  // of the transaction
        // Whether the data goes to the caller's buffer is decided by the announced total against
        // the capacity, not by how the transfer ends. The overrun and underrun rows therefore
        // count as landed although they fail.
        bool landed;
    } rows[] = {
        {"fits exactly, one Data packet", kCapacity, kCapacity, 1, ts::PTPIP_OK, true},
        {"smaller than the buffer, many packets", 4321, 4321, 7, ts::PTPIP_OK, true},
        {"announced larger than the buffer", kCapacity + 1, kCapacity + 1, 2, ts::PTPIP_OK, false},
        {"overrun of the announced total", 5000, 6000, 3, ts::PTPIP_ERR_DATA, true},
        {"underrun of the announced total", 5000, 3000, 2, ts::PTPIP_ERR_DATA, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig(looseConfig());
        ASSERT_EQ(rig.open(), ts::PTPIP_OK);
        const Bytes payload = pattern(row.sent, 3);
        answerRaw(rig.camera, 0x1009, [&](uint32_t tid) {
            Bytes b = ts::ptpip::buildStartData(tid, row.announced);
            // Rounds up so that the payload fits in the given number of packets: 4321 bytes in 7
            // give 618 each, six full ones and a last one of 613. In the overrun row the packets
            // hold 2000 bytes, so it is the third that passes the announced 5000.
            const size_t per = (row.sent + row.packets - 1) / row.packets;
            for (size_t at = 0; at < row.sent; at += per) {
                const size_t n = std::min(per, row.sent - at);
                append(b, ts::ptpip::buildData(tid, payload.data() + at, n));
            }
            append(b, ts::ptpip::buildEndData(tid));
            append(b, response(0x2001, tid));
            return b;
        });
        Bytes host(kCapacity + kGuard, 0x11);
        uint8_t* block = nullptr;
        uint64_t size = 0;
        const uint32_t handle = 0xFFFFC001;
        ts::PtpipResult r;
        bool landed;
        {
            // The destination holds only while this object lives, so the request has to run inside
            // the block and landed has to be copied out before it closes.
            ts::DataDestination into(rig.transport, host.data(), kCapacity);
            r = rig.transport.sendCmdReq(0x1009, &handle, 1, &block, &size, 60000);
            landed = into.landed();
        }
        EXPECT_EQ(r, row.result);
        EXPECT_EQ(landed, row.landed);
        // The size is the announced total even when the camera sends something else: 5000 for both
        // the 6000 and the 3000 bytes sent.
        EXPECT_EQ(size, row.announced);
        EXPECT_EQ(block == nullptr, row.landed);  // a landed phase hands out no block
        if (row.result == ts::PTPIP_OK && row.landed) {
            EXPECT_EQ(0, std::memcmp(host.data(), payload.data(), row.sent));
        }
        // With 10001 bytes announced for a buffer of 10000, nothing is delivered in part: the
        // whole payload comes in the transport's own block.
        if (!row.landed) {
            EXPECT_EQ(host, Bytes(host.size(), 0x11));  // untouched
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(0, std::memcmp(block, payload.data(), row.sent));
        }
        // Never a byte past the capacity given, whatever the camera sent.
        EXPECT_EQ(Bytes(host.begin() + kCapacity, host.end()), Bytes(kGuard, 0x11));
        // A block that was handed out belongs to the caller and is released here; in the landed
        // rows the pointer is still null.
        ts::ptpipconnection::releaseData(block);
        // Only the underrun row gets in here, as the overrun sends more than it announced.
        if (row.result == ts::PTPIP_ERR_DATA && row.sent < row.announced) {
            EXPECT_EQ(rig.transport.lastResponseCode(), ts::PTPIP_RESPONSE_INCOMPLETE_DATA);
        }
    }
}

TEST(DataInto, WithoutADestinationTheBlockIsHandedOutAsBefore) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    Answer a;
    a.data = emu::DataSource::pattern(3000, 9);
    rig.camera.setAnswer(0x1009, a);
    Bytes host(3000, 0);
    { ts::DataDestination into(rig.transport, host.data(), host.size()); }  // gone before the transaction
    Bytes got;
    EXPECT_EQ(rig.request(0x1009, {0xFFFFC001}, &got), ts::PTPIP_OK);
    // A destination that ended unused must leave no trace: the data comes as a block, and the
    // zeros in host stay as they were.
    EXPECT_FALSE(rig.transport.dataLanded());
    EXPECT_EQ(got.size(), 3000u);
    EXPECT_EQ(host, Bytes(3000, 0));
}

TEST(StrayPackets, LongerThanTheStagingRoomAreSkippedAndTheFramingHolds) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    const Bytes payload = pattern(777, 5);
    answerRaw(rig.camera, 0x1009, [&](uint32_t tid) {
        // The three packets put 5000 + 70000 + 4097 = 79097 bytes in front of the real reply. Each
        // must be read off to its full length; one byte too few or too many and the start packet
        // behind them would not be recognised.
        Bytes b = longPacket(5000, ts::ptpip::kCancel, tid);         // a cancel of this transaction
        append(b, longPacket(70000, ts::ptpip::kEvent, tid));        // an event on the wrong channel
        append(b, longPacket(4097, ts::ptpip::kProbeRequest, tid));  // one byte past the room
        append(b, ts::ptpip::buildStartData(tid, payload.size()));
        append(b, ts::ptpip::buildData(tid, payload.data(), payload.size()));
        append(b, ts::ptpip::buildEndData(tid));
        append(b, response(0x2001, tid));
        return b;
    });
    Bytes got;
    EXPECT_EQ(rig.request(0x1009, {0xFFFFC001}, &got), ts::PTPIP_OK);
    EXPECT_EQ(got, payload);
    // The next transaction reads its own reply: nothing of the long packets was taken for a header.
    Answer ok;
    // A value the first reply does not carry as a parameter, so finding it shows that this answer
    // belongs to the second request.
    ok.params = {42};
    rig.camera.setAnswer(0x9207, ok);
    uint32_t resp[5] = {}, count = 0;
    EXPECT_EQ(rig.request(0x9207, {1}, nullptr, 60000, resp, &count), ts::PTPIP_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(resp[0], 42u);
}
