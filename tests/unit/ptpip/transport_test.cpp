// The transport against the emulated camera: handshakes, session opening, transactions, data phases,
// cancel, time-outs, pseudo events and bad input from the camera.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "transport_fixture.h"

using namespace ptptest;
using emu::Answer;
using emu::Channel;
using emu::Packet;
using emu::Request;
using ts::ptpipconnection;

namespace {

// Keeps the order of arrival, which lets DataOut pair starts[1], datas[1] and ends[1] by index.
// The matches are copied, so the result stays valid when the argument is a temporary such as the
// return value of received().
std::vector<Packet> ofType(const std::vector<Packet>& all, uint32_t type) {
    std::vector<Packet> out;
    for (const auto& p : all)
        if (p.type == type) out.push_back(p);
    return out;
}

// An answer whose bytes are built from the request's transaction id.
void answerRaw(emu::Camera& cam, uint16_t code, std::function<std::vector<uint8_t>(uint32_t tid)> bytes) {
    // The builder is captured by value because the handler runs later, when the camera gets a
    // request with this code, and only then is the transaction id known. The builder must also
    // frame the closing response itself if the test needs the transaction to finish.
    cam.setHandler(code, [bytes](const Request& r, const std::vector<uint8_t>&) {
        Answer a;
        a.raw = bytes(r.transactionId);
        return a;
    });
}

// A listener whose accept queue is full, so a further connect stays pending.
class StuckListener {
  public:
    // Binding to port 0 lets the system pick a free port, which getsockname then reads back. If
    // one of these calls fails, the constructor returns early with port_ still 0 and filler_ still
    // -1, so a test can tell from port() whether the listener is usable.
    StuckListener() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // Nothing in this class calls accept, so the filler keeps its queue place until the
        // destructor runs. It has to connect before the transport does, or the transport would get
        // that place and its connect would complete.
        filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);  // takes the only queue place
    }
    // After an early return filler_ is still -1; close then just fails with EBADF and touches no
    // other descriptor.
    ~StuckListener() {
        ::close(filler_);
        ::close(listener_);
    }
    uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    int filler_ = -1;
    uint16_t port_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Handshake and session opening
// ---------------------------------------------------------------------------------------------------

TEST(TransportOpen, HandshakeAndVendorStartUpInOrder) {
    Rig rig;
    ASSERT_TRUE(rig.started);
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    uint8_t guid[16];
    // Starts at 99 so that the 0 expected below can only come from connectionFacts having written
    // it. Other tests here seed a count the same way.
    uint32_t reason = 99;
    EXPECT_TRUE(rig.transport.connectionFacts(guid, &reason));
    EXPECT_EQ(reason, 0u);
    EXPECT_EQ(std::vector<uint8_t>(guid, guid + 16), emu::CameraConfig{}.responderGuid);
    // In the port array that NoListener passes to openPTPIP, the PTP-IP port stands at index 2 and
    // 8080 at index 3, the same numbers asked for here as second argument.
    EXPECT_EQ(rig.transport.port(1, 2), rig.camera.ptpipPort());
    EXPECT_EQ(rig.transport.port(0, 3), 8080);
    const uint8_t* cached = nullptr;
    uint32_t cachedSize = 0;
    EXPECT_EQ(rig.transport.getDeviceInfo(&cached, &cachedSize),
              ts::PTPIP_ERR_DATA);  // nothing before a session

    ASSERT_EQ(rig.transport.openSession(0), ts::PTPIP_OK);

    auto all = rig.camera.received();
    auto init = ofType(all, emu::kInitCommandRequest);
    ASSERT_EQ(init.size(), 1u);
    // 40 bytes are 8 of header, 16 of GUID, 12 for the five UTF-16 characters of the name with
    // their terminator, and 4 of protocol version.
    EXPECT_EQ(init[0].length, 40u);
    EXPECT_EQ(init[0].name, u"TSSDK");
    // No GUID was set on the transport, and that goes out as sixteen zero bytes rather than as a
    // generated value.
    EXPECT_EQ(init[0].guid, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(init[0].protocolVersion, 0x00010000u);
    auto initEvent = ofType(all, emu::kInitEventRequest);
    ASSERT_EQ(initEvent.size(), 1u);
    EXPECT_EQ(initEvent[0].length, 12u);
    // The event channel is a second TCP connection. The camera can tie it to the command channel
    // only by the connection number it handed out there, so the request has to repeat that number.
    EXPECT_EQ(initEvent[0].connectionNumber, rig.transport.connectionNumber());

    // The order matters as much as the content. Device info (0x1001) has to come before 0x9216,
    // because its operation list decides whether the version is asked for, and 0x9216 has to come
    // before 0x9202, whose parameters depend on the version received.
    struct Expected {
        uint16_t code;
        std::vector<uint32_t> params;
    } expected[] = {{0x1002, {1}}, {0x9201, {1, 0, 0}}, {0x9201, {2, 0, 0}}, {0x1001, {0}},
                    {0x9216, {0}}, {0x9202, {300}},     {0x9201, {3, 0, 0}}};
    auto reqs = rig.camera.requests();
    // A hard stop, because the loop below indexes expected by the position in reqs.
    ASSERT_EQ(reqs.size(), std::size(expected));
    for (size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].code, expected[i].code) << i;
        EXPECT_EQ(reqs[i].params, expected[i].params) << i;
        // Seven requests give ids 2 to 8 without a gap, so each step of the opening takes exactly
        // one transaction.
        EXPECT_EQ(reqs[i].transactionId, 2 + i) << i;  // the first request after the handshake carries 2
        EXPECT_EQ(reqs[i].dataPhase, 1u);
    }

    // The same call failed before the session. It now serves the dataset that the opening fetched
    // with 0x1001, byte for byte as the camera built it.
    ASSERT_EQ(rig.transport.getDeviceInfo(&cached, &cachedSize), ts::PTPIP_OK);
    EXPECT_EQ(std::vector<uint8_t>(cached, cached + cachedSize), emu::buildDeviceInfo(emu::CameraConfig{}));
    uint32_t version = 0;
    EXPECT_EQ(rig.transport.getExtDeviceInfoVersion(&version), ts::PTPIP_OK);
    EXPECT_EQ(version, 300u);
    EXPECT_EQ(rig.transport.vendorProtocolVersion(), 300u);
    ASSERT_EQ(rig.transport.getExtDeviceInfo(&cached, &cachedSize), ts::PTPIP_OK);
    EXPECT_EQ(cachedSize, 6u);
    EXPECT_TRUE(rig.logs.contains("Connect PTP-IP OK."));

    // Drops the opening traffic, so that whatever is recorded from here on was caused by
    // disconnect() alone.
    rig.camera.clearReceived();
    EXPECT_EQ(rig.transport.disconnect(), ts::PTPIP_OK);
    auto after = rig.camera.requests();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].code, 0x1003);
    EXPECT_TRUE(after[0].params.empty());
    EXPECT_FALSE(rig.transport.initAcknowledged());
}

