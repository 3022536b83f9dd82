// The emulated camera checked from the initiator's side with raw sockets: what it puts on the wire is
// what the transport's tests rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "raw_client.h"

using namespace emutest;
using emu::Bytes;

namespace {

// Encodes UTF-16 text low byte first and adds a zero terminator, so u"Cam" gives 8 bytes: three
// characters of two bytes each plus two zero bytes.
Bytes le16(std::u16string_view s) {
    Bytes b;
    for (char16_t c : s) emu::putU16(b, static_cast<uint16_t>(c));
    emu::putU16(b, 0);
    return b;
}

// Reads a PTP string at off; moves off past it.
std::u16string ptpString(const Bytes& b, size_t& off) {
    std::u16string s;
    // The count byte is in characters, not bytes, and includes the terminator. A count of zero
    // means no terminator follows either, so an empty string moves off by exactly one.
    uint8_t n = b.at(off++);
    if (off + 2 * n > b.size()) throw std::out_of_range("string past the data");
    for (uint8_t i = 0; i < n; ++i, off += 2) {
        uint16_t u = emu::getU16(b.data() + off);
        // Zero units are dropped, so the terminator never reaches the result and callers can
        // compare with a plain literal.
        if (u != 0) s.push_back(static_cast<char16_t>(u));
    }
    return s;
}

// Reads a 32-bit element count and then that many 16-bit values, leaving off just past them so
// that the next field can be read straight away. A count of zero gives an empty vector and moves
// off by 4.
std::vector<uint16_t> u16Array(const Bytes& b, size_t& off) {
    if (off + 4 > b.size()) throw std::out_of_range("array past the data");
    uint32_t n = emu::getU32(b.data() + off);
    off += 4;
    // The 2ull makes the product 64 bits wide. In 32 bits a count of 0x80000000 would double to 0
    // and pass this check.
    if (off + 2ull * n > b.size()) throw std::out_of_range("array past the data");
    std::vector<uint16_t> v;
    for (uint32_t i = 0; i < n; ++i, off += 2) v.push_back(emu::getU16(b.data() + off));
    return v;
}

}  // namespace

// Compares both handshake acks byte for byte, then checks that the camera's recording holds the
// same two requests in the order in which they were sent.
TEST(EmulatorHandshake, AckBytesAndRecording) {
    emu::CameraConfig cfg;
    cfg.firstConnectionNumber = 7;
    cfg.responderName = u"Cam";
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    ASSERT_NE(cam.ptpipPort(), 0);

    RawClient cmd(cam.ptpipPort());
    ASSERT_TRUE(cmd.connected());
    Bytes guid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_TRUE(cmd.send(emu::pkt::initCommandRequest(guid, u"TSSDK")));
    auto ack = cmd.read();
    ASSERT_TRUE(ack);
    // The first byte is a placeholder for the length, filled in once all the parts are appended.
    // Next come type 2 and connection number 7, both as 32-bit little-endian values.
    Bytes expect = {0, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0};
    expect.insert(expect.end(), cfg.responderGuid.begin(), cfg.responderGuid.end());
    Bytes name = le16(u"Cam");
    expect.insert(expect.end(), name.begin(), name.end());
    expect.insert(expect.end(), {0, 0, 1, 0});
    // With a 16-byte GUID the total is 12 + 16 + 8 + 4 = 40. One byte is enough to hold it only
    // while the packet stays below 256 bytes, so a much longer responder name would need the other
    // length bytes too.
    expect[0] = static_cast<uint8_t>(expect.size());
    EXPECT_EQ(ack->raw, expect);

    RawClient evt(cam.ptpipPort());
    ASSERT_TRUE(evt.send(emu::pkt::initEventRequest(7)));
    auto eack = evt.read();
    ASSERT_TRUE(eack);
    EXPECT_EQ(eack->raw, (Bytes{8, 0, 0, 0, 4, 0, 0, 0}));
    ASSERT_TRUE(cam.waitReceived(2));
    // The predicate ignores the packet list and asks only for the channel state. Having the
    // request recorded and the ack received does not by itself show that the camera has marked the
    // channel as up.
    EXPECT_TRUE(cam.waitReceived([&](const std::vector<emu::Packet>&) { return cam.eventChannelUp(); }));

    auto rec = cam.received();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].channel, emu::Channel::Command);
    EXPECT_EQ(rec[0].type, emu::kInitCommandRequest);
    // 8 header bytes, 16 of GUID, 12 for "TSSDK" with its terminator and 4 of version make 40.
    EXPECT_EQ(rec[0].length, 40u);
    EXPECT_EQ(rec[0].guid, guid);
    EXPECT_EQ(rec[0].name, u"TSSDK");
    EXPECT_EQ(rec[0].protocolVersion, 0x00010000u);
    EXPECT_EQ(rec[1].channel, emu::Channel::Event);
    EXPECT_EQ(rec[1].connectionNumber, 7u);
    EXPECT_EQ(rec[1].raw, emu::pkt::initEventRequest(7));
}

