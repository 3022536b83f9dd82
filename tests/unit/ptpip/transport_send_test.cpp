// Sending to a camera that stops reading: a data-out phase must end within a bound instead of holding
// the host's thread, and a camera that keeps reading, however slowly, must still get every byte.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "transport_fixture.h"

using namespace ptptest;

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr uint16_t kUploadCode = 0x9205;

std::vector<uint8_t> patterned(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131u) ^ (i >> 9));
    return b;
}

// A camera with a small receive window, whose recording keeps no copies of large packets.
emu::CameraConfig smallWindow(int receiveBuffer) {
    emu::CameraConfig c = looseConfig();
    c.receiveBufferBytes = receiveBuffer;
    c.maxRecordedRaw = 64;
    return c;
}

struct Outcome {
    bool returned = false;  // the call came back by itself within the limit
    ts::PtpipResult result = ts::PTPIP_OK;
    uint64_t tookMs = 0;
};

// The upload runs on its own thread, as on a host thread. If it has not come back within limitMs the
// camera is stopped, which fails the blocked send, so a hang shows as a failed test.
Outcome uploadBounded(Rig& rig, const std::vector<uint8_t>& payload, uint32_t limitMs) {
    std::promise<ts::PtpipResult> done;
    std::future<ts::PtpipResult> result = done.get_future();
    const uint64_t t0 = nowMs();
    std::thread host([&] {
        const uint32_t params[2] = {0x5001, 7};
        done.set_value(rig.transport.sendCmdData(kUploadCode, params, 2, payload.data(), payload.size()));
    });
    Outcome o;
    o.returned = result.wait_for(std::chrono::milliseconds(limitMs)) == std::future_status::ready;
    o.tookMs = nowMs() - t0;
    if (!o.returned) rig.camera.stop();
    host.join();
    o.result = result.get();
    return o;
}

}  // namespace

TEST(SendStall, UploadToACameraThatStopsReadingFailsAndDropsTheChannel) {
    Rig rig(smallWindow(64 * 1024));
    ASSERT_TRUE(rig.started);
    ts::ptpipTiming().sendTimeoutMs = 200;  // before the open: the sockets take it when they are made
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    rig.log.mask |= ts::logcat::kPacketTrace;
    EventRecorder events;
    rig.transport.setEventCallback(events.context(), &EventRecorder::callback);
    emu::Faults f;
    f.stopReadingAfterBytes = rig.camera.commandBytesRead() + 4 * kMiB;  // inside the Data packet
    rig.camera.setFaults(f);

    const auto payload = patterned(64 * kMiB);
    const Outcome o = uploadBounded(rig, payload, 30000);
    ASSERT_TRUE(o.returned) << "the host thread stayed blocked in the send";
    EXPECT_EQ(o.result, ts::PTPIP_ERR_SEND);
    EXPECT_LT(o.tookMs, 10000u);  // one cut-short send, then five empty ones of 200 ms each
    EXPECT_EQ(events.count(ts::PTPIP_NOTIFY_NETWORK_STALLED), 1u);
    EXPECT_TRUE(rig.logs.contains("send() timed out 5 times."));
    EXPECT_GE(rig.logs.count("send() timed out. attempt="), 5u);
    EXPECT_TRUE(rig.logs.contains("Command channel closed: packet cut after"));

    // The stream ended inside the Data packet, so the channel is gone: the next transaction fails at
    // once and nothing of it can reach the camera as the rest of the cut packet.
    const uint64_t t1 = nowMs();
    EXPECT_EQ(rig.request(0x9207, {1}, nullptr, 1000), ts::PTPIP_ERR_SEND);
    EXPECT_LT(nowMs() - t1, 1000u);
    EXPECT_EQ(events.count(ts::PTPIP_NOTIFY_NETWORK_STALLED), 1u);

    // Reading again, the camera gets the head of the cut packet and then the end of the stream.
    rig.camera.setFaults({});
    EXPECT_TRUE(rig.camera.waitState([&] { return !rig.camera.eventChannelUp(); }));
    EXPECT_LT(rig.camera.commandBytesRead(), payload.size());
    const auto reqs = rig.camera.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().code, kUploadCode);
    EXPECT_FALSE(reqs.back().dataOutComplete);

    const uint64_t t2 = nowMs();
    EXPECT_EQ(rig.transport.disconnect(), ts::PTPIP_OK);  // no CloseSession on a dropped channel
    EXPECT_LT(nowMs() - t2, 3000u);
}