TEST(TransportOpen, NameAndGuidFromTheRequest) {
    Rig rig;
    uint8_t guid[16];
    // Gives the bytes 0, 3, 6 up to 45. All sixteen differ, so a shifted or swapped byte on the
    // wire would show.
    for (int i = 0; i < 16; ++i) guid[i] = static_cast<uint8_t>(i * 3);
    std::u16string name(40, u'n');
    rig.transport.setInitiatorGuid(guid);
    rig.transport.setFriendlyName(name.data(), 40);
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    auto init = ofType(rig.camera.received(), emu::kInitCommandRequest);
    ASSERT_EQ(init.size(), 1u);
    // Same sum as for the default name, with 40 characters: 8 header, 16 GUID, 82 for 41 UTF-16
    // units including the terminator, 4 version, 110 in total. A name cut at a shorter limit would
    // change both this length and the comparison below.
    EXPECT_EQ(init[0].length, 110u);
    EXPECT_EQ(init[0].name, name);
    EXPECT_EQ(init[0].guid, std::vector<uint8_t>(guid, guid + 16));
}

TEST(TransportOpen, VendorVersionSelectsExtendedInfoParameters) {
    struct Case {
        bool listsVersionOp;
        uint32_t version;
        uint16_t versionResponse;  // 0: the camera's own answer
        std::vector<uint32_t> extParams;
        // What vendorProtocolVersion() reports once the opening is done. The first two rows sit on
        // either side of the limit: 309 still sends {300}, 310 adds the second parameter. In the
        // third row the camera has version 310 but does not list 0x9216, so it is never asked and
        // the version stays 0.
        uint32_t kept;
    } cases[] = {{true, 310, 0, {300, 1}, 310},
                 {true, 309, 0, {300}, 309},
                 {false, 310, 0, {300}, 0},
                 // A failed answer that still carries the version: the version is taken, the opening goes on.
                 {true, 300, 0x2002, {300, 1}, 310}};
    for (const auto& c : cases) {
        emu::CameraConfig cfg;
        cfg.vendorProtocolVersion = c.version;
        // Takes the default operations less 0x9216, so only the version step is left out and the
        // rest of the opening has what it needs.
        if (!c.listsVersionOp) {
            for (uint16_t op : emu::defaultOperations())
                if (op != 0x9216) cfg.operations.push_back(op);
        }
        Rig rig(cfg);
        // The configuration of this row says 300 while the failed answer carries 310. Seeing 310
        // and {300, 1} afterwards therefore proves that the value was read from the parameter of
        // the failed response.
        if (c.versionResponse) {
            Answer a = Answer::code(c.versionResponse);
            a.params = {310};
            rig.camera.setAnswer(0x9216, a);
        }
        ASSERT_EQ(rig.openAll(), ts::PTPIP_OK);
        bool sawVersionOp = false;
        std::vector<uint32_t> ext;
        for (const auto& r : rig.camera.requests()) {
            sawVersionOp |= r.code == 0x9216;
            if (r.code == 0x9202) ext = r.params;
        }
        EXPECT_EQ(sawVersionOp, c.listsVersionOp);
        EXPECT_EQ(ext, c.extParams);
        EXPECT_EQ(rig.transport.vendorProtocolVersion(), c.kept);
    }
}

TEST(TransportOpen, DeviceInfoWithoutDataSkipsTheVendorVersion) {
    Rig rig;
    rig.camera.setAnswer(0x1001, Answer::ok());  // no data phase at all
    ASSERT_EQ(rig.openAll(), ts::PTPIP_OK);
    std::vector<uint16_t> codes;
    std::vector<uint32_t> ext;
    for (const auto& r : rig.camera.requests()) {
        codes.push_back(r.code);
        if (r.code == 0x9202) ext = r.params;
    }
    // The usual sequence with 0x9216 missing: without a dataset there is no operation list to
    // announce it. The opening still goes on to 0x9202, with the plain {300}.
    EXPECT_EQ(codes, (std::vector<uint16_t>{0x1002, 0x9201, 0x9201, 0x1001, 0x9202, 0x9201}));
    EXPECT_EQ(ext, std::vector<uint32_t>{300});
    EXPECT_EQ(rig.transport.getDeviceInfo(nullptr, nullptr), ts::PTPIP_ERR_DATA);  // nothing to cache
}

TEST(TransportOpen, InitFailReasonIsKept) {
    emu::CameraConfig cfg;
    cfg.initReply = emu::InitReply::Fail;
    cfg.initFailReason = 1;
    Rig rig(cfg);
    EXPECT_EQ(rig.open(), ts::PTPIP_ERR_CONNECT);
    uint32_t reason = 0;
    // connectionFacts reports failure here and still fills in the reason, so a caller must read
    // the reason even when the result is false. The GUID pointer may be null when it is not
    // wanted.
    EXPECT_FALSE(rig.transport.connectionFacts(nullptr, &reason));
    EXPECT_EQ(reason, 1u);
    EXPECT_TRUE(rig.logs.contains("type = 5 connection = 1."));
    EXPECT_TRUE(rig.logs.contains("Init Command Fail error. Reason = 1"));
    EXPECT_TRUE(rig.logs.contains("Disconnected by Remote."));
}

TEST(TransportOpen, EveryPacketOfTheInitWaitIsLogged) {
    // A stray packet before the answer is logged with its type and skipped; the answer follows.
    emu::CameraConfig cfg;
    cfg.initReply = emu::InitReply::Raw;
    // Each number becomes one little-endian 32-bit word, the first being the packet length and the
    // second its type. This packet is 12 bytes long with type 11, and its word 77 is what the log
    // prints as the connection.
    cfg.rawInitReply = raw({12, 11, 77});
    // A complete InitCommandAck: 8 bytes of header, 4 for connection number 3 and 16 for an
    // all-zero GUID make 28.
    append(cfg.rawInitReply, raw({28, 2, 3, 0, 0, 0, 0}));
    cfg.checkEventConnectionNumber = false;  // the number above was not issued by the camera
    Rig rig(cfg);
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    EXPECT_EQ(rig.transport.connectionNumber(), 3u);
    EXPECT_TRUE(rig.logs.contains("type = 11 connection = 77."));
    EXPECT_TRUE(rig.logs.contains("type = 2 connection = 3."));
}