TEST(EmulatorHandshake, InitFailAndRefusedEventChannel) {
    emu::CameraConfig cfg;
    cfg.initReply = emu::InitReply::Fail;
    // Two different non-zero bytes show the byte order: 0x2019 must appear on the wire as 0x19,
    // 0x20.
    cfg.initFailReason = 0x2019;
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    {
        RawClient cmd(cam.ptpipPort());
        ASSERT_TRUE(cmd.send(emu::pkt::initCommandRequest(Bytes(16, 0), u"x")));
        auto p = cmd.read();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->raw, (Bytes{12, 0, 0, 0, 5, 0, 0, 0, 0x19, 0x20, 0, 0}));
        // closedByPeer() consumes a byte if one is waiting and then returns false, so the whole
        // InitFail has to be read before this call.
        EXPECT_TRUE(cmd.closedByPeer());
    }
    // An event channel with a number the camera never handed out is refused.
    cam.setInitReply(emu::InitReply::Ack);
    // This command channel stays open to the end of the test, so the wrong number is what sets the
    // event request below apart from a valid one.
    RawClient cmd(cam.ptpipPort());
    uint32_t number = cmd.initCommand();
    ASSERT_NE(number, 0u);
    RawClient evt(cam.ptpipPort());
    ASSERT_TRUE(evt.send(emu::pkt::initEventRequest(number + 100)));
    auto p = evt.read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, emu::kInitFail);
    EXPECT_TRUE(evt.closedByPeer());
}

TEST(EmulatorHandshake, PairingDelayAndSilence) {
    emu::CameraConfig cfg;
    cfg.pairingDelayMs = 300;
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    {
        RawClient cmd(cam.ptpipPort());
        // Timing starts once the connection exists and before the request is sent, so the whole
        // delay falls inside the measured span. Only a lower bound is checked, which a slow
        // machine cannot break.
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_NE(cmd.initCommand(), 0u);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
    }
    // The delay must go before the silence is tested. With 300 ms still set, a camera that was
    // merely slow could outlast the client's 300 ms time-out and look silent.
    cam.setPairingDelay(0);
    cam.setInitReply(emu::InitReply::Silent);
    RawClient cmd(cam.ptpipPort(), 300);
    ASSERT_TRUE(cmd.send(emu::pkt::initCommandRequest(Bytes(16, 0), u"x")));
    EXPECT_FALSE(cmd.read());  // nothing within the client's time-out
    // The connection that got no reply counts as well as the one that was acknowledged.
    EXPECT_EQ(cam.commandConnections(), 2u);
}

// Broken or missing answers to the handshake, as configured.
TEST(EmulatorHandshake, RawAndClosedReplies) {
    emu::CameraConfig cfg;
    cfg.initReply = emu::InitReply::Raw;
    cfg.rawInitReply = {12, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};  // an ack without GUID, name or version
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    {
        RawClient cmd(cam.ptpipPort());
        ASSERT_TRUE(cmd.send(emu::pkt::initCommandRequest(Bytes(16, 0), u"x")));
        uint8_t b[12];
        ASSERT_TRUE(cmd.readExact(b, 12));
        EXPECT_EQ(Bytes(b, b + 12), cfg.rawInitReply);
    }
    cam.setInitReply(emu::InitReply::Close);
    {
        RawClient cmd(cam.ptpipPort());
        ASSERT_TRUE(cmd.send(emu::pkt::initCommandRequest(Bytes(16, 0), u"x")));
        EXPECT_TRUE(cmd.closedByPeer());
    }
    // A good command channel, then an event channel that gets InitFail.
    cam.setInitReply(emu::InitReply::Ack);
    // This setting covers event channels only, so the command handshake below still gets its
    // normal ack.
    cam.setEventInitReply(emu::InitReply::Fail, 3);
    // Held in an optional so that reset() can close the socket in mid-test while the camera lives
    // on. It is built in place because RawClient cannot be copied.
    std::optional<RawClient> cmd(std::in_place, cam.ptpipPort());
    uint32_t number = cmd->initCommand();
    ASSERT_NE(number, 0u);
    RawClient evt(cam.ptpipPort());
    ASSERT_TRUE(evt.send(emu::pkt::initEventRequest(number)));
    auto p = evt.read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->raw, emu::pkt::initFail(3));
    EXPECT_TRUE(evt.closedByPeer());
    EXPECT_FALSE(cam.eventChannelUp());
    // The camera drops a session together with its command channel.
    ASSERT_TRUE(cmd->transact(0x1002, {1}));
    // The refused event channel did not harm the command channel, which can still open a session.
    EXPECT_TRUE(cam.sessionOpen());
    cmd.reset();
    // The camera learns of the closed socket in its own time, so the state is waited for and not
    // read once.
    EXPECT_TRUE(cam.waitState([&] { return !cam.sessionOpen(); }));
}

