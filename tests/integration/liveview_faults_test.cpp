// The live-view stream against a camera that misbehaves, through the exported slots, directly and
// through the SSH tunnel: each fault fails the frame read with ErrHttpStream within its bound, a stop
// from another thread ends a waiting read at once, the next stream works, and release leaves no
// descriptor, thread or listener behind.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/process_counts.h"
#include "connect_fixture.h"
#include "emulator/liveview_server.h"
#include "emulator/ssh_server.h"
#include "platform/platform.h"

using namespace conntest;
using testutil::countDir;
using testutil::eventually;

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kFrameBytes = 50000;

using Counts = testutil::ProcessCounts;

emu::LiveViewConfig streamConfig() {
    emu::LiveViewConfig c;
    c.fps = 100;
    c.width = 160;
    c.height = 120;
    c.distinctFrames = 2;
    c.frameBytes = kFrameBytes;
    return c;
}

struct Row {
    const char* name;
    emu::LiveViewFaults faults;
    uint32_t goodFrames;  // frames that still arrive whole before the fault
    bool waits;           // the read waits out its bound (a stop ends it sooner)
    bool alignedChunks;   // one chunk per frame, so a stall after frames falls between them
};

std::vector<Row> rows() {
    emu::LiveViewFaults drop, stallMid, stallBoundary, garbage, oversize, slow;
    drop.closeAfterBytes = kFrameBytes * 3 / 2;
    stallMid.stallAfterBytes = kFrameBytes * 3 / 2;
    stallBoundary.stallAfterFrames = 2;
    garbage.garbageChunkFrame = 1;
    oversize.oversizeFrame = 1;
    oversize.oversizeBytes = kHttpLiveViewBufferSize + 1;
    slow.dripBytes = 1;
    slow.dripIntervalMs = 10;
    return {{"drops mid-frame", drop, 1, false, false},
            {"stalls mid-frame", stallMid, 1, true, false},
            {"stalls at a frame boundary", stallBoundary, 2, true, true},
            {"garbage chunk header", garbage, 1, false, false},
            {"frame larger than the buffer", oversize, 1, false, false},
            {"1 byte per 10 ms", slow, 0, true, false}};
}

class LiveViewFaults : public HostSide, public ::testing::WithParamInterface<bool> {
  protected:
    bool tunnel() const { return GetParam(); }
    void startCamera() {
        cam = std::make_unique<emu::Camera>();
        auto server = std::make_unique<emu::LiveViewServer>(streamConfig());
        live = server.get();
        cam->addServer(std::move(server));
        if (tunnel()) cam->addServer(emu::makeSshSideServer(emu::SshServerConfig{}));
        ASSERT_TRUE(cam->start());
        handMade(cam->ptpipPort());
        record.liveViewPort = live->port();
        if (tunnel()) {
            ssh = emu::sshServerOf(*cam);
            record.sshSupport = 1;
            record.sshPort = ssh->port();
        }
    }
    IDeviceConnection* open() {
        ConnectionSettings* s = &settings;
        if (!tunnel())
            return adaptor.Connect(&record, &context, &s, ConnectModeRemote, nullptr, nullptr, nullptr, 0, 0);
        const std::string fp = ssh->fingerprint();
        return adaptor.Connect(&record, &context, &s, ConnectModeRemote, "admin", "camera-pass", fp.c_str(),
                               static_cast<uint32_t>(fp.size()), 0);
    }
    // Through the tunnel the URL's host is not checked: the stream can only come from the camera.
    std::string url() const {
        return (tunnel() ? std::string("http://192.0.2.7:") : std::string("http://127.0.0.1:")) +
               std::to_string(live->port()) + "/liveview";
    }
    uint32_t start(IDeviceConnection* conn) {
        if (uint32_t r = conn->StartHttpLiveView(url().c_str(), &record); r != ErrNone) return r;
        return conn->WaitHttpLiveViewReady();
    }
    // A healthy stream on the same connection: whole frames with the camera's bytes.
    void expectFrames(IDeviceConnection* conn, const char* after) {
        live->setConfig(streamConfig());
        ASSERT_EQ(start(conn), ErrNone) << after;
        for (uint32_t i = 0; i < 2; ++i) {
            ASSERT_EQ(conn->GetHttpLiveViewFrame(frame.data(), kHttpLiveViewBufferSize), ErrNone) << after;
            const auto want = live->frame(i);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), frame.begin())) << after << " frame " << i;
        }
        EXPECT_EQ(conn->StopHttpLiveView(), ErrNone);
    }

    // The counts once the camera has closed its side of every stream (and, through the tunnel, the
    // stream's channel is gone), so nothing of a stream that just ended is still on its way out.
    Counts quiet() const {
        eventually([&] { return live->openConnections() == 0 && (!ssh || ssh->openChannels() <= 2); });
        Counts c = Counts::now();
        for (int i = 0; i < 50; ++i) {
            plat::sleepMs(50);
            const Counts again = Counts::now();
            if (again == c) break;
            c = again;
        }
        return c;
    }

    std::unique_ptr<emu::Camera> cam;
    emu::LiveViewServer* live = nullptr;
    emu::SshServer* ssh = nullptr;
    std::vector<uint8_t> frame = std::vector<uint8_t>(kHttpLiveViewBufferSize + 16, 0x5A);
};