TEST(TransportOpen, NoListener) {
    Rig rig;
    // Read while the camera still runs. Once it is stopped nobody listens on this port, so the
    // connect is refused at once and does not have to wait out its limit.
    const uint16_t port = rig.camera.ptpipPort();
    rig.camera.stop();
    const uint16_t ports[4] = {22, 64321, port, 8080};
    EXPECT_EQ(rig.transport.openPTPIP("127.0.0.1", 0, 0, ports, 4, 0), ts::PTPIP_ERR_CONNECT);
    EXPECT_TRUE(rig.logs.contains("Socket connect error"));
    // Text that is no address ends in the same error code as a refused connect, so callers cannot
    // tell the two apart by the result.
    EXPECT_EQ(rig.transport.openPTPIP("not an address", 0, 0, ports, 4, 0), ts::PTPIP_ERR_CONNECT);
}

TEST(TransportOpen, ConnectThatNeverCompletesGivesUpAfterFiveSeconds) {
    StuckListener stuckPort;
    ASSERT_NE(stuckPort.port(), 0);
    Rig rig;
    const uint16_t ports[4] = {22, 64321, stuckPort.port(), 8080};
    const uint64_t t0 = nowMs();
    EXPECT_EQ(rig.transport.openPTPIP("127.0.0.1", 0, 0, ports, 4, 0), ts::PTPIP_ERR_CONNECT);
    const uint64_t took = nowMs() - t0;
    // The lower bound shows that the connect was really waited for and not refused; it sits a
    // little under five seconds to allow for timer rounding. The upper bound leaves room for a
    // busy machine.
    EXPECT_GE(took, 4900u);
    EXPECT_LT(took, 7000u);
    EXPECT_TRUE(rig.logs.contains("Socket connect error."));
}

TEST(TransportOpen, CancelDuringThePendingConnect) {
    StuckListener stuckPort;
    Rig rig;
    const uint16_t ports[4] = {22, 64321, stuckPort.port(), 8080};
    // The sleep lets openPTPIP enter its pending connect first, so the cancel arrives in the
    // middle of the wait. The thread uses the rig by reference and has to be joined before the rig
    // goes out of scope.
    std::thread canceller([&] {
        plat::sleepMs(300);
        rig.transport.setcancelreceiveretry();
    });
    const uint64_t t0 = nowMs();
    EXPECT_EQ(rig.transport.openPTPIP("127.0.0.1", 0, 0, ports, 4, 0), ts::PTPIP_ERR_CANCELLED);
    EXPECT_LT(nowMs() - t0, 2500u);  // noticed at the next one-second check
    canceller.join();
    EXPECT_TRUE(rig.logs.contains("ptpipconnection::openPTPIP:1433: canceled"));
    // The cancelled open consumes the request. If the flag stayed set, the next open on this
    // transport would end at its first check.
    EXPECT_FALSE(rig.transport.cancelRequested());
}

TEST(TransportOpen, PairingWaitRunsOutWithShortenedTimings) {
    emu::CameraConfig cfg;
    cfg.initReply = emu::InitReply::Silent;
    Rig rig(cfg);
    // The camera accepts the connection but never answers the InitCommandRequest. The whole wait
    // is cut to 600 ms, with single receives of at most 200 ms, so a receive that times out must
    // not end the wait by itself.
    ts::ptpipTiming().pairingWaitMs = 600;
    ts::ptpipTiming().socketRecvTimeoutMs = 200;
    const uint64_t t0 = nowMs();
    // Argument 1 selects the pairing wait, and running out of it has a result of its own. The same
    // silent camera gives PTPIP_ERR_CONNECT with argument 0, as the next test shows.
    EXPECT_EQ(rig.open(1), ts::PTPIP_ERR_INIT_TIMEOUT);
    const uint64_t took = nowMs() - t0;
    EXPECT_GE(took, 550u);
    EXPECT_LT(took, 3000u);
    EXPECT_TRUE(rig.logs.contains("Receive error against Send InitCmdReq."));
}

TEST(TransportOpen, InitWaitOfFiveSecondsAtItsRealValue) {
    emu::CameraConfig cfg;
    cfg.initReply = emu::InitReply::Silent;
    Rig rig(cfg);
    // No timing is changed here, so this measures the built-in value. That makes the test take
    // about five seconds.
    const uint64_t t0 = nowMs();
    EXPECT_EQ(rig.open(0), ts::PTPIP_ERR_CONNECT);
    const uint64_t took = nowMs() - t0;
    EXPECT_GE(took, 4900u);
    EXPECT_LT(took, 8000u);
    EXPECT_TRUE(rig.logs.contains("recv():1 failed"));
}

TEST(TransportOpen, CancelBeforeAndDuringTheConnectWait) {
    {
        Rig rig;
        // The cancel comes before open() is even called. It has to stay pending and be honoured at
        // the first check; an open that cleared the flag on entry would lose it.
        rig.transport.setcancelreceiveretry();
        EXPECT_EQ(rig.open(), ts::PTPIP_ERR_CANCELLED);
        EXPECT_TRUE(rig.logs.contains("ptpipconnection::openPTPIP:1433: canceled"));
        EXPECT_TRUE(rig.logs.contains("ptpipconnection::setcancelreceiveretry:2206:"));
        EXPECT_FALSE(rig.transport.cancelRequested());
    }
    {
        emu::CameraConfig cfg;
        cfg.initReply = emu::InitReply::Silent;
        Rig rig(cfg);
        std::thread canceller([&] {
            // Once the camera has a packet, the TCP connect is over and the transport is waiting
            // for the init answer. The cancel is thus noticed at a different place than in the
            // first block, which is why the log line expected below differs.
            rig.camera.waitReceived(1);
            plat::sleepMs(100);
            rig.transport.setcancelreceiveretry();
        });
        const uint64_t t0 = nowMs();
        EXPECT_EQ(rig.open(1), ts::PTPIP_ERR_CANCELLED);  // the long pairing wait ends at once
        EXPECT_LT(nowMs() - t0, 4000u);
        canceller.join();
        EXPECT_TRUE(rig.logs.contains("ptpipconnection::openPTPIP:1473: canceled"));
        EXPECT_FALSE(rig.transport.cancelRequested());
    }
}

