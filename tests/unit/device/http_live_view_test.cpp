// Slots 72-76 on a connection to the emulated camera with its live-view server beside it: the host
// check, the port the stream is taken from, the wait for the stream, stop and frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "device_fixture.h"
#include "emulator/liveview_server.h"
#include "liveview/live_view_client.h"

using namespace devtest;

namespace {

using Clock = std::chrono::steady_clock;
// An address of this process's own, so the fixed stream ports of these cases meet nobody else's
// server (another run of these tests included).
const std::string& cameraAddress() {
    // Process id 12345 gives 72 + 45 = 117 and 123, so 127.117.123.1. The second part stays within
    // 72 to 171 and the third within 0 to 249, so the result is always a valid loopback address.
    static const std::string address =
        "127." + std::to_string(72 + ::getpid() % 100) + "." + std::to_string(::getpid() / 100 % 250) + ".1";
    return address;
}
// The pointer stays valid because the string behind it is static and is not changed.
#define kCameraAddress cameraAddress().c_str()

struct LiveBed {
    // configuredPort is what the record claims, serverPort where the server really listens, with 0
    // for a free port. The tests set them apart to see which one is used. A constructor cannot use
    // ASSERT, so it reports through started and connected.
    explicit LiveBed(uint32_t configuredPort, uint16_t serverPort = 0) {
        emu::CameraConfig cc;
        cc.address = kCameraAddress;
        camera = std::make_unique<emu::Camera>(cc);
        emu::LiveViewConfig lc;
        lc.port = serverPort;
        lc.fps = 60;
        lc.width = 160;
        lc.height = 120;
        lc.distinctFrames = 3;
        auto server = std::make_unique<emu::LiveViewServer>(lc);
        // Taken before the move, after which the camera owns the server; the pointer is good as
        // long as the camera lives.
        live = server.get();
        camera->addServer(std::move(server));
        started = camera->start();
        // The record is still all zero at this point, so the destructor frees a null blob, which
        // does nothing.
        if (!started) return;
        ts::DescriptionFields f{};
        std::strcpy(f.udn, kUdn);
        ts::DeviceDescription desc;
        uint32_t address = 0;
        plat::parseIPv4(kCameraAddress, &address);
        ts::fillDescription(desc, address, f, "");
        std::memset(&record, 0, sizeof record);
        // The bed owns this block and frees it in its destructor.
        record.blob = ts::serializeDescription(desc, &record.blobSize);
        record.blobKind = kBlobKindDescription;
        record.ptpipPort = camera->ptpipPort();
        record.liveViewPort = configuredPort;
        ConnectContext ctx = context();
        connected =
            conn.connectSequence(&record, &ctx, &settings.ptr, 0, nullptr, nullptr, nullptr, 0, 0) == ErrNone;
    }
    ~LiveBed() {
        // Disconnects while the camera is still there to answer: the members are destroyed only
        // after this body.
        conn.releaseDisconnect();
        std::free(record.blob);
    }
    // Port 0 leaves the port out of the URL altogether instead of writing ":0".
    std::string url(uint16_t port, const char* scheme = "http://") const {
        return std::string(scheme) + kCameraAddress + (port ? ":" + std::to_string(port) : "") + "/liveview";
    }