// Walks through a whole start-up on one command channel. The order of the calls matters, since
// each expected code depends on the session state and on the steps accepted before it.
TEST(EmulatorSession, OpenCloseAndStartUpSequence) {
    emu::CameraConfig cfg;
    cfg.vendorProtocolVersion = 310;
    cfg.extendedInfoVersion = 0x0136;
    // The false argument stops after the handshake on both channels, leaving it to the test to
    // open the session.
    Session s(cfg, false);
    ASSERT_TRUE(s.ok);
    RawClient& c = *s.cmd;

    // Outside a session only the session opening and DeviceInfo are served.
    EXPECT_EQ(c.transact(0x9201, {1, 0, 0})->code(), emu::kRespSessionNotOpen);
    // 0x9210 opens a session just as 0x1002 does: the 0x1002 that follows is told that one is
    // already open, and the first parameter, 1, is later reported as the session id.
    auto r = c.transact(0x9210, {1, 2});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), emu::kRespOk);
    // In a response the code is at offset 8, the transaction id at 10 and the first parameter at
    // 14. transact() has already advanced nextTid_, hence the minus one.
    EXPECT_EQ(r->u32(10), c.nextTid_ - 1);  // answered with the request's transaction id
    EXPECT_TRUE(s.cam.sessionOpen());
    EXPECT_EQ(c.transact(0x1002, {1})->code(), emu::kRespSessionAlreadyOpen);

    // Step 2 of 0x9201 is refused until step 1 has been accepted. The refusal does no lasting
    // harm, as steps 1 and 2 then succeed in turn.
    EXPECT_EQ(c.transact(0x9201, {2, 0, 0})->code(), emu::kRespGeneralError);  // out of order
    EXPECT_EQ(c.transact(0x9201, {1, 0, 0})->code(), emu::kRespOk);
    EXPECT_EQ(c.transact(0x9201, {2, 0, 0})->code(), emu::kRespOk);
    r = c.transact(0x9216, {0});
    ASSERT_TRUE(r);
    // 14 bytes of response without parameters plus one 4-byte parameter.
    EXPECT_EQ(r->length, 18u);
    EXPECT_EQ(r->u32(14), 310u);
    Bytes ext;
    r = c.transact(0x9202, {300, 1}, &ext);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), emu::kRespOk);
    ASSERT_GE(ext.size(), 2u);
    EXPECT_EQ(emu::getU16(ext.data()), 0x0136);
    EXPECT_EQ(c.transact(0x9202, {301})->code(), emu::kRespInvalidParameter);
    EXPECT_EQ(c.transact(0x9201, {3, 0, 0})->code(), emu::kRespOk);
    EXPECT_EQ(c.transact(0x1003, {})->code(), emu::kRespOk);
    EXPECT_FALSE(s.cam.sessionOpen());

    auto reqs = s.cam.requests();
    ASSERT_FALSE(reqs.empty());
    // Index 0 is the 0x9201 that was refused before the session opened, so refused requests are
    // recorded too. The opening request is therefore at index 1.
    EXPECT_EQ(reqs[1].code, 0x9210);
    EXPECT_EQ(reqs[1].params, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(reqs[1].dataPhase, 1u);
    EXPECT_EQ(s.cam.lastSessionId(), 1u);
}

TEST(EmulatorSession, SessionAlreadyOpenOnDemandAndScriptedErrors) {
    emu::CameraConfig cfg;
    cfg.sessionAlreadyOpen = true;
    Session s(cfg, false);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.cmd->transact(0x1002, {1})->code(), emu::kRespSessionAlreadyOpen);
    // Without this the third OpenSession below would still be refused once the scripted answers
    // had run out.
    s.cam.setSessionAlreadyOpen(false);
    // One-shot answers go first, in order; then the camera's own behaviour.
    s.cam.pushAnswer(0x1002, emu::Answer::code(emu::kRespGeneralError));
    s.cam.pushAnswer(0x1002, emu::Answer::code(emu::kRespAccessDenied));
    EXPECT_EQ(s.cmd->transact(0x1002, {1})->code(), emu::kRespGeneralError);
    EXPECT_EQ(s.cmd->transact(0x1002, {2})->code(), emu::kRespAccessDenied);
    // A scripted answer replaces the camera's own handling. Had either of the two earlier requests
    // really opened a session, this one would get SessionAlreadyOpen, and the id checked next
    // would not be 3.
    EXPECT_EQ(s.cmd->transact(0x1002, {3})->code(), emu::kRespOk);
    EXPECT_EQ(s.cam.lastSessionId(), 3u);
}