TEST(TransportOpen, EventChannelFailures) {
    {
        emu::CameraConfig cfg;
        cfg.eventInitReply = emu::InitReply::Fail;
        cfg.eventInitFailReason = 7;
        Rig rig(cfg);
        // The command channel was acknowledged before this refusal, so the result differs from the
        // PTPIP_ERR_CONNECT of a refused InitCommandRequest. The reason is kept in the same way
        // for both.
        EXPECT_EQ(rig.open(), ts::PTPIP_ERR_EVENT_CHANNEL);
        EXPECT_EQ(rig.transport.initFailReason(), 7u);
        EXPECT_TRUE(rig.logs.contains("Init Event Fail error. Reason = 7"));
    }
    {
        // A camera that never answers the InitEventRequest does not hold the open forever.
        emu::CameraConfig cfg;
        cfg.eventInitReply = emu::InitReply::Silent;
        Rig rig(cfg);
        // Bounds the wait for the event answer to half a second, made up of receives of 100 ms
        // each.
        ts::ptpipTiming().initWaitMs = 500;
        ts::ptpipTiming().socketRecvTimeoutMs = 100;
        const uint64_t t0 = nowMs();
        EXPECT_EQ(rig.open(), ts::PTPIP_ERR_EVENT_CHANNEL);
        EXPECT_LT(nowMs() - t0, 4000u);
        // The command channel was up: the session is closed before the sockets.
        EXPECT_TRUE(rig.camera.waitRequest(0x1003, std::chrono::milliseconds(0)));
    }
}

TEST(TransportOpen, SessionAlreadyOpenEndsWithoutRetries) {
    emu::CameraConfig cfg;
    cfg.sessionAlreadyOpen = true;
    Rig rig(cfg);
    EXPECT_EQ(rig.openAll(), ts::PTPIP_ERR_SESSION_ALREADY_OPEN);
    auto reqs = rig.camera.requests();
    // Exactly one request: this response must not start the search for another session id that
    // OpenSessionRetriesOtherSessionIds shows for a general error.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].code, 0x1002);
    EXPECT_TRUE(rig.transport.initAcknowledged());  // the device connection reports it
    EXPECT_TRUE(rig.logs.contains("Disconnected by Remote."));
    // Both channels are closed: nothing more can be sent.
    EXPECT_EQ(rig.request(0x1001, {0}), ts::PTPIP_ERR_SEND);
}

TEST(TransportOpen, OpenSessionRetriesOtherSessionIds) {
    Rig rig;
    rig.camera.setHandler(0x1002, [](const Request& r, const std::vector<uint8_t>&) {
        // Refuses session ids 1, 2 and 3 and accepts 4. The transport should therefore send 0x1002
        // four times, with the id one higher each time, and then go on with 0x9201.
        return r.param(0) < 4 ? Answer::code(emu::kRespGeneralError) : Answer::ok();
    });
    ASSERT_EQ(rig.openAll(), ts::PTPIP_OK);
    auto reqs = rig.camera.requests();
    ASSERT_GE(reqs.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(reqs[i].code, 0x1002);
        EXPECT_EQ(reqs[i].params, std::vector<uint32_t>{i + 1});
    }
    EXPECT_EQ(reqs[4].code, 0x9201);
    EXPECT_EQ(rig.camera.lastSessionId(), 4u);
    EXPECT_TRUE(rig.logs.contains("retry openSession session id = [3]"));
}

TEST(TransportOpen, VendorModesUseTheVendorOpening) {
    // Mode 1 asks for 1, every other mode for 2.
    const std::pair<uint32_t, uint32_t> cases[] = {{1, 1}, {2, 2}, {3, 2}};
    for (const auto& [mode, second] : cases) {
        Rig rig;
        ASSERT_EQ(rig.open(), ts::PTPIP_OK);
        // A non-zero mode replaces the plain 0x1002 by 0x9210. The loop stops at the first mode
        // that fails, and the streamed value says which one it was.
        ASSERT_EQ(rig.transport.openSession(mode), ts::PTPIP_OK) << mode;
        auto reqs = rig.camera.requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs[0].code, 0x9210);
        EXPECT_EQ(reqs[0].params, (std::vector<uint32_t>{1, second})) << mode;
    }
}

TEST(TransportOpen, StartUpFailuresCloseTheChannels) {
    {
        emu::CameraConfig cfg;
        cfg.vendorExtensionId = 0;
        Rig rig(cfg);
        EXPECT_EQ(rig.openAll(), ts::kSessionDeviceInfoFailed);
        EXPECT_TRUE(rig.logs.contains("No extensions are supported."));
    }
    {
        Rig rig;
        // Failure late in the opening: device info has been read by then. The specific result has
        // to reach the caller, and the send error on the next request proves that the channels
        // were closed.
        rig.camera.setAnswer(0x9202, Answer::code(0xA105));
        EXPECT_EQ(rig.openAll(), ts::PTPIP_ERR_RESP_A105);
        EXPECT_EQ(rig.request(0x1001, {0}), ts::PTPIP_ERR_SEND);
    }
}

// ---------------------------------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------------------------------

TEST(Transactions, IdsCountFromTwo) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    // The counter holds the last id used and stands at 1 after the handshake. It is raised before
    // each request, so the first one carries 2.
    EXPECT_EQ(rig.transport.transactionCounter(), 1u);
    EXPECT_EQ(rig.request(0x1004, {}), ts::PTPIP_OK);
    EXPECT_EQ(rig.request(0x1004, {}), ts::PTPIP_OK);
    auto reqs = rig.camera.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].transactionId, 2u);
    EXPECT_EQ(reqs[1].transactionId, 3u);
    // A request without parameters: 8 bytes of header, 4 of data phase, 2 of code and 4 of
    // transaction id make 18.
    EXPECT_EQ(reqs[0].raw.size(), 18u);
}