    // Declared before conn, so it is destroyed after it and outlives the connection.
    std::unique_ptr<emu::Camera> camera;
    emu::LiveViewServer* live = nullptr;
    CameraObjectInfo record{};
    Settings settings;
    DeviceConnectionPTP conn;
    bool started = false;
    bool connected = false;
    std::vector<uint8_t> frame = std::vector<uint8_t>(kHttpLiveViewBufferSize);
};

// Checks started first, because connected is false as well when the camera could not listen, and
// the message should name the real cause.
#define ASSERT_BED(bed)                                                   \
    ASSERT_TRUE((bed).started) << "camera or live view could not listen"; \
    ASSERT_TRUE((bed).connected)

// The stream works end to end only when the slots chose the port the server listens on.
uint32_t streamOnce(LiveBed& bed, const std::string& url) {
    // Stops at the first step that fails and returns its code, so ErrNone means that a frame has
    // arrived.
    if (uint32_t r = bed.conn.StartHttpLiveView(url.c_str(), &bed.record); r != ErrNone) return r;
    if (uint32_t r = bed.conn.WaitHttpLiveViewReady(); r != ErrNone) return r;
    return bed.conn.GetHttpLiveViewFrame(bed.frame.data(), kHttpLiveViewBufferSize);
}

// 8080 in the record does not mean a stream on 8080: without a port in the URL the stream is taken
// from 60152, so the server listens there.
TEST(HttpLiveView, ConfiguredPort8080AndAUrlWithoutPortStreamFrom60152) {
    LiveBed bed(8080, 60152);
    ASSERT_BED(bed);
    EXPECT_EQ(streamOnce(bed, bed.url(0)), ErrNone);
    ASSERT_EQ(bed.live->requests().size(), 1u);
    // The Host header is the URL's own: no port named, port 0.
    EXPECT_NE(bed.live->requests()[0].text.find("Host: " + cameraAddress() + ":0\r\n"), std::string::npos);
}

// With these configured values the URL decides. The server sits on a free port that only the URL
// names, so a frame proves that the URL's port was used.
TEST(HttpLiveView, SpecialConfiguredPortsLetTheUrlsPortDecide) {
    for (uint32_t configured : {8080u, 60152u, 0u}) {  // 0: the record's default, 8080
        LiveBed bed(configured);
        ASSERT_BED(bed);
        EXPECT_EQ(streamOnce(bed, bed.url(bed.live->port())), ErrNone) << configured;
    }
}

TEST(HttpLiveView, AnyOtherConfiguredPortIsWhereTheStreamIsWhateverTheUrlSays) {
    // The server's free port is the configured one; the URL names another.
    LiveBed probe(1);
    ASSERT_TRUE(probe.started);
    const uint16_t port = probe.live->port();
    // Gives the port back, so that the next bed can listen on it.
    probe.camera->stop();
    LiveBed bed(port, port);
    ASSERT_BED(bed);
    EXPECT_EQ(streamOnce(bed, bed.url(60152)), ErrNone);
    EXPECT_EQ(streamOnce(bed, bed.url(0)), ErrNone);
    // One request per start: both went to the configured port, although one URL named 60152 and
    // the other none.
    EXPECT_EQ(bed.live->requests().size(), 2u);
}

TEST(HttpLiveView, HostCheckRefusesOtherAddressesForTheWholeConnection) {
    LiveBed bed(8080);
    ASSERT_BED(bed);
    const uint16_t port = bed.live->port();
    const std::string& a = cameraAddress();
    // Drops the final "1", so that adding "2" gives the neighbouring address.
    const std::string prefix = a.substr(0, a.size() - 1);
    // The first two begin with the camera's full address and continue it to .10 and .123, so
    // comparing only the beginning would let them through. The last has the right address but a
    // scheme that is not accepted.
    const std::vector<std::string> others = {"http://" + a + "0", "http://" + a + "23",
                                             "http://" + prefix + "2", "ftp://" + a};
    for (const std::string& other : others) {
        // A refusal lasts for the whole connection, so each address needs a new one. The port is
        // the right one, which leaves host or scheme as the only cause.
        LiveBed fresh(8080);
        ASSERT_BED(fresh);
        const std::string url = other + ":" + std::to_string(fresh.live->port()) + "/liveview";
        EXPECT_EQ(fresh.conn.StartHttpLiveView(url.c_str(), &fresh.record), ErrHttpStream) << other;
        EXPECT_EQ(fresh.conn.StartHttpLiveView(fresh.url(fresh.live->port()).c_str(), &fresh.record),
                  ErrHttpStream)
            << "refused once and for all after " << other;
        EXPECT_EQ(fresh.conn.WaitHttpLiveViewReady(), ErrConnection);
    }
    // Either scheme, in any case, before the camera's own address passes.
    EXPECT_EQ(streamOnce(bed, bed.url(port, "HTTPS://")), ErrNone);
    EXPECT_EQ(streamOnce(bed, bed.url(port, "http://")), ErrNone);
}

// Without a start, waiting and reading fail with different codes, while a stop with nothing to
// stop succeeds.
TEST(HttpLiveView, SlotsWithoutAStartFailWithTheirCodes) {
    LiveBed bed(8080);
    ASSERT_BED(bed);
    EXPECT_EQ(bed.conn.WaitHttpLiveViewReady(), ErrConnection);
    EXPECT_EQ(bed.conn.GetHttpLiveViewFrame(bed.frame.data(), kHttpLiveViewBufferSize), ErrHttpStream);
    EXPECT_EQ(bed.conn.StopHttpLiveView(), ErrNone);
    EXPECT_EQ(bed.conn.GetHttpLiveViewBufferSize(), 307200u);
    EXPECT_EQ(bed.conn.StartHttpLiveView(nullptr, &bed.record), ErrHttpStream);
}

TEST(HttpLiveView, WaitGivesUpAfterFiveAttemptsAHundredMillisecondsApart) {
    LiveBed bed(8080);
    ASSERT_BED(bed);
    emu::LiveViewFaults faults;
    faults.status = 503;
    bed.live->setFaults(faults);
    // The start succeeds although the server answers 503; the failure shows only in the wait.
    ASSERT_EQ(bed.conn.StartHttpLiveView(bed.url(bed.live->port()).c_str(), &bed.record), ErrNone);
    const auto t0 = Clock::now();
    EXPECT_EQ(bed.conn.WaitHttpLiveViewReady(), ErrConnection);
    const auto took = Clock::now() - t0;
    EXPECT_EQ(bed.live->requests().size(), 5u);
    // Five pauses of 100 ms; four, only between the attempts, would come to 400 ms. The upper
    // limit allows 600 ms more for each attempt, 3500 ms in all.
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::milliseconds(5 * 100 + 5 * 600));
}

