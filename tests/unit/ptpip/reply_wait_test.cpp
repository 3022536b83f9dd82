// The reply wait without a socket: each row feeds a camera's answer to transaction 7 as bytes, in reads
// of several sizes, and checks what the wait hands out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ptpip/packets.h"
#include "ptpip/ptpip_connection.h"
#include "ptpip/reply_wait.h"
#include "transport_fixture.h"

using namespace ts::ptpip;
using ptptest::append;
using ptptest::response;
using ts::PtpipResult;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kTid = 7;

Bytes startData(uint32_t tid, uint64_t total) {
    return buildStartData(tid, total);
}
Bytes data(uint32_t tid, const Bytes& payload) {
    return buildData(tid, payload.data(), payload.size());
}
Bytes endData(uint32_t tid, const Bytes& payload) {
    Bytes b = data(tid, payload);
    writeU32(b.data() + 4, kEndData);
    return b;
}
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) append(all, p);
    return all;
}
Bytes run(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// What one wait handed out.
struct Outcome {
    bool over = false;
    PtpipResult result = PtpipResult::PTPIP_OK;
    Bytes block;  // the block of its own, if one was handed out
    bool blockNull = true;
    uint64_t size = 0;
    bool landed = false;
    uint32_t lastCode = 0;
    uint32_t respCount = 0;
    uint32_t params[kMaxParams] = {};
};

// Feeds stream to a wait for kTid in reads of at most chunk bytes, as long as the wait goes on.
Outcome feed(const Bytes& stream, size_t chunk, uint8_t* buffer = nullptr, uint64_t capacity = 0,
             bool exact = false) {
    PacketReader reader(kCommandRules);
    Outcome o;
    uint8_t* block = nullptr;
    {
        ReplyWait wait(reader, kTid, nullptr, {buffer, capacity, exact},
                       {&block, &o.size, o.params, &o.respCount, &o.lastCode, &o.landed});
        for (size_t at = 0; at < stream.size() && !o.over; at += chunk)
            o.over = !wait.feed(stream.data() + at, std::min(chunk, stream.size() - at));
        o.result = wait.result();
    }
    o.blockNull = block == nullptr;
    if (block) o.block.assign(block, block + o.size);
    ts::ptpipconnection::releaseData(block);
    return o;
}

TEST(ReplyWait, BytesInReplyOut) {
    const Bytes ten = run(10, 1);
    const Bytes bigTotal = join({startData(kTid, ts::kPtpipMaxDataPhase + 1), response(0x2001, kTid)});
    Bytes longResponse(PacketReader::kRoom + 1, 0);
    writeU32(longResponse.data(), static_cast<uint32_t>(longResponse.size()));
    writeU32(longResponse.data() + 4, kOperationResponse);
    struct Case {
        const char* name;
        Bytes stream;
        PtpipResult result;
        int blockSize;  // of the block handed out, -1 for none
        Bytes block;    // what it holds, when every byte is known
        uint64_t size;
        uint32_t lastCode;
        uint32_t respCount;
    };
    const Case cases[] = {
        {"response with parameters",
         response(0x2001, kTid, {11, 22, 33, 44, 55, 66}),
         PtpipResult::PTPIP_OK,
         -1,
         {},
         0,
         0x2001,
         5},
        {"data in Data and EndData",
         join({startData(kTid, 10), data(kTid, Bytes(ten.begin(), ten.begin() + 6)),
               endData(kTid, Bytes(ten.begin() + 6, ten.end())), response(0x2001, kTid)}),
         PtpipResult::PTPIP_OK, 10, ten, 10, 0x2001, 0},
        {"other transactions and stray packets pass by",
         join({startData(8, 4), data(8, run(4, 9)), response(0x2001, 8), buildProbeRequest(),
               response(0x201D, kTid)}),
         PtpipResult::PTPIP_ERR_INVALID_PARAMETER,
         -1,
         {},
         0,
         0x201D,
         0},
        {"a second StartData starts the phase over",
         join({startData(kTid, 4), data(kTid, run(4, 50)), startData(kTid, 3), endData(kTid, run(3, 90)),
               response(0x2001, kTid)}),
         PtpipResult::PTPIP_OK, 3, run(3, 90), 3, 0x2001, 0},
        {"more data than announced",
         join({startData(kTid, 4), data(kTid, run(5, 1)), response(0x2001, kTid)}),
         PtpipResult::PTPIP_ERR_DATA,
         4,
         {},
         4,
         0,
         0},
        {"response before the whole phase",
         join({startData(kTid, 4), data(kTid, run(3, 1)), response(0x2001, kTid)}),
         PtpipResult::PTPIP_ERR_DATA,
         4,
         {},
         4,
         ts::PTPIP_RESPONSE_INCOMPLETE_DATA,
         0},
        {"total beyond the largest phase",
         bigTotal,
         PtpipResult::PTPIP_ERR_DATA,
         -1,
         {},
         ts::kPtpipMaxDataPhase + 1,
         0,
         0},
        {"response longer than the staging room", longResponse, PtpipResult::PTPIP_ERR_DATA, -1, {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        for (size_t chunk : {size_t{1}, size_t{5}, c.stream.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            const Outcome o = feed(c.stream, chunk);
            EXPECT_TRUE(o.over);
            EXPECT_EQ(o.result, c.result);
            EXPECT_EQ(o.size, c.size);
            EXPECT_EQ(o.lastCode, c.lastCode);
            EXPECT_EQ(o.respCount, c.respCount);
            EXPECT_FALSE(o.landed);
            // A block handed out is the caller's to release, also after a failure.
            EXPECT_EQ(o.blockNull, c.blockSize < 0);
            if (c.blockSize >= 0) {
                EXPECT_EQ(o.block.size(), static_cast<size_t>(c.blockSize));
            }
            if (!c.block.empty()) {
                EXPECT_EQ(o.block, c.block);
            }
        }
    }
    const Outcome params = feed(cases[0].stream, 3);
    EXPECT_EQ(std::vector<uint32_t>(params.params, params.params + kMaxParams),
              (std::vector<uint32_t>{11, 22, 33, 44, 55}));
}

TEST(ReplyWait, HostBufferTakesAPhaseThatFits) {
    const Bytes payload = run(10, 3);
    const Bytes stream = join({startData(kTid, 10), data(kTid, payload), response(0x2001, kTid)});
    struct Case {
        uint64_t capacity;
        bool exact;
        bool landed;
    };
    for (Case c : {Case{10, false, true}, Case{16, false, true}, Case{9, false, false}, Case{10, true, true},
                   Case{16, true, false}}) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + (c.exact ? " exact" : ""));
        Bytes buffer(16, 0xEE);
        const Outcome o = feed(stream, 4, buffer.data(), c.capacity, c.exact);
        EXPECT_EQ(o.result, PtpipResult::PTPIP_OK);
        EXPECT_EQ(o.landed, c.landed);
        EXPECT_EQ(o.blockNull, c.landed);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10) == payload, c.landed);
        if (!c.landed) {
            EXPECT_EQ(o.block, payload);
        }
        EXPECT_EQ(buffer[10], 0xEE);  // nothing past the phase
    }
}