TEST(Transactions, DataInReassembledFromSmallSegments) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    struct Case {
        // Number of packets, bytes left for the closing packet, size of a single write (0 for no
        // splitting) and payload size. The row {3, 0, 1, 300} delivers everything byte by byte, so
        // even headers arrive in pieces; {1, 64, 0, 64} leaves the whole payload to the closing
        // packet.
        uint32_t packets;
        uint64_t endBytes;
        size_t segment;
        uint64_t size;
    } cases[] = {{1, 0, 0, 100000}, {7, 5, 13, 5000}, {3, 0, 1, 300}, {1, 64, 0, 64}, {50, 0, 4096, 20000}};
    for (const auto& c : cases) {
        Answer a;
        a.data = emu::DataSource::pattern(c.size, 42);
        a.layout = emu::DataLayout{c.packets, c.endBytes, c.segment};
        rig.camera.setAnswer(0x1009, a);
        std::vector<uint8_t> got;
        ASSERT_EQ(rig.request(0x1009, {0xFFFFC001}, &got), ts::PTPIP_OK) << c.packets << "/" << c.segment;
        EXPECT_EQ(rig.lastSize, c.size);
        ASSERT_EQ(got.size(), c.size);
        bool same = true;
        // The expected byte is computed from its position, so a lost, doubled or misplaced segment
        // shows up. The loop stops at the first difference and reports once per case, not once per
        // byte.
        for (uint64_t i = 0; i < c.size && same; ++i) same = got[i] == emu::patternByte(42, i);
        EXPECT_TRUE(same) << c.packets << "/" << c.segment;
    }
}

TEST(Transactions, PacketTraceFollowsTheReassembly) {
    Rig rig(looseConfig());
    // Adds the trace category to those already set; replacing the mask could silence other
    // messages.
    rig.log.mask |= ts::logcat::kPacketTrace;
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    Answer a;
    // 22 bytes are 8 of header, 2 of code, 4 of transaction id and two parameters of 4 bytes each.
    a.params = {1, 2};  // a response of 22 bytes
    rig.camera.setAnswer(0x9207, a);
    emu::Faults f;
    // Three bytes at a time never line up with the 8-byte header. The faults are set after open(),
    // so the handshake itself is not slowed down.
    f.dripBytes = 3;
    f.dripIntervalMs = 5;
    rig.camera.setFaults(f);
    EXPECT_EQ(rig.request(0x9207, {1}), ts::PTPIP_OK);
    EXPECT_TRUE(rig.logs.contains("packet size [22]."));
    EXPECT_TRUE(rig.logs.contains("packet remain [22]."));
    // 14 is what remains of the 22 bytes after exactly the header was taken. Reading on to the
    // ninth byte, which arrives in the same piece as the eighth, would leave 13.
    EXPECT_TRUE(rig.logs.contains("packet remain [14]..."));
    EXPECT_TRUE(rig.logs.contains("packet remain [0].."));
    EXPECT_TRUE(rig.logs.contains("start select() loop"));
}

TEST(Transactions, EmptyDataPhaseAndNoDataPhase) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    Answer a;
    // Here the camera runs a data phase that carries nothing, while the 0x9214 request below gets
    // no data phase at all. The caller sees a null block for both.
    a.emptyDataPhase = true;
    rig.camera.setAnswer(0x1004, a);
    EXPECT_EQ(rig.request(0x1004, {}), ts::PTPIP_OK);
    EXPECT_TRUE(rig.lastBlockNull);
    EXPECT_EQ(rig.lastSize, 0u);
    EXPECT_EQ(rig.request(0x9214, {}), ts::PTPIP_OK);
    EXPECT_TRUE(rig.lastBlockNull);
}

TEST(Transactions, DataPhaseLongerOrShorterThanAnnounced) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    Answer longer = Answer::withData(std::vector<uint8_t>(100, 1));
    longer.announcedTotal = 60;
    longer.layout = emu::DataLayout{2, 0, 0};
    rig.camera.setAnswer(0x1009, longer);
    EXPECT_EQ(rig.request(0x1009, {0xFFFFC001}), ts::PTPIP_ERR_DATA);
    // 100 bytes were sent against 60 announced. The size reported is the announced one, so the
    // excess does not enlarge the block.
    EXPECT_EQ(rig.lastSize, 60u);

    // A fresh connection, so that the excess data of the first case cannot disturb this one.
    Rig rig2(looseConfig());
    ASSERT_EQ(rig2.open(), ts::PTPIP_OK);
    Answer shorter = Answer::withData(std::vector<uint8_t>(40, 1));
    shorter.announcedTotal = 100;
    rig2.camera.setAnswer(0x1009, shorter);
    EXPECT_EQ(rig2.request(0x1009, {0xFFFFC001}), ts::PTPIP_ERR_DATA);
    EXPECT_EQ(rig2.transport.lastResponseCode(), ts::PTPIP_RESPONSE_INCOMPLETE_DATA);
}

TEST(Transactions, ResponseCodeMapping) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    struct Case {
        uint16_t code;
        // 0x2019 gives 0 just like 0x2001, so a caller who has to tell them apart must look at
        // lastResponseCode(). Codes without a number of their own share a common one: 0x2002 and
        // 0xA101 both end as -3.
        int32_t result;  // the number itself: the values are fixed
    } cases[] = {{0x2001, 0},   {0x2019, 0},   {0x201E, -15}, {0x200F, -24}, {0x201D, -27},
                 {0xA102, -22}, {0xA103, -23}, {0xA104, -29}, {0xA105, -25}, {0xA106, -28},
                 {0xAFFF, -14}, {0x2002, -3},  {0xA101, -3}};
    for (const auto& c : cases) {
        rig.camera.setAnswer(0x9207, Answer::code(c.code));
        EXPECT_EQ(ts::toInt(rig.request(0x9207, {1})), c.result) << std::hex << c.code;
        EXPECT_EQ(rig.transport.lastResponseCode(), c.code);
    }
}