TEST(SendStall, CameraThatKeepsReadingTakesTheWholeUpload) {
    // Both readers leave the sender idle for longer than its send time-out, so sends come back short
    // or empty, but never five empty ones in a row. The first gives about five empty attempts over the
    // upload. In the second, a camera that stops reading still takes bytes for a while (the kernel
    // compacts its receive queue), so its stop is long against the time-out, yet shorter than five.
    struct Case {
        const char* name;
        emu::Faults faults;
        uint32_t sendTimeoutMs;
    };
    std::vector<Case> cases(2);
    cases[0].name = "2 MiB reads with 700 ms pauses";
    cases[0].faults.readChunkBytes = 2 * kMiB;
    cases[0].faults.readPauseMs = 700;
    cases[0].sendTimeoutMs = 200;
    cases[1].name = "one 2 s stop inside the Data packet";
    cases[1].faults.stopReadingMs = 2000;
    cases[1].sendTimeoutMs = 500;
    const auto payload = patterned(16 * kMiB);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(smallWindow(256 * 1024));
        ASSERT_TRUE(rig.started);
        ts::ptpipTiming().sendTimeoutMs = c.sendTimeoutMs;
        ASSERT_EQ(rig.open(), ts::PTPIP_OK);
        rig.log.mask |= ts::logcat::kPacketTrace;
        EventRecorder events;
        rig.transport.setEventCallback(events.context(), &EventRecorder::callback);
        if (c.faults.stopReadingMs) c.faults.stopReadingAfterBytes = rig.camera.commandBytesRead() + 8 * kMiB;
        rig.camera.setFaults(c.faults);

        const Outcome o = uploadBounded(rig, payload, 40000);
        ASSERT_TRUE(o.returned);
        EXPECT_EQ(o.result, ts::PTPIP_OK);
        EXPECT_TRUE(rig.logs.contains("ptpipconnection::sendcommand(): send() cut short."));
        EXPECT_TRUE(rig.logs.contains("ptpipconnection::sendcommand(): send() timed out. attempt="));
        EXPECT_EQ(events.count(ts::PTPIP_NOTIFY_NETWORK_STALLED), 0u);

        ASSERT_TRUE(rig.camera.waitRequest(kUploadCode));
        const auto reqs = rig.camera.requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].dataOut.size(), payload.size());
        EXPECT_TRUE(reqs[0].dataOut == payload);
        // The framing held: the next transaction goes through as usual.
        rig.camera.setFaults({});
        EXPECT_EQ(rig.request(0x9207, {1}), ts::PTPIP_OK);
    }
}

TEST(SendStall, StalledUploadFailsAtTheRealSendTimeOut) {
    Rig rig(smallWindow(64 * 1024));
    ASSERT_TRUE(rig.started);
    ASSERT_EQ(ts::ptpipTiming().sendTimeoutMs, 2000u);
    ASSERT_EQ(rig.open(), ts::PTPIP_OK);
    rig.log.mask |= ts::logcat::kPacketTrace;
    EventRecorder events;
    rig.transport.setEventCallback(events.context(), &EventRecorder::callback);
    emu::Faults f;
    f.stopReading = true;
    rig.camera.setFaults(f);

    const Outcome o = uploadBounded(rig, patterned(16 * kMiB), 40000);
    ASSERT_TRUE(o.returned) << "the host thread stayed blocked in the send";
    EXPECT_EQ(o.result, ts::PTPIP_ERR_SEND);
    EXPECT_LT(o.tookMs, 20000u);  // about 2 s for the short send, then five empty ones of 2 s
    EXPECT_EQ(events.count(ts::PTPIP_NOTIFY_NETWORK_STALLED), 1u);
    EXPECT_TRUE(rig.logs.contains("send() timed out 5 times."));
}