// Decodes the dataset from front to back. Each helper moves off past its field, so the reads must
// stay in the dataset's order, and one wrong length upsets every later check.
TEST(EmulatorDeviceInfo, DatasetFromConfiguration) {
    emu::CameraConfig cfg;
    cfg.vendorExtensionId = 0x5453;
    cfg.vendorExtensionDesc = u"";
    cfg.operations = {0x1001, 0x1002, 0x9201, 0x9202};
    cfg.model = u"TS-9";
    cfg.serialNumber = u"42";
    Session s(cfg, false);
    ASSERT_TRUE(s.ok);
    Bytes d;
    auto r = s.cmd->transact(0x1001, {0}, &d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), emu::kRespOk);
    // The least that can hold everything up to the operation list's count: 2 + 4 + 2 fixed bytes,
    // 1 for the empty description, 2 for the next field and 4 for the count.
    ASSERT_GE(d.size(), 15u);
    EXPECT_EQ(emu::getU16(d.data()), 100);
    EXPECT_EQ(emu::getU32(d.data() + 2), 0x5453u);
    // The description follows 2 + 4 + 2 bytes of fixed fields, of which the first two are checked
    // above.
    size_t off = 8;
    EXPECT_EQ(ptpString(d, off), u"");
    EXPECT_EQ(off, 9u);  // empty description: the list starts at offset 11
    // Steps over the 16-bit field between the description and the operation list.
    off += 2;
    EXPECT_EQ(u16Array(d, off), cfg.operations);
    EXPECT_EQ(u16Array(d, off), cfg.events);
    // No list given: the property table's properties, its controls left out.
    const std::vector<uint16_t> props = u16Array(d, off);
    // This count and the first code come from the camera's default property table, so a change to
    // the properties it reports has to be matched here.
    EXPECT_EQ(props.size(), 17u);
    EXPECT_EQ(props.front(), 0x5001);
    EXPECT_EQ(std::count(props.begin(), props.end(), 0xD2C1), 0);
    EXPECT_EQ(u16Array(d, off), cfg.captureFormats);
    EXPECT_EQ(u16Array(d, off), cfg.imageFormats);
    EXPECT_EQ(ptpString(d, off), cfg.manufacturer);
    EXPECT_EQ(ptpString(d, off), u"TS-9");
    EXPECT_EQ(ptpString(d, off), cfg.deviceVersion);
    EXPECT_EQ(ptpString(d, off), u"42");
    // Ending exactly at the end shows that nothing follows the serial number and that no length
    // was misread.
    EXPECT_EQ(off, d.size());
}

// A data-in phase cut into many packets and small TCP segments comes back together byte for byte.
TEST(EmulatorDataIn, SplitPhaseReassembles) {
    emu::CameraConfig cfg;
    cfg.dataLayout.dataPackets = 7;
    cfg.dataLayout.endDataBytes = 1000;
    cfg.dataLayout.segmentSize = 1500;
    Session s(cfg);
    ASSERT_TRUE(s.ok);
    // 1048613 bytes. EndData takes 1000 of them, which leaves 1047613 for the seven Data packets.
    const uint64_t size = (1u << 20) + 37;
    emu::ObjectEntry obj;
    obj.content = emu::DataSource::pattern(size, 9);
    obj.filename = u"A.JPG";
    s.cam.setObject(emu::kHandleCapturedImage, obj);

    RawClient& c = *s.cmd;
    // The request is sent by hand because transact() swallows the data packets, and their types
    // and sizes are what this test looks at.
    uint32_t tid = c.nextTid_++;
    ASSERT_TRUE(c.send(emu::pkt::operationRequest(1, 0x1009, tid, {emu::kHandleCapturedImage})));
    std::vector<uint32_t> types;
    Bytes data;
    std::optional<RawPacket> p;
    // The loop also ends when a read fails. p is then empty, which the assertion after the loop
    // tells apart from a response.
    while ((p = c.read()) && p->type != emu::kOperationResponse) {
        types.push_back(p->type);
        EXPECT_EQ(p->u32(8), tid);
        if (p->type == emu::kStartData) {
            // StartData is 20 bytes long: 8 of header, 4 of transaction id and the total as a
            // 64-bit value at offset 12.
            EXPECT_EQ(emu::getU64(p->raw.data() + 12), size);
        }
        if (p->type == emu::kEndData) {
            EXPECT_EQ(p->length, 12u + 1000u);
        }
        // In Data and EndData the payload starts at offset 12, after the header and the
        // transaction id. StartData has its total there, which must not be mixed into the object's
        // bytes.
        if (p->type != emu::kStartData) data.insert(data.end(), p->raw.begin() + 12, p->raw.end());
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->code(), emu::kRespOk);
    std::vector<uint32_t> want = {emu::kStartData};
    want.insert(want.end(), 7, emu::kData);
    want.push_back(emu::kEndData);
    EXPECT_EQ(types, want);
    ASSERT_EQ(data.size(), size);
    for (uint64_t i = 0; i < size; ++i)
        if (data[i] != emu::patternByte(9, i)) FAIL() << "byte " << i;

    // Partial reads slice the same bytes; ObjectInfo describes the object.
    Bytes part;
    auto r = c.transact(0x101B, {emu::kHandleCapturedImage, 5000, 300}, &part);
    ASSERT_TRUE(r);
    // The response's first parameter is the number of bytes delivered.
    EXPECT_EQ(r->u32(14), 300u);
    ASSERT_EQ(part.size(), 300u);
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(part[i], emu::patternByte(9, 5000 + i));
    // readResponse() appends to the buffer, so the 300 bytes of the previous read would otherwise
    // be counted again.
    part.clear();
    // size - 10 = 1048603 acts as the offset, so the 10 bytes up to the end come back even though
    // the last two parameters are zero. Unlike 0x101B, the response's first parameter holds the
    // object's full size and not the number of bytes sent.
    r = c.transact(0x923D, {emu::kHandleCapturedImage, 0, static_cast<uint32_t>(size - 10), 0, 0}, &part);
    ASSERT_TRUE(r);
    EXPECT_EQ(part.size(), 10u);
    EXPECT_EQ(r->u32(14), size);
    Bytes info;
    ASSERT_TRUE(c.transact(0x1008, {emu::kHandleCapturedImage}, &info));
    // The file name begins at offset 52 with its count byte, and "A.JPG" with a terminator takes 6
    // * 2 = 12 bytes.
    ASSERT_GE(info.size(), 53u + 12u);
    EXPECT_EQ(emu::getU16(info.data() + 4), 0x3801);
    EXPECT_EQ(emu::getU32(info.data() + 8), size);
    size_t off = 52;
    EXPECT_EQ(ptpString(info, off), u"A.JPG");
    EXPECT_EQ(c.transact(0x1009, {0x1234})->code(), emu::kRespInvalidObjectHandle);
}