TEST(Transactions, ResponseParameters) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    Answer a;
    a.params = {0x11, 0x22};
    rig.camera.setAnswer(0x9230, a);
    uint32_t resp[5] = {};
    uint32_t count = 99;
    EXPECT_EQ(rig.request(0x9230, {1}, nullptr, 60000, resp, &count), ts::PTPIP_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(resp[0], 0x11u);
    EXPECT_EQ(resp[1], 0x22u);
    // Both outputs may be null even though the response carries parameters.
    EXPECT_EQ(rig.request(0x9230, {1}, nullptr, 60000, nullptr, nullptr), ts::PTPIP_OK);

    a.params = {1, 2, 3, 4, 5, 6, 7};  // more than the array holds
    rig.camera.setAnswer(0x9230, a);
    // One element longer than the five the transport may fill. The last holds a marker, so a write
    // past the fifth parameter is caught. Seven parameters arrive, five are stored, and the count
    // says five, so a caller can loop up to it.
    uint32_t guarded[6] = {0, 0, 0, 0, 0, 0xDEAD};
    EXPECT_EQ(rig.request(0x9230, {1}, nullptr, 60000, guarded, &count), ts::PTPIP_OK);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(guarded[4], 5u);
    EXPECT_EQ(guarded[5], 0xDEADu);
}

TEST(Transactions, DataOut) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    const uint32_t params[2] = {0x5001, 7};
    std::vector<uint8_t> payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(rig.transport.sendCmdData(0x9205, params, 2, payload.data(), payload.size()), ts::PTPIP_OK);
    // A null payload of size 0 still runs the complete data phase: StartData with total 0, an
    // empty Data packet and EndData. The camera waits for the end of that phase and would not
    // answer if it were skipped.
    EXPECT_EQ(rig.transport.sendCmdData(0x9205, params, 2, nullptr, 0), ts::PTPIP_OK);

    auto all = rig.camera.received(Channel::Command);
    auto reqs = ofType(all, emu::kOperationRequest);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].dataPhase, 2u);
    EXPECT_EQ(reqs[0].dataOut, payload);
    EXPECT_TRUE(reqs[1].dataOutComplete);
    EXPECT_TRUE(reqs[1].dataOut.empty());
    auto starts = ofType(all, emu::kStartData);
    auto datas = ofType(all, emu::kData);
    auto ends = ofType(all, emu::kEndData);
    ASSERT_EQ(starts.size(), 2u);
    ASSERT_EQ(datas.size(), 2u);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(starts[0].dataTotal, 3000u);
    // 3012 is the payload of 3000 plus 12 bytes for header and transaction id. The empty packets
    // below are just those 12 bytes.
    EXPECT_EQ(datas[0].length, 3012u);  // the whole payload in one Data packet
    EXPECT_EQ(starts[1].dataTotal, 0u);
    EXPECT_EQ(datas[1].length, 12u);
    EXPECT_EQ(ends[1].length, 12u);
    for (const auto* group : {&starts, &datas, &ends})
        EXPECT_EQ((*group)[1].transactionId, reqs[1].transactionId);
}

TEST(Transactions, CancelDuringAnIdleWait) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    Answer silent;
    silent.silent = true;
    rig.camera.setAnswer(0x9207, silent);
    std::thread canceller([&] {
        // Waiting for the request rules out a cancel before the send, which would be noticed
        // elsewhere. The sleep then places it inside the idle wait for the response.
        rig.camera.waitRequest(0x9207);
        plat::sleepMs(300);
        rig.transport.setcancelreceiveretry();
    });
    const uint64_t t0 = nowMs();
    EXPECT_EQ(rig.request(0x9207, {1}), ts::PTPIP_ERR_CANCELLED);
    const uint64_t took = nowMs() - t0;
    canceller.join();
    EXPECT_LT(took, 2500u);  // noticed at the next idle second
    EXPECT_TRUE(rig.logs.contains("ptpipconnection::receive:353: canceled"));
    // The flag is used up by the cancelled transaction; otherwise the request at the end of this
    // test would be cancelled as well.
    EXPECT_FALSE(rig.transport.cancelRequested());
    // The next transaction runs normally.
    rig.camera.clearScript(0x9207);
    EXPECT_EQ(rig.request(0x9207, {1}), ts::PTPIP_OK);
}

TEST(Transactions, IdleTimeOutCountsFromTheFirstIdleSecond) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    // One idle "second" is ten slices, so 20 ms per slice gives 200 ms. Shortening the slice
    // speeds up the test without touching the time-out passed with the request.
    ts::ptpipTiming().selectSliceMs = 20;  // idle "seconds" of 200 ms
    Answer silent;
    silent.silent = true;
    rig.camera.setAnswer(0x9207, silent);
    const uint64_t t0 = nowMs();
    EXPECT_EQ(rig.request(0x9207, {1}, nullptr, 500), ts::PTPIP_ERR_CANCELLED);
    const uint64_t took = nowMs() - t0;
    // The count starts only when the first idle 200 ms are over, so the wait cannot end before 200
    // + 500 = 700 ms. Counting from the send would allow it to end at about 500 or 600, below this
    // bound. Note that a time-out returns the same result as a cancel.
    EXPECT_GE(took, 650u);
    EXPECT_LT(took, 3000u);
}

TEST(Transactions, SlowDripKeepsTheWaitAlive) {
    // Data that keeps arriving never times out, however long the whole reply takes.
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    ts::ptpipTiming().selectSliceMs = 20;
    Answer a = Answer::withData(std::vector<uint8_t>(600, 9));
    // 600 bytes in pieces of 40 every 60 ms take about 900 ms, three times the time-out of 300
    // used below. No single gap comes near the idle "second" of 200 ms, so the idle count must
    // never start.
    a.layout = emu::DataLayout{1, 0, 40};
    rig.camera.setAnswer(0x1009, a);
    emu::Faults f;
    f.dripBytes = 40;
    f.dripIntervalMs = 60;
    rig.camera.setFaults(f);
    std::vector<uint8_t> got;
    EXPECT_EQ(rig.request(0x1009, {0xFFFFC001}, &got, 300), ts::PTPIP_OK);
    EXPECT_EQ(got, std::vector<uint8_t>(600, 9));
}

TEST(Transactions, ClosedChannelGivesDisconnected) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    Answer a;
    a.silent = true;
    rig.camera.setAnswer(0x9207, a);
    std::thread closer([&] {
        // Closing only after the request has arrived makes the loss of the channel fall into the
        // wait for the response and not into the send.
        rig.camera.waitRequest(0x9207);
        rig.camera.closeCommandChannel();
    });
    EXPECT_EQ(rig.request(0x9207, {1}), ts::PTPIP_ERR_DISCONNECTED);
    closer.join();
}

// ---------------------------------------------------------------------------------------------------
// Bad input on the command channel
// ---------------------------------------------------------------------------------------------------