TEST_P(LiveViewFaults, EachFaultFailsTheReadWithinItsBoundAndTheNextStreamWorks) {
    startCamera();
    const Counts before = Counts::now();
    IDeviceConnection* conn = open();
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    // The connection's stream client (and its wake-up handle) stays from the first start on.
    expectFrames(conn, "the first stream");
    const Counts connected = quiet();
    const char* path = tunnel() ? "tunnel" : "direct";

    for (const Row& row : rows()) {
        for (bool stopped : {false, true}) {
            const std::string name = std::string(row.name) + (stopped ? ", stopped from another thread" : "");
            emu::LiveViewConfig config = streamConfig();
            if (row.alignedChunks) config.chunkSizes = {kFrameBytes};
            config.faults = row.faults;
            live->setConfig(config);
            ASSERT_EQ(start(conn), ErrNone) << name;

            std::atomic<uint32_t> good{0};
            std::atomic<bool> done{false};
            Clock::time_point stopAt{}, failStart{}, failEnd{};
            std::thread stopper;
            if (stopped) {
                stopper = std::thread([&] {
                    const auto end = Clock::now() + std::chrono::seconds(10);
                    while (good.load() < row.goodFrames && !done.load() && Clock::now() < end)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    // A waiting read is well inside its wait by now; the others may be over already.
                    if (row.waits) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    stopAt = Clock::now();
                    conn->StopHttpLiveView();
                });
            }
            uint32_t result = ErrNone;
            for (uint32_t i = 0; i < 10 && result == ErrNone; ++i) {
                failStart = Clock::now();
                result = conn->GetHttpLiveViewFrame(frame.data(), kHttpLiveViewBufferSize);
                failEnd = Clock::now();
                if (result == ErrNone) good.store(i + 1);
            }
            done = true;
            if (stopper.joinable()) stopper.join();
            EXPECT_EQ(result, ErrHttpStream) << name;
            EXPECT_EQ(good.load(), row.goodFrames) << name;
            for (size_t i = kHttpLiveViewBufferSize; i < frame.size(); ++i) ASSERT_EQ(frame[i], 0x5A) << name;
            // A stopped waiting read counts from the stop, any other from the start of the failing read.
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                failEnd - (stopped && row.waits ? stopAt : failStart));
            if (stopped && row.waits) {
                EXPECT_LT(took.count(), 50) << name;
            } else if (row.waits) {
                EXPECT_GE(took.count(), 200) << name;  // about 300 waits of 1 ms for bytes
                EXPECT_LT(took.count(), 1500) << name;
            } else {
                EXPECT_LT(took.count(), 200) << name;
            }
            EXPECT_EQ(conn->StopHttpLiveView(), ErrNone);
            expectFrames(conn, name.c_str());
            const bool settled = eventually([&] { return quiet() == connected; });
            const Counts after = Counts::now();
            EXPECT_TRUE(settled) << name << ": fds " << after.fds - connected.fds << " threads "
                                 << after.threads - connected.threads;
            std::printf("matrix | live view %s | %s | 0x%04X | %lld ms | fds %+d threads %+d listeners %+d\n",
                        path, name.c_str(), result, static_cast<long long>(took.count()),
                        after.fds - connected.fds, after.threads - connected.threads,
                        after.listeners - connected.listeners);
        }
    }

    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
    EXPECT_TRUE(eventually([&] { return Counts::now() == before; }))
        << countDir("/proc/self/fd") - before.fds << " fds, " << countDir("/proc/self/task") - before.threads
        << " threads";
    // The next Connect works, and so does its stream.
    conn = open();
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    expectFrames(conn, "a new connection");
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
    EXPECT_TRUE(eventually([&] { return Counts::now() == before; }));
}

// 1920x1080 pictures in frames of 300000 bytes from a camera whose chunks do not line up with its frames:
// the chunk that ends a frame carries on into the next, past the room the host's buffer has left. Every
// frame comes whole through the slots, and one that does not fit the buffer still fails.
TEST_P(LiveViewFaults, FullHdFramesComeWholeWhereverTheChunksEnd) {
    startCamera();
    IDeviceConnection* conn = open();
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    for (const std::vector<size_t>& chunks : std::vector<std::vector<size_t>>{{65536, 1000}, {20000, 7}}) {
        emu::LiveViewConfig config = streamConfig();
        config.fps = 0;
        config.width = 1920;
        config.height = 1080;
        config.frameBytes = 300000;
        config.chunkSizes = chunks;
        config.faults.oversizeFrame = 5;
        config.faults.oversizeBytes = kHttpLiveViewBufferSize + 1;
        live->setConfig(config);
        ASSERT_EQ(start(conn), ErrNone);
        for (uint32_t i = 0; i < 5; ++i) {
            ASSERT_EQ(conn->GetHttpLiveViewFrame(frame.data(), kHttpLiveViewBufferSize), ErrNone)
                << "chunks of " << chunks[0] << ", frame " << i;
            const auto want = live->frame(i);
            ASSERT_EQ(want.size(), 300000u);
            ASSERT_TRUE(std::equal(want.begin(), want.end(), frame.begin())) << "frame " << i;
        }
        EXPECT_EQ(conn->GetHttpLiveViewFrame(frame.data(), kHttpLiveViewBufferSize), ErrHttpStream)
            << "the frame past the buffer";
        for (size_t i = kHttpLiveViewBufferSize; i < frame.size(); ++i) ASSERT_EQ(frame[i], 0x5A);
        EXPECT_EQ(conn->StopHttpLiveView(), ErrNone);
    }
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
}

INSTANTIATE_TEST_SUITE_P(Paths, LiveViewFaults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ThroughTheTunnel" : "Direct";
                         });

}  // namespace