// A camera that keeps Nagle on and sends packet by packet: a client that never hurries its ACKs gets
// StartData alone and the rest only when its delayed ACK goes out, some 40 ms later; by default the
// whole answer comes in one segment.
TEST(EmulatorDataIn, NaglePerPacketHoldsEachPacketForTheAck) {
    for (bool nagle : {false, true}) {
        SCOPED_TRACE(nagle ? "Nagle, packet by packet" : "default");
        emu::CameraConfig cfg;
        cfg.naglePerPacket = nagle;
        Session s(cfg);
        ASSERT_TRUE(s.ok);
        // setAnswer() stays in force for every round, whereas pushAnswer() would serve only one
        // request.
        s.cam.setAnswer(0x9209, emu::Answer::withData(Bytes(8, 0x5A)));
        RawClient& c = *s.cmd;
        constexpr size_t kReply = 20 + 20 + 12 + 14;  // StartData, Data of 8 bytes, EndData, response
        constexpr int kRounds = 24;
        int alone = 0, held = 0;
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_TRUE(c.send(emu::pkt::operationRequest(1, 0x9209, c.nextTid_++, {0x5007})));
            const auto t0 = std::chrono::steady_clock::now();
            uint8_t buf[256];
            // A single recv shows how the answer was cut up. Exactly 20 bytes means that StartData
            // arrived without the packets after it.
            const ssize_t first = c.recvSome(buf, sizeof buf);
            ASSERT_GT(first, 0);
            if (first == 20) ++alone;
            // Takes the rest of the 66 bytes, so that nothing left over is counted as the start of
            // the next round.
            ASSERT_TRUE(c.readExact(buf + first, kReply - static_cast<size_t>(first)));
            // 30 ms lies below the usual delayed ACK of about 40 ms and well above an ordinary
            // loopback round trip.
            if (std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(30)) ++held;
            // The response is the last 14 bytes, so it starts at offset 52 and its code is at 60.
            EXPECT_EQ(emu::getU16(buf + kReply - 14 + 8), emu::kRespOk);
        }
        // The kernel answers the first segments of a connection at once; the rest wait.
        if (nagle) {
            EXPECT_GE(alone, kRounds / 2);
            EXPECT_GE(held, kRounds / 2);
        } else {
            // Only the split is checked here, not the time: a busy machine can delay a round
            // without any Nagle effect.
            EXPECT_EQ(alone, 0);
        }
    }
}

// 256 MiB from a generator: checked on the fly so the test holds no copy either.
TEST(EmulatorDataIn, LargeObjectFromGenerator) {
    Session s;
    ASSERT_TRUE(s.ok);
    const uint64_t size = 256ull << 20;
    emu::ObjectEntry obj;
    obj.content = emu::DataSource::pattern(size, 3);
    s.cam.setObject(emu::kHandleCapturedImage, obj);
    RawClient& c = *s.cmd;
    ASSERT_TRUE(c.send(emu::pkt::operationRequest(1, 0x1009, c.nextTid_++, {emu::kHandleCapturedImage})));
    uint8_t hdr[20];
    // The headers are read by hand because read() returns just the header of a packet above 64 MiB
    // and leaves its body in the stream.
    ASSERT_TRUE(c.readExact(hdr, 20));
    EXPECT_EQ(emu::getU32(hdr + 4), emu::kStartData);
    EXPECT_EQ(emu::getU64(hdr + 12), size);
    ASSERT_TRUE(c.readExact(hdr, 12));
    // By default the object travels in one Data packet. Its length of 268435456 + 12 still fits
    // the 32-bit field.
    EXPECT_EQ(emu::getU32(hdr), size + 12);
    std::vector<uint8_t> buf(1 << 20), want(1 << 20);
    // A second generator with the same size and seed yields the same bytes as the camera's, block
    // by block.
    auto gen = emu::DataSource::pattern(size, 3);
    // The size is an exact multiple of the 1 MiB buffer, so 256 full reads end precisely at the
    // EndData header. Another size would need a shorter last read.
    for (uint64_t off = 0; off < size; off += buf.size()) {
        ASSERT_TRUE(c.readExact(buf.data(), buf.size()));
        gen.fill(off, want.data(), want.size());
        ASSERT_EQ(buf, want) << "at " << off;
    }
    ASSERT_TRUE(c.readExact(hdr, 12));
    EXPECT_EQ(emu::getU32(hdr + 4), emu::kEndData);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), emu::kRespOk);
}