// What a wait leaves in the reader is the next wait's: the rest of a phase cut short is skipped (its
// block is gone), a reply that came early is answered at once.
TEST(ReplyWait, TheNextWaitGetsWhatIsLeft) {
    PacketReader reader(kCommandRules);
    uint8_t* block = nullptr;
    uint64_t size = 0;
    {
        ReplyWait first(reader, kTid, nullptr, {}, {&block, &size});
        Bytes head = join({startData(kTid, 100), data(kTid, run(100, 0))});
        head.erase(head.end() - 60, head.end());  // the camera went quiet inside the payload
        EXPECT_TRUE(first.feed(head.data(), head.size()));
    }
    ts::ptpipconnection::releaseData(block);  // the wait gave up; the reader must not write into it
    block = nullptr;

    const Bytes rest = join({run(60, 40), response(0x2001, kTid), response(0x2019, 8)});
    ReplyWait second(reader, 8, nullptr, {}, {&block, &size});
    uint32_t lastCode = 0;
    EXPECT_FALSE(second.feed(rest.data(), rest.size()));
    EXPECT_EQ(second.result(), PtpipResult::PTPIP_OK);
    EXPECT_TRUE(block == nullptr);

    ReplyWait third(reader, 9, nullptr, {}, {&block, &size, nullptr, nullptr, &lastCode});
    const Bytes late = response(0x2001, 9);
    EXPECT_FALSE(third.feed(late.data(), late.size()));
    EXPECT_EQ(lastCode, 0x2001u);
}

TEST(ReplyWait, IdleTimeStallsOnceAndEndsAtTheTimeOut) {
    PacketReader reader;
    uint8_t* block = nullptr;
    uint64_t size = 0;
    ReplyWait wait(reader, kTid, nullptr, {}, {&block, &size});
    using Idle = ReplyWait::Idle;
    EXPECT_FALSE(wait.dataCame());
    EXPECT_EQ(wait.idle(1000, 500, 200), Idle::Go);  // the idle time starts here
    EXPECT_EQ(wait.idle(1200, 500, 200), Idle::Go);
    EXPECT_EQ(wait.idle(1201, 500, 200), Idle::Stalled);
    EXPECT_EQ(wait.idle(1300, 500, 200), Idle::Go);
    EXPECT_TRUE(wait.dataCame());
    EXPECT_FALSE(wait.dataCame());
    // Data restarts the idle time; the stall was reported for this wait already.
    EXPECT_EQ(wait.idle(5000, 500, 200), Idle::Go);
    EXPECT_EQ(wait.idle(5300, 500, 200), Idle::Go);
    EXPECT_EQ(wait.idle(5500, 500, 200), Idle::Go);
    EXPECT_EQ(wait.idle(5501, 500, 200), Idle::Over);
}

}  // namespace
