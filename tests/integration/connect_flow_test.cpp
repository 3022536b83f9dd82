// Connect through the loaded adaptor against emulated cameras: the packets the camera sees in order, the
// events the host gets, the failures and what the host learns from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <functional>

#include "connect_fixture.h"

using namespace conntest;

namespace {

// Connects through the loaded adaptor to an emulated camera on the loopback address and checks
// both ends: the returned pointer and the settings on the host's side, the recorded packets on the
// camera's. The camera must be started before the record is made, because its port goes into the
// record. Records come either from describe, which needs a running description server, or from
// handMade, whose empty location leaves the identity check out. Between phases clearReceived
// empties the camera's log, so later counts cover only what followed.
uint32_t u32(const std::vector<uint8_t>& raw, size_t off) {
    uint32_t v = 0;
    std::memcpy(&v, raw.data() + off, 4);
    return v;
}

// The result points into the caller's vector, so it dies when that vector is reassigned or goes
// out of scope. Null means the camera saw no request with this code.
const emu::Packet* firstRequest(const std::vector<emu::Packet>& reqs, uint16_t code) {
    auto it = std::find_if(reqs.begin(), reqs.end(), [&](const emu::Packet& p) { return p.code == code; });
    return it == reqs.end() ? nullptr : &*it;
}

// Adds nothing to the fixture but the suite name. Googletest builds a new object for each test, so
// the settings start zeroed and the device's call count starts afresh.
class ConnectFlow : public HostSide {};

TEST_F(ConnectFlow, ModeZeroSpeaksTheStartupInOrderAndReleaseClosesTheSession) {
    emu::CameraConfig cfg;
    // With 0x9216 advertised the startup would hold more requests, and the exact counts checked
    // below would no longer fit.
    cfg.operations = operationsWithout({0x9216});
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    emu::HttpServer http;
    http.setDescription(emu::DescriptionDocs{});
    ASSERT_TRUE(http.start());
    CameraObjectInfo* rec = describe(http, cam.ptpipPort());
    ASSERT_NE(rec, nullptr);

    IDeviceConnection* conn = connect(rec);
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    EXPECT_EQ(settings.errorCode, 0u);
    EXPECT_EQ(device.setCalls(), 1);
    EXPECT_EQ(device.connection(), conn);
    EXPECT_STREQ(settings.deviceUdn, kUdn);
    EXPECT_EQ(settings.initAcknowledged, 1);
    // The identity check fetched both documents again.
    EXPECT_EQ(http.requests().size(), 4u);

    auto cmd = cam.received(emu::Channel::Command);
    ASSERT_EQ(cmd.size(), 7u);  // the Init request and the six operations
    EXPECT_EQ(cmd[0].type, emu::kInitCommandRequest);
    // In PTP/IP this packet is length 4, type 4, GUID 16, name and version 4. The name is five
    // UTF-16 characters and a terminator, 12 bytes, so 4 + 4 + 16 + 12 + 4 = 40.
    EXPECT_EQ(cmd[0].length, 40u);
    EXPECT_EQ(cmd[0].raw.size(), 40u);
    EXPECT_EQ(cmd[0].name, u"TSSDK");
    auto evt = cam.received(emu::Channel::Event);
    ASSERT_FALSE(evt.empty());
    EXPECT_EQ(evt[0].type, emu::kInitEventRequest);
    // The event channel is a second TCP connection. It repeats the number the camera handed out in
    // its Init answer, which ties the two channels together.
    EXPECT_EQ(evt[0].connectionNumber, cfg.firstConnectionNumber);

    struct Want {
        uint16_t code;
        std::vector<uint32_t> params;
    };
    // The order is part of the check, and so is the number of parameters: whole vectors are
    // compared, so an extra trailing zero would fail too.
    const std::vector<Want> want = {{0x1002, {1}}, {0x9201, {1, 0, 0}}, {0x9201, {2, 0, 0}},
                                    {0x1001, {0}}, {0x9202, {300}},     {0x9201, {3, 0, 0}}};
    auto reqs = cam.requests();
    // Stops the test on a wrong count, since the loop indexes reqs by the size of want.
    ASSERT_EQ(reqs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(reqs[i].code, want[i].code) << i;
        EXPECT_EQ(reqs[i].params, want[i].params) << i;
    }
    EXPECT_EQ(reqs[0].transactionId, 2u);
    // Read from the raw bytes as well as from the decoded packet: length 4, type 4, data phase 4
    // and operation code 2 put the transaction id at offset 14.
    EXPECT_EQ(u32(reqs[0].raw, 14), 2u);  // transaction id field of the OpenSession request
    EXPECT_TRUE(cam.sessionOpen());

    cam.clearReceived();
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
    // ReleaseConnection takes the pointer's address and clears it, so the host is not left holding
    // a stale connection.
    EXPECT_EQ(conn, nullptr);
    reqs = cam.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].code, 0x1003);
    EXPECT_TRUE(reqs[0].params.empty());
}