// Sends nine bytes split over two packets and follows them to three places: the handler's
// argument, the recorded request and the recorded packets.
TEST(EmulatorDataOut, PhaseRecordedAndHandedToHandler) {
    Session s;
    ASSERT_TRUE(s.ok);
    Bytes seen;
    s.cam.setHandler(0x9205, [&](const emu::Request& r, const Bytes& out) {
        seen = out;
        emu::Answer a;
        // Sending back the parameter and the byte count proves through the response that the
        // handler saw the request and the joined data.
        a.params = {r.param(0), static_cast<uint32_t>(out.size())};
        return a;
    });
    RawClient& c = *s.cmd;
    uint32_t tid = c.nextTid_++;
    Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The 2 announces a data-out phase; the requests without one in these tests pass 1.
    ASSERT_TRUE(c.send(emu::pkt::operationRequest(2, 0x9205, tid, {0xD20D})));
    ASSERT_TRUE(c.send(emu::pkt::startData(tid, payload.size())));
    ASSERT_TRUE(c.send(emu::pkt::data(tid, {payload.begin(), payload.begin() + 5})));
    ASSERT_TRUE(c.send(emu::pkt::endData(tid, {payload.begin() + 5, payload.end()})));
    auto r = c.readResponse(nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), emu::kRespOk);
    EXPECT_EQ(r->u32(14), 0xD20Du);
    EXPECT_EQ(r->u32(18), 9u);
    // The test can read what the handler stored because the response, which carries the handler's
    // count, has already arrived.
    EXPECT_EQ(seen, payload);

    ASSERT_TRUE(s.cam.waitRequest(0x9205));
    auto reqs = s.cam.requests();
    const emu::Packet& q = reqs.back();
    EXPECT_EQ(q.code, 0x9205);
    EXPECT_EQ(q.dataPhase, 2u);
    EXPECT_TRUE(q.dataOutComplete);
    EXPECT_EQ(q.dataOut, payload);
    auto all = s.cam.received(emu::Channel::Command);
    ASSERT_GE(all.size(), 3u);
    // The phase's three packets are the last on the channel: StartData, Data, EndData. Each keeps
    // its own bytes, so EndData holds only 6 to 9, while the request above holds all nine.
    EXPECT_EQ(all[all.size() - 3].type, emu::kStartData);
    EXPECT_EQ(all[all.size() - 3].dataTotal, 9u);
    EXPECT_EQ(all.back().type, emu::kEndData);
    EXPECT_EQ(all.back().raw, emu::pkt::endData(tid, {6, 7, 8, 9}));
}

TEST(EmulatorEvents, EventsAndProbesBothWays) {
    Session s;
    ASSERT_TRUE(s.ok);
    RawClient& e = *s.evt;
    ASSERT_TRUE(s.cam.sendEvent(0xC203, {0xD21A, 5}, 0));
    auto p = e.read();
    ASSERT_TRUE(p);
    // Length 22 is 8 of header, 2 of event code, 4 of transaction id and two 4-byte parameters.
    // 0xC203 goes out as 0x03, 0xC2.
    EXPECT_EQ(p->raw, (Bytes{22, 0, 0, 0, 8, 0, 0, 0, 0x03, 0xC2, 0, 0, 0, 0, 0x1A, 0xD2, 0, 0, 5, 0, 0, 0}));

    ASSERT_TRUE(e.send(emu::pkt::probeRequest()));
    p = e.read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->raw, (Bytes{8, 0, 0, 0, 14, 0, 0, 0}));

    ASSERT_TRUE(s.cam.sendProbeRequest());
    p = e.read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, emu::kProbeRequest);
    ASSERT_TRUE(e.send(emu::pkt::probeResponse()));
    ASSERT_TRUE(s.cam.waitReceived([](const std::vector<emu::Packet>& r) {
        return !r.empty() && r.back().type == emu::kProbeResponse;
    }));
    // Counts responses coming from the initiator; the one the camera sent earlier is not included.
    EXPECT_EQ(s.cam.probeResponsesReceived(), 1u);

    // With probes unanswered, the next thing on the channel is the event sent after the probe arrived.
    emu::Faults f;
    f.answerProbes = false;
    s.cam.setFaults(f);
    size_t before = s.cam.receivedCount();
    ASSERT_TRUE(e.send(emu::pkt::probeRequest()));
    // The probe must have reached the camera before the event is sent. Otherwise the event could
    // come first merely by being quicker, and a late probe response would go unnoticed.
    ASSERT_TRUE(s.cam.waitReceived(before + 1));
    ASSERT_TRUE(s.cam.sendEvent(0x4002));
    p = e.read();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, emu::kEvent);
    // 8 + 2 + 4 bytes: an event without parameters.
    EXPECT_EQ(p->length, 14u);
}