TEST(BadInput, BrokenHeadersAreDroppedAndTheWaitGoesOn) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    // Lengths 0, 4 and 7 are too small to cover the 8-byte header, and types 0 and 15 lie just
    // outside the range from 1 to 14.
    const std::vector<std::vector<uint8_t>> junk = {raw({0, 7}), raw({4, 7}), raw({14, 0}), raw({14, 15}),
                                                    raw({7, 9})};
    for (const auto& j : junk) {
        answerRaw(rig.camera, 0x9207, [j](uint32_t tid) {
            auto b = j;
            // A valid response follows directly behind the 8 junk bytes. Only those 8 may be
            // dropped: going by the claimed length of 14 would swallow 6 bytes of the response and
            // leave the stream out of step.
            append(b, response(0x2001, tid, {5}));
            return b;
        });
        uint32_t resp[5] = {}, count = 0;
        EXPECT_EQ(rig.request(0x9207, {1}, nullptr, 60000, resp, &count), ts::PTPIP_OK);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(resp[0], 5u);
    }
}

TEST(BadInput, OtherTransactionsAndStrayPacketsAreDiscarded) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    // Packets of transaction tid + 1 come first and must leave no trace. If its StartData were
    // accepted, the total would be 1000 and the four real bytes would count as a short transfer;
    // if its response were accepted, the request would fail with 0x2002. A Cancel with the right
    // id is skipped too.
    answerRaw(rig.camera, 0x1009, [](uint32_t tid) {
        std::vector<uint8_t> b;
        append(b, response(0x2002, tid + 1));       // response of another transaction
        append(b, raw({20, 9, tid + 1, 1000, 0}));  // its StartData
        append(b, raw({16, 10, tid + 1, 0xAAAAAAAA}));
        append(b, raw({12, 11, tid}));  // Cancel
        append(b, raw({20, 9, tid, 4, 0}));
        // The word goes out little-endian, so it arrives as the bytes 1, 2, 3, 4.
        append(b, raw({16, 10, tid, 0x04030201}));
        append(b, raw({12, 12, tid}));
        append(b, response(0x2001, tid));
        return b;
    });
    std::vector<uint8_t> got;
    EXPECT_EQ(rig.request(0x1009, {0xFFFFC001}, &got), ts::PTPIP_OK);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(BadInput, HugeTotalsAndLengthsFailWithDataError) {
    struct Case {
        const char* what;
        std::function<std::vector<uint8_t>(uint32_t)> bytes;
    } cases[] = {
        {"total beyond the accepted bound",
         [](uint32_t t) {
             // The total is 64 bits wide with the low word first, so {0, 1} means 2^32 bytes.
             return raw({20, 9, t, 0, 1});
         }},
        {"total 2^64-1",
         [](uint32_t t) {
             return raw({20, 9, t, 0xFFFFFFFF, 0xFFFFFFFF});
         }},
        {"response of length 0xFFFFFFFF",
         [](uint32_t t) {
             // Only 12 bytes are sent although the header claims almost 4 GiB. The transport has
             // to reject the length itself; waiting for the rest would break the three-second
             // limit below.
             return raw({0xFFFFFFFF, 7, t});
         }},
        {"data of length 0xFFFFFFFF without StartData",
         [](uint32_t t) {
             return raw({0xFFFFFFFF, 10, t});
         }},
        {"data past a small total",
         [](uint32_t t) {
             // The StartData is valid and announces 2 bytes. The Data packet after it must be
             // measured against that total before its contents are read.
             auto b = raw({20, 9, t, 2, 0});
             append(b, raw({0xFFFFFFFF, 10, t}));
             return b;
         }},
    };
    for (const auto& c : cases) {
        // A new rig for every case, because after such a header the old stream no longer has a
        // known packet boundary.
        Rig rig(looseConfig());
        ASSERT_EQ(rig.open(), ts::PTPIP_OK);
        answerRaw(rig.camera, 0x1009, c.bytes);
        const uint64_t t0 = nowMs();
        EXPECT_EQ(rig.request(0x1009, {0xFFFFC001}), ts::PTPIP_ERR_DATA) << c.what;
        EXPECT_LT(nowMs() - t0, 3000u) << c.what;
    }
}

TEST(BadInput, ShortStartDataAndResponseAreNotTakenAsReplies) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    answerRaw(rig.camera, 0x9207, [](uint32_t t) {
        // 16 bytes hold the header, the id and only half of the 8-byte total. The response behind
        // it is 12 bytes long where 14 are the least: 8 of header, 2 of code and 4 of id. Both
        // have to be skipped whole so that the valid response is found.
        auto b = raw({16, 9, t, 0xFFFFFFFF});  // StartData without room for its total
        append(b, raw({12, 7, t}));            // response without room for its id
        append(b, response(0x2001, t));
        return b;
    });
    EXPECT_EQ(rig.request(0x9207, {1}), ts::PTPIP_OK);
}

TEST(BadInput, InitAnswersShorterThanTheirFields) {
    // A full InitCommandAck takes 28 bytes, so 20 leaves only half of the GUID. The second reply
    // announces 40 bytes and delivers 16. In the last one a length of 10 leaves 2 bytes for a
    // reason that needs 4.
    const std::vector<std::vector<uint8_t>> replies = {
        raw({20, 2, 1, 0, 0}),       // InitCommandAck without room for its GUID
        raw({40, 2, 1, 0}),          // one cut short: the wait runs out
        raw({0xFFFFFFFF, 2, 1, 0}),  // length 0xFFFFFFFF
        raw({10, 5, 0}),             // InitFail without its reason
    };
    for (const auto& r : replies) {
        emu::CameraConfig cfg;
        cfg.initReply = emu::InitReply::Raw;
        cfg.rawInitReply = r;
        Rig rig(cfg);
        // One of these replies never completes and ends only with the wait, so the wait is
        // shortened to half a second for all of them.
        ts::ptpipTiming().initWaitMs = 500;
        ts::ptpipTiming().socketRecvTimeoutMs = 100;
        const uint64_t t0 = nowMs();
        EXPECT_EQ(rig.open(), ts::PTPIP_ERR_CONNECT);
        EXPECT_LT(nowMs() - t0, 3000u);
        EXPECT_FALSE(rig.transport.initAcknowledged());
    }
}