TEST(HttpLiveView, FramesCarryTheCamerasPicturesAndAStopKeepsTheClientUntilTheNextStart) {
    LiveBed bed(8080);
    ASSERT_BED(bed);
    ASSERT_EQ(streamOnce(bed, bed.url(bed.live->port())), ErrNone);
    // Starts at 1 because streamOnce has already taken frame 0.
    for (uint32_t i = 1; i < 10; ++i) {
        ASSERT_EQ(bed.conn.GetHttpLiveViewFrame(bed.frame.data(), kHttpLiveViewBufferSize), ErrNone) << i;
        const std::vector<uint8_t> want = bed.live->frame(i);
        // Compares just the length of the picture, as the buffer is larger than the frame.
        EXPECT_TRUE(std::equal(want.begin(), want.end(), bed.frame.begin())) << i;
    }
    EXPECT_EQ(bed.conn.StopHttpLiveView(), ErrNone);
    EXPECT_EQ(bed.conn.GetHttpLiveViewFrame(bed.frame.data(), kHttpLiveViewBufferSize), ErrHttpStream);
    // A stopped client is not started again by waiting; a new start is.
    EXPECT_EQ(bed.conn.WaitHttpLiveViewReady(), ErrConnection);
    // Still the one request of the first start, so the wait did not open a new stream.
    EXPECT_EQ(bed.live->requests().size(), 1u);
    EXPECT_EQ(streamOnce(bed, bed.url(bed.live->port())), ErrNone);
    EXPECT_EQ(bed.live->requests().size(), 2u);
}

TEST(HttpLiveView, AStopFromAnotherThreadEndsAWaitingFrameReadWithin20ms) {
    LiveBed bed(8080);
    ASSERT_BED(bed);
    emu::LiveViewConfig slow = bed.live->config();
    // At one frame per second the next picture is far off, so the reader is still waiting when the
    // stop comes.
    slow.fps = 1;
    bed.live->setConfig(slow);
    ts::liveViewTiming().readAttempts = 1000000;  // only the stop ends the wait
    ASSERT_EQ(streamOnce(bed, bed.url(bed.live->port())), ErrNone);
    Clock::time_point returned;
    uint32_t result = ErrNone;
    std::thread reader([&] {
        result = bed.conn.GetHttpLiveViewFrame(bed.frame.data(), kHttpLiveViewBufferSize);
        // Taken in the reader itself, so the time needed for the join is not counted.
        returned = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const auto stopped = Clock::now();
    EXPECT_EQ(bed.conn.StopHttpLiveView(), ErrNone);
    // Must come before result and returned are read, since the reader writes both without a lock.
    reader.join();
    ts::resetLiveViewTiming();
    EXPECT_EQ(result, ErrHttpStream);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::microseconds>(returned - stopped).count(), 20000);
}

}  // namespace
