// Against a camera that keeps Nagle's algorithm on and writes each packet with its own send: every
// packet after the first waits for our ACK of the one before, so a delayed ACK (some 40 ms here) would
// hold each such transaction and each burst of events that long.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "connect_fixture.h"

using namespace conntest;

namespace {

using Clock = std::chrono::steady_clock;

class QuickAck : public HostSide {};

// The bound is half the stall, for a loaded machine, and only half the transactions need to meet it:
// with delayed ACKs none does.
TEST_F(QuickAck, RepliesInSeveralPacketsDoNotWaitForADelayedAck) {
    emu::CameraConfig cfg;
    cfg.naglePerPacket = true;
    emu::Camera cam(cfg);
    ASSERT_TRUE(cam.start());
    cam.setAnswer(0x9209, emu::Answer::withData(std::vector<uint8_t>(8, 0x5A)));
    IDeviceConnection* conn = connect(handMade(cam.ptpipPort()));
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;

    constexpr int kCount = 40;
    int quick = 0;
    for (int i = 0; i < kCount; ++i) {
        uint32_t params[1] = {0x5007};
        uint8_t buf[64] = {};
        const Clock::time_point t0 = Clock::now();
        ASSERT_EQ(conn->GetProperty(params, 1, sizeof buf, buf), ErrNone);
        if (Clock::now() - t0 < std::chrono::milliseconds(20)) ++quick;
        ASSERT_EQ(buf[0], 0x5A);
    }
    EXPECT_GE(quick, kCount / 2);
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
}

}  // namespace