TEST_F(ConnectFlow, SlotZeroWithTheFreeFlagDisconnectsAndFreesAHeldConnection) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    IDeviceConnection* conn = connect(handMade(cam.ptpipPort()));
    ASSERT_NE(conn, nullptr);
    cam.clearReceived();
    // The host may destroy a connection without ReleaseConnection: the object still closes the session.
    void** table = *reinterpret_cast<void***>(conn);
    // The object's first word is its function table, and slot 0 takes the object and a flag word.
    // The call returns the object's address, which is only compared here and must not be
    // dereferenced afterwards.
    auto destroy = reinterpret_cast<void* (*)(IDeviceConnection*, uint32_t)>(table[0]);
    EXPECT_EQ(static_cast<void*>(conn), destroy(conn, kDestroyFreeMemory));
    // Connect handed this connection to the device, so the device has to drop the pointer once the
    // object is destroyed.
    device.clear();
    auto reqs = cam.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].code, 0x1003);
}

TEST_F(ConnectFlow, EventsReachTheHostCallbackWithTheirParameters) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    IDeviceConnection* conn = connect(handMade(cam.ptpipPort()));
    ASSERT_NE(conn, nullptr);
    host::EventRecorder events;
    conn->SetEventCallback(events.context(), host::EventRecorder::function());
    // Three, zero and two parameters: the callback has three parameter values, and those the
    // camera did not send arrive as 0.
    ASSERT_TRUE(cam.sendEvent(0xC203, {0x11, 0x22, 0x33}));
    ASSERT_TRUE(cam.sendEvent(0x4006, {}));
    ASSERT_TRUE(cam.sendEvent(0xC201, {0xAA, 0xBB}));
    // Delivery is not synchronous with sendEvent, so the recorder is read only after three events
    // have arrived or the wait has run out.
    ASSERT_TRUE(events.waitFor(3, 10000));
    auto got = events.events();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (host::RecordedEvent{events.context(), 0xC203, 0x11, 0x22, 0x33}));
    EXPECT_EQ(got[1], (host::RecordedEvent{events.context(), 0x4006, 0, 0, 0}));
    EXPECT_EQ(got[2], (host::RecordedEvent{events.context(), 0xC201, 0xAA, 0xBB, 0}));
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
}