TEST(EmulatorFaults, AnswerFaults) {
    Session s;
    ASSERT_TRUE(s.ok);
    RawClient& c = *s.cmd;
    // Busy and a wrong transaction id.
    s.cam.setAnswer(0x9207, emu::Answer::code(emu::kRespDeviceBusy));
    auto r = c.transact(0x9207, {1});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), emu::kRespDeviceBusy);
    emu::Answer wrong;
    wrong.transactionId = 999;
    s.cam.pushAnswer(0x9209, wrong);
    r = c.transact(0x9209, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->u32(10), 999u);

    // A StartData that announces more than comes.
    emu::Answer liar = emu::Answer::withData({1, 2, 3});
    // The value needs 40 bits, so it also shows that the total is sent as a full 64-bit field. The
    // three real bytes still arrive, because the client reads up to the response and not up to the
    // announced total.
    liar.announcedTotal = 0xFFFFFFFFFFull;
    s.cam.pushAnswer(0x9209, liar);
    ASSERT_TRUE(c.send(emu::pkt::operationRequest(1, 0x9209, c.nextTid_++, {})));
    auto sd = c.read();
    ASSERT_TRUE(sd);
    EXPECT_EQ(emu::getU64(sd->raw.data() + 12), 0xFFFFFFFFFFull);
    Bytes rest;
    EXPECT_TRUE(c.readResponse(&rest));
    EXPECT_EQ(rest, (Bytes{1, 2, 3}));

    // An empty data phase without EndData: StartData(0), then the response.
    emu::Answer empty;
    empty.emptyDataPhase = true;
    // The layout is optional and has to be given a value before its endData member can be set on
    // the next line.
    empty.layout = emu::DataLayout{};
    empty.layout->endData = false;
    s.cam.pushAnswer(0x9209, empty);
    ASSERT_TRUE(c.send(emu::pkt::operationRequest(1, 0x9209, c.nextTid_++, {})));
    sd = c.read();
    ASSERT_TRUE(sd);
    EXPECT_EQ(sd->raw, emu::pkt::startData(c.nextTid_ - 1, 0));
    // This is the very next packet, so an EndData sent in spite of the setting would show up here.
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, emu::kOperationResponse);

    // Raw bytes go out verbatim: a length field of 0xFFFFFFFF.
    emu::Answer raw;
    raw.raw = Bytes{0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0};
    s.cam.pushAnswer(0x9209, raw);
    ASSERT_TRUE(c.send(emu::pkt::operationRequest(1, 0x9209, c.nextTid_++, {})));
    uint8_t h[8];
    ASSERT_TRUE(c.readExact(h, 8));
    EXPECT_EQ(Bytes(h, h + 8), *raw.raw);
}

TEST(EmulatorFaults, ChannelFaults) {
    // Disconnect after N bytes: the DeviceInfo answer is cut short, then the channel closes.
    {
        Session s;
        ASSERT_TRUE(s.ok);
        emu::Faults f;
        // Bytes sent before the fault is set count as well, but only those on the command channel.
        // The ack takes 8 + 4 + 16 + 20 + 4 = 52 and the OpenSession response 14, which leaves 34
        // of the 100 for DeviceInfo.
        f.disconnectAfterBytes = 100;  // the ack and the OpenSession response are well below that
        s.cam.setFaults(f);
        // Far larger than the 34 bytes expected, so the loop is ended by the closed channel and
        // not by a full buffer.
        Bytes got(200);
        ASSERT_TRUE(s.cmd->send(emu::pkt::operationRequest(1, 0x1001, 3, {})));
        size_t n = 0;
        uint8_t b;
        while (n < got.size() && s.cmd->readExact(&b, 1)) got[n++] = b;
        auto ackLen = emu::pkt::initCommandAck(1, Bytes(16), u"TS Camera").size();
        EXPECT_EQ(n, 100u - ackLen - 14u);
    }
    // Silence after N packets: the handshake and one request are answered, the next one is only recorded.
    {
        emu::CameraConfig cfg;
        // The two packets are the command ack and the OpenSession response. The event ack does not
        // count, or the session would never open.
        cfg.faults.silenceAfterPackets = 2;
        Session s(cfg);
        ASSERT_TRUE(s.ok);
        s.cmd->setTimeout(300);
        ASSERT_TRUE(s.cmd->send(emu::pkt::operationRequest(1, 0x9209, 3, {})));
        // Shows that the request did arrive, so the missing answer is the camera's silence and not
        // a request still on its way.
        ASSERT_TRUE(s.cam.waitRequest(0x9209));
        uint8_t b;
        EXPECT_FALSE(s.cmd->readExact(&b, 1));
    }
    // Slow drip and closing the event channel; stop() is prompt in the middle of a drip.
    {
        emu::CameraConfig cfg;
        Session s(cfg);
        ASSERT_TRUE(s.ok);
        s.cam.closeEventChannel();
        EXPECT_TRUE(s.evt->closedByPeer());
        emu::Faults f;
        f.dripBytes = 1;
        // At 20 bytes a second even 100 bytes take 5 seconds, so a stop() that waited for the
        // answer to finish would break the one-second bound below.
        f.dripIntervalMs = 50;
        s.cam.setFaults(f);
        ASSERT_TRUE(s.cmd->send(emu::pkt::operationRequest(1, 0x1001, 3, {})));
        uint8_t b[4];
        ASSERT_TRUE(s.cmd->readExact(b, 4));  // arrives one byte at a time
        auto t0 = std::chrono::steady_clock::now();
        s.cam.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
        EXPECT_TRUE(s.cmd->closedByPeer());
    }
}