TEST(BadInput, DeviceInfoWhoseListRunsPastItsData) {
    auto info = emu::buildDeviceInfo(emu::CameraConfig{});
    emu::CameraConfig probeCfg;
    // Keep the dataset up to the middle of its operation list.
    const size_t cut = 11 + 2 * probeCfg.vendorExtensionDesc.size() + 4 + 6;
    // The 11 bytes are the fixed fields around the vendor description: 2 + 4 + 2 before it, 1 for
    // its character count and 2 for the functional mode after it. The description adds 2 per
    // character, the list count takes 4, and the last 6 leave only a few codes where the count
    // promises many more.
    info.resize(cut);
    {
        Rig rig;
        rig.camera.setAnswer(0x1001, Answer::withData(info));
        // The truncated list is refused during the opening. The block below sends the same bytes
        // through the on-demand path, which reports an error code of its own kind.
        EXPECT_EQ(rig.openAll(), ts::kSessionDeviceInfoFailed);
    }
    {
        Rig rig(looseConfig());
        ASSERT_EQ(rig.open(), ts::PTPIP_OK);
        rig.camera.setAnswer(0x1001, Answer::withData(info));
        std::vector<uint8_t> block(ts::PTPIP_OPERATION_LIST_BYTES);
        EXPECT_EQ(rig.transport.readSupportedOperations(block.data(), static_cast<uint32_t>(block.size())),
                  vantor_kestrel::ErrGetFailed);
    }
}

// ---------------------------------------------------------------------------------------------------
// Supported operations on demand
// ---------------------------------------------------------------------------------------------------

TEST(DeviceInfo, SupportedOperationList) {
    emu::CameraConfig cfg = looseConfig();
    // Codes 0x9000 to 0x912B, a list long enough to show that the count is not limited to one
    // byte.
    for (int i = 0; i < 300; ++i) cfg.operations.push_back(static_cast<uint16_t>(0x9000 + i));
    Rig rig(cfg);
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    std::vector<uint8_t> block(ts::PTPIP_OPERATION_LIST_BYTES);
    ASSERT_EQ(rig.transport.readSupportedOperations(block.data(), static_cast<uint32_t>(block.size())), 0u);
    ASSERT_EQ(ts::ptpip::readU32(block.data()), 300u);
    // The block is a 32-bit count followed by 16-bit codes, so the last of 300 codes lies at
    // offset 4 + 2 * 299 = 602.
    EXPECT_EQ(ts::ptpip::readU16(block.data() + 4 + 2 * 299), 0x9000 + 299);
    const uint8_t* cached = nullptr;
    uint32_t size = 0;
    // No session was opened on this rig, so the cached dataset can only come from the on-demand
    // read above.
    EXPECT_EQ(rig.transport.getDeviceInfo(&cached, &size), ts::PTPIP_OK);

    // A small block gets the codes that fit, and a count that says so.
    std::vector<uint8_t> small(4 + 2 * 10);
    ASSERT_EQ(rig.transport.readSupportedOperations(small.data(), static_cast<uint32_t>(small.size())), 0u);
    // 24 bytes hold the count and ten codes. Reporting 10 and not 300 keeps a reader that loops up
    // to the count inside the block.
    EXPECT_EQ(ts::ptpip::readU32(small.data()), 10u);

    emu::CameraConfig none = looseConfig();
    none.vendorExtensionId = 0;
    Rig rig2(none);
    ASSERT_EQ(rig2.open(), ts::PTPIP_OK);
    EXPECT_EQ(rig2.transport.readSupportedOperations(block.data(), static_cast<uint32_t>(block.size())),
              vantor_kestrel::ErrNoVendorExtension);
    // The result changes from the previous call, which shows that each read asks the camera again
    // and does not rely on the earlier answer.
    rig2.camera.setAnswer(0x1001, Answer::code(0x2002));
    EXPECT_EQ(rig2.transport.readSupportedOperations(block.data(), static_cast<uint32_t>(block.size())),
              vantor_kestrel::ErrGetFailed);
}

TEST(BadInput, RandomBytesNeverCrashAndEndWithinTheWait) {
    Rig rig(looseConfig());
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    ts::ptpipTiming().selectSliceMs = 5;  // idle "seconds" of 50 ms
    // A fixed seed makes every run use the same bytes, so a failing round can be repeated. The
    // unsigned multiplication wraps at 2^32 by definition, and the shift drops the low bits, which
    // are the least random in such a generator.
    uint32_t state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (int round = 0; round < 40; ++round) {
        const size_t n = 1 + next() % 300;
        std::vector<uint8_t> junk(n);
        for (auto& b : junk) b = static_cast<uint8_t>(next());
        // Now and then a plausible header, so the framing paths past the header are reached too.
        if (round % 3 == 0 && n >= 8) {
            // Lengths from 8 to 71 and types from 1 to 14, so the header passes as valid and the
            // code behind it is reached. The check for n >= 8 guarantees room for both words.
            ts::ptpip::writeU32(junk.data(), 8 + next() % 64);
            ts::ptpip::writeU32(junk.data() + 4, 1 + next() % 14);
        }
        answerRaw(rig.camera, 0x9207, [junk](uint32_t tid) {
            auto b = junk;
            // A good response always follows the junk, so PTPIP_OK is possible when the reader
            // finds its way back into step.
            append(b, response(0x2001, tid));
            return b;
        });
        const uint64_t t0 = nowMs();
        const ts::PtpipResult r = rig.request(0x9207, {1}, nullptr, 100);
        EXPECT_LT(nowMs() - t0, 2000u) << round;
        // Which result comes out depends on the bytes of the round, so each of these four is
        // accepted. What is being checked is that the call returns in time with one of the
        // expected results.
        EXPECT_TRUE(r == ts::PTPIP_OK || r == ts::PTPIP_ERR_DATA || r == ts::PTPIP_ERR_CANCELLED ||
                    r == ts::PTPIP_ERR_RESPONSE)
            << round << ": " << r;
        if (r != ts::PTPIP_OK) {  // the stream may be out of step: start on a fresh connection
            rig.transport.close();
            ASSERT_EQ(rig.open(), ts::PTPIP_OK);
        }
    }
}

TEST(TransportOpen, InitAckInSmallSegments) {
    emu::CameraConfig cfg;
    // With pieces of 3 bytes not even the 8-byte header arrives in one read, so the handshake has
    // to collect its answer just as the transactions do.
    cfg.dataLayout.segmentSize = 3;
    Rig rig(cfg);
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    EXPECT_TRUE(rig.transport.initAcknowledged());
    EXPECT_EQ(rig.transport.connectionNumber(), 1u);
}