TEST_F(ConnectFlow, SessionAlreadyOpenFillsTheOutFieldsAndReturnsNull) {
    emu::CameraConfig cfg;
    cfg.sessionAlreadyOpen = true;
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    CameraObjectInfo* rec = handMade(cam.ptpipPort());
    // Junk is put in beforehand, so the checks below prove that Connect wrote these fields even
    // though it returns null.
    std::memset(settings.deviceUdn, 'z', sizeof(settings.deviceUdn));
    settings.initFailReason = 77;
    EXPECT_EQ(connect(rec), nullptr);
    EXPECT_EQ(settings.errorCode, ErrSessionAlreadyOpen);
    // Compares the whole array, not just the text: 36 characters and the terminator make 37, which
    // also fixes the field's size.
    EXPECT_EQ(std::string(settings.deviceUdn, sizeof(settings.deviceUdn)), std::string(kUdn) + '\0');
    EXPECT_EQ(settings.initFailReason, 0u);
    // The Init exchange succeeded and only the session was refused, so this flag is 1 although
    // there is no connection.
    EXPECT_EQ(settings.initAcknowledged, 1);
    // handMade zeroes the record, so these strings were copied from the blob into the host's
    // record during the failed call.
    EXPECT_EQ(std::u16string(rec->udn), u"00000000-0000-1010-8000-0123456789ab");
    EXPECT_EQ(std::u16string(rec->pairingNecessity), u"Necessary");
    EXPECT_EQ(device.setCalls(), 0);
}

TEST_F(ConnectFlow, InitFailReturnsNullWithTheReasonAndNoErrorCode) {
    emu::CameraConfig cfg;
    cfg.initReply = emu::InitReply::Fail;
    cfg.initFailReason = 2;
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    EXPECT_EQ(connect(handMade(cam.ptpipPort())), nullptr);
    // A refused Init sets no error code; the host has to look at initFailReason to learn why it
    // got null.
    EXPECT_EQ(settings.errorCode, 0u);
    EXPECT_EQ(settings.initFailReason, 2u);
    EXPECT_EQ(settings.initAcknowledged, 0);
    EXPECT_TRUE(cam.received(emu::Channel::Event).empty());
    EXPECT_TRUE(cam.requests().empty());
}

TEST_F(ConnectFlow, CancelConnectionFromAnotherThreadEndsTheInitWait) {
    emu::CameraConfig cfg;
    cfg.initReply = emu::InitReply::Silent;
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    CameraObjectInfo* rec = handMade(cam.ptpipPort());
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        // The Init request is out: the connection is waiting for its answer.
        if (!cam.waitReceived(1)) return;
        // The connection is published in the context by the connecting thread, hence the atomic
        // read of a plain pointer. The polling is bounded at 2000 rounds of about 1 ms, so a
        // connection that never appears fails the test instead of hanging it.
        for (int i = 0;
             i < 2000 && std::atomic_ref<IDeviceConnection*>(context.connectionInProgress).load() == nullptr;
             ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        cancelled = adaptor.CancelConnection(true, &context);
    });
    auto start = std::chrono::steady_clock::now();
    IDeviceConnection* conn = connect(rec);
    auto took = std::chrono::steady_clock::now() - start;
    // Joined before the checks, because the thread refers to locals of this test and writes the
    // cancelled flag.
    canceller.join();
    EXPECT_TRUE(cancelled.load());
    EXPECT_EQ(conn, nullptr);
    EXPECT_LT(took, std::chrono::milliseconds(4500));  // ended before the 5 s Init wait ran out
    EXPECT_EQ(settings.errorCode, 0u);
    EXPECT_TRUE(cam.received(emu::Channel::Event).empty());
    // The context must not keep the cancelled connection, or a later cancel would reach a dead
    // object.
    EXPECT_EQ(context.connectionInProgress, nullptr);
}

TEST_F(ConnectFlow, ContentsTransferNeedsTheDescriptionOperationMediaServerDoesNot) {
    emu::CameraConfig cfg;
    cfg.operations = operationsWithout({0x923A});
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    CameraObjectInfo* rec = handMade(cam.ptpipPort());

    EXPECT_EQ(connect(rec, ConnectModeContentsTransfer), nullptr);
    EXPECT_EQ(settings.errorCode, 0u);  // the mode check's code stays inside the adaptor
    EXPECT_EQ(settings.deviceUdn[0], '\0');
    auto reqs = cam.requests();
    EXPECT_EQ(firstRequest(reqs, 0x923A), nullptr);
    EXPECT_EQ(firstRequest(reqs, 0x9210), nullptr);  // no session was opened
    // The device information was requested, so the refusal comes after the camera's operation list
    // could be read.
    ASSERT_NE(firstRequest(reqs, 0x1001), nullptr);

    cam.clearReceived();
    IDeviceConnection* conn = connect(rec, ConnectModeMediaServer);
    ASSERT_NE(conn, nullptr);
    // Fetched anew before the search, because pointers from firstRequest refer to the vector's
    // present contents.
    reqs = cam.requests();
    const emu::Packet* open = firstRequest(reqs, 0x9210);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->params, (std::vector<uint32_t>{1, 1}));
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
}