// stop() ends a camera that is blocked writing to an initiator that stopped reading.
TEST(EmulatorLifecycle, StopWhileBlockedOnAFullSocket) {
    Session s;
    ASSERT_TRUE(s.ok);
    emu::ObjectEntry obj;
    // 64 MiB is more than the socket buffers are expected to take in, so the camera's write blocks
    // when the client stops reading.
    obj.content = emu::DataSource::pattern(64u << 20, 1);
    s.cam.setObject(emu::kHandleCapturedImage, obj);
    ASSERT_TRUE(s.cmd->send(emu::pkt::operationRequest(1, 0x1009, 3, {emu::kHandleCapturedImage})));
    uint8_t b[20];
    // Reading StartData first makes sure that stop() is called during the transfer and not before
    // it has begun.
    ASSERT_TRUE(s.cmd->readExact(b, 20));  // the camera is writing; the rest stays unread
    auto t0 = std::chrono::steady_clock::now();
    s.cam.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    // Once stopped, the camera reports no session and refuses to send events.
    EXPECT_FALSE(s.cam.sessionOpen());
    EXPECT_FALSE(s.cam.sendEvent(0x4002));
}

TEST(EmulatorFaults, RawInjectionOnBothChannels) {
    Session s;
    ASSERT_TRUE(s.ok);
    Bytes broken = {4, 0, 0, 0, 7, 0, 0, 0};  // a length below the header
    ASSERT_TRUE(s.cam.sendRawCommand(broken));
    uint8_t h[8];
    ASSERT_TRUE(s.cmd->readExact(h, 8));
    EXPECT_EQ(Bytes(h, h + 8), broken);
    // The header announces 2 MiB but no body follows. That is below read()'s 64 MiB limit, so
    // read() would wait for the body; readExact() takes just the 8 bytes.
    Bytes big = emu::pkt::header(0x200000, emu::kEvent);
    ASSERT_TRUE(s.cam.sendRawEvent(big));
    ASSERT_TRUE(s.evt->readExact(h, 8));
    EXPECT_EQ(Bytes(h, h + 8), big);
}

namespace {

// A server beside the camera that writes what happens to it into a shared log.
class LoggingServer : public emu::SideServer {
  public:
    LoggingServer(std::string name, std::vector<std::string>& log, bool fail = false)
        : name_(std::move(name)), log_(log), fail_(fail) {}
    const char* name() const override { return name_.c_str(); }
    // Logs before returning the result, so a server set up to fail still leaves its start entry.
    bool start(emu::Camera& camera) override {
        // The PTP/IP listener is up before any server starts.
        log_.push_back("start " + name_ + (camera.ptpipPort() != 0 ? " after ptpip" : " before ptpip"));
        return !fail_;
    }
    void stop() override { log_.push_back("stop " + name_); }
    // No socket is opened. The length of the name serves as the port, which makes the expected
    // value easy to work out: "liveview" gives 8.
    uint16_t port() const override { return static_cast<uint16_t>(name_.size()); }

  private:
    std::string name_;
    // Held by reference, so the log has to outlive the camera that owns the server.
    std::vector<std::string>& log_;
    bool fail_;
};

}  // namespace

// Servers beside the responder start in order after it and stop in reverse before it; a failing one
// undoes the start.
TEST(EmulatorLifecycle, SideServersStartInOrderAndStopInReverse) {
    // Declared before the cameras, so it still exists when their destructors run.
    std::vector<std::string> log;
    {
        emu::Camera cam;
        cam.addServer(std::make_unique<LoggingServer>("http", log));
        cam.addServer(std::make_unique<LoggingServer>("liveview", log));
        ASSERT_TRUE(cam.start());
        EXPECT_EQ(cam.serverPort("liveview"), 8);
        // An unknown name gives port 0 and a null server, not an error.
        EXPECT_EQ(cam.serverPort("ssh"), 0);
        EXPECT_EQ(cam.server("ssh"), nullptr);
        cam.stop();
        cam.stop();
    }
    // Checked after the camera is destroyed, so neither the second stop() nor the destructor may
    // stop a server again.
    EXPECT_EQ(log, (std::vector<std::string>{"start http after ptpip", "start liveview after ptpip",
                                             "stop liveview", "stop http"}));

    log.clear();
    emu::Camera cam;
    cam.addServer(std::make_unique<LoggingServer>("http", log));
    cam.addServer(std::make_unique<LoggingServer>("ssh", log, true));
    EXPECT_FALSE(cam.start());
    // "ssh" has a start entry but no stop entry: only the servers that did start are stopped.
    EXPECT_EQ(log,
              (std::vector<std::string>{"start http after ptpip", "start ssh after ptpip", "stop http"}));
    // The port number remains readable after the failed start, which gives the probe below an
    // address to try.
    ASSERT_NE(cam.ptpipPort(), 0);
    RawClient probe(cam.ptpipPort());  // the listener is closed again
    EXPECT_FALSE(probe.connected());
}