TEST_F(ConnectFlow, ContentsTransferEnabledByTheCamerasDescriptionFile) {
    emu::Camera cam;
    const std::string file = "<X_PTP_ContentsTransferSupport>Enable</X_PTP_ContentsTransferSupport>";
    cam.setAnswer(0x923A, emu::Answer::withData(std::vector<uint8_t>(file.begin(), file.end())));
    ASSERT_TRUE(cam.start());
    IDeviceConnection* conn = connect(handMade(cam.ptpipPort()), ConnectModeContentsTransfer);
    ASSERT_NE(conn, nullptr);
    auto reqs = cam.requests();
    const emu::Packet* desc = firstRequest(reqs, 0x923A);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->params, (std::vector<uint32_t>{2}));
    const emu::Packet* open = firstRequest(reqs, 0x9210);
    ASSERT_NE(open, nullptr);
    // The second parameter follows the mode: 2 for contents transfer here, 1 for the media server
    // in the test above.
    EXPECT_EQ(open->params, (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
}

TEST_F(ConnectFlow, RecordWithoutLocationSkipsTheIdentityCheck) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    // No description server anywhere: a check would fail.
    IDeviceConnection* conn = connect(handMade(cam.ptpipPort()));
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(settings.errorCode, 0u);
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
}

TEST_F(ConnectFlow, UnreadableDescriptionAtTheCheckClosesTheSession) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    emu::HttpServer http;
    http.setDescription(emu::DescriptionDocs{});
    ASSERT_TRUE(http.start());
    // The record has to be built while the documents are still good; it holds the identity that
    // the later connects are compared with.
    CameraObjectInfo* rec = describe(http, cam.ptpipPort());
    ASSERT_NE(rec, nullptr);

    struct Case {
        const char* label;
        // Runs inside the loop, after the default documents are restored, not when the table is
        // built.
        std::function<void()> breakIt;
        uint32_t code;
    } cases[] = {
        {"imaging document empty", [&] { http.setReply("/DigitalImagingDesc.xml", ""); },
         ErrDescriptionFetch},
        {"no MAC address anywhere",
         [&] {
             emu::DescriptionDocs docs;
             docs.macAddress.reset();
             docs.udn.reset();
             http.setDescription(docs);
         },
         ErrDescriptionParse},
        {"another camera",
         [&] {
             emu::DescriptionDocs docs;
             // Differs from the described camera only in the last byte, 5f against 5e, so a
             // comparison of part of the address would miss it.
             docs.macAddress = std::string("00:1a:2b:3c:4d:5f");
             http.setDescription(docs);
         },
         ErrDeviceChanged},
    };
    for (const Case& c : cases) {
        // Each round starts from the default documents, so the faults of earlier cases do not add
        // up.
        http.setDescription(emu::DescriptionDocs{});
        c.breakIt();
        cam.clearReceived();
        // Cleared so that the code of the previous case cannot pass for this one.
        settings.errorCode = 0;
        EXPECT_EQ(connect(rec), nullptr) << c.label;
        EXPECT_EQ(settings.errorCode, c.code) << c.label;
        auto reqs = cam.requests();
        EXPECT_NE(firstRequest(reqs, 0x1002), nullptr) << c.label;
        // The check runs with the session already open, so a failure has to end with CloseSession,
        // or the camera would keep the session.
        EXPECT_EQ(reqs.back().code, 0x1003) << c.label;
        EXPECT_EQ(device.setCalls(), 0) << c.label;
    }
}

}  // namespace
