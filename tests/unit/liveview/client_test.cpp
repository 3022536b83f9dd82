// The stream client against the emulated camera's live view on loopback: real pictures in order, the
// request it sends, each fault of the camera a clean failure, and a stop from another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "emulator/liveview_server.h"
#include "liveview/live_view_client.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
// The capacity passed to readFrame throughout. Bed's buffer is 16 bytes longer, and those bytes
// show any write beyond it.
constexpr uint32_t kCapacity = 307200;

// The base that the tests alter. At 100 frames a second the ten frames of the first test take
// about a tenth of a second.
emu::LiveViewConfig smallConfig() {
    emu::LiveViewConfig c;
    c.fps = 100;
    c.width = 160;
    c.height = 120;
    c.distinctFrames = 4;
    return c;
}

// A running server and a host buffer. The tests declare their client after the Bed, so the client
// is destroyed first and the server outlives its connection.
struct Bed {
    explicit Bed(emu::LiveViewConfig config = smallConfig()) : server(std::move(config)) {
        // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
        // used in a constructor.
        EXPECT_TRUE(server.start());
    }
    // The server's port goes in twice: the copy in the URL ends up in the Host line, the argument
    // is where the client connects. A refused set-up ends the call before any connection is tried.
    bool open(ts::LiveViewClient& client, const std::string& path = "/liveview") {
        const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
        return client.setupStream(url.c_str(), false, server.port()) && client.openStream();
    }
    emu::LiveViewServer server;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kCapacity + 16, 0x5A);
};

TEST(LiveViewClient, ReadsTheCamerasFramesInOrderWithTheirPictures) {
    Bed bed;
    ts::LiveViewClient client;
    ASSERT_TRUE(bed.open(client, "/liveview?x=1"));
    for (uint32_t i = 0; i < 10; ++i) {
        const std::vector<uint8_t> want = bed.server.frame(i);
        const uint32_t w1 = client.readFrame(bed.buffer.data(), kCapacity);
        ASSERT_EQ(w1, bed.server.picture(i).size()) << "frame " << i;
        ASSERT_TRUE(std::equal(want.begin(), want.end(), bed.buffer.begin())) << "frame " << i;
        int w = 0, h = 0;
        // The picture starts right behind the 16 header bytes and is w1 bytes long, so reading its
        // dimensions also checks that the returned size and the offset belong together.
        ASSERT_TRUE(emu::jpegSize(bed.buffer.data() + 16, w1, &w, &h));
        EXPECT_EQ(w, 160);
        EXPECT_EQ(h, 120);
    }
    const auto requests = bed.server.requests();
    // Ten frames came over a single request: the client asks once and then only reads.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].text, "GET /liveview?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(bed.server.port()) + "\r\nConnection: keep-alive\r\n\r\n");
}

TEST(LiveViewClient, ConnectsToThePortItWasGivenAndSendsTheUrlsHostText) {
    Bed bed;
    ts::LiveViewClient client;
    // The URL names another port: the port handed in is where the stream is.
    ASSERT_TRUE(client.setupStream("http://127.0.0.1:60152/liveview", false, bed.server.port()));
    ASSERT_TRUE(client.openStream());
    // The wait comes before requests()[0] is looked at, which would be out of range if the server
    // had recorded nothing yet.
    ASSERT_TRUE(bed.server.waitForRequests(1, 2000));
    EXPECT_NE(bed.server.requests()[0].text.find("Host: 127.0.0.1:60152\r\n"), std::string::npos);
    EXPECT_GT(client.readFrame(bed.buffer.data(), kCapacity), 0u);

    // Through the tunnel the URL's host is not contacted: the client goes to loopback on the port
    // handed in. The Host line then names loopback too, but keeps the URL's port 8080.
    ts::LiveViewClient tunnelled;
    ASSERT_TRUE(tunnelled.setupStream("http://192.0.2.1:8080/liveview", true, bed.server.port()));
    ASSERT_TRUE(tunnelled.openStream());
    EXPECT_GT(tunnelled.readFrame(bed.buffer.data(), kCapacity), 0u);
    ASSERT_TRUE(bed.server.waitForRequests(2, 2000));
    EXPECT_NE(bed.server.requests()[1].text.find("Host: 127.0.0.1:8080\r\n"), std::string::npos);
}

TEST(LiveViewClient, OpenFailsAndClosesOnAnythingButAWholeOkStatus) {
    struct Row {
        const char* name;
        emu::LiveViewFaults faults;
        std::string path;
    };
    emu::LiveViewFaults notOk, pieces, silent;
    notOk.status = 503;
    // The status itself is left alone, but it comes four bytes at a time, 20 ms apart. The open is
    // expected to give up on the incomplete line and not to collect the pieces.
    pieces.statusPieceBytes = 4;
    pieces.statusPieceDelayMs = 20;
    silent.silent = true;
    const Row rows[] = {{"status 503", notOk, "/liveview"},
                        {"status line in pieces", pieces, "/liveview"},
                        {"never answers", silent, "/liveview"},
                        {"other path", {}, "/other"}};
    for (const Row& row : rows) {
        Bed bed;
        // Set before the client connects, so the fault already applies to its request.
        bed.server.setFaults(row.faults);
        ts::LiveViewClient client;
        EXPECT_FALSE(bed.open(client, row.path)) << row.name;
        // A failed open must not leave its socket behind, whichever step it failed at.
        EXPECT_FALSE(client.socketOpen()) << row.name;
    }
}

TEST(LiveViewClient, OpenFailsAtOnceWhenNothingListens) {
    // Starting a server and letting it go at the end of the block yields a port with no listener
    // behind it. The variable stands outside the block because it has to outlive the server.
    uint16_t port;
    {
        emu::LiveViewServer gone;
        ASSERT_TRUE(gone.start());
        port = gone.port();
    }
    ts::LiveViewClient client;
    ASSERT_TRUE(client.setupStream("http://127.0.0.1/liveview", false, port));
    const auto t0 = Clock::now();
    EXPECT_FALSE(client.openStream());
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000));
    EXPECT_FALSE(client.socketOpen());
}

TEST(LiveViewClient, CameraFaultsFailTheFrameReadAndNeverOverrunTheBuffer) {
    struct Row {
        const char* name;
        emu::LiveViewFaults faults;
        uint32_t goodFrames;  // frames that still come before the fault
    };
    emu::LiveViewFaults reset, zero, ext, oversize, wrap;
    reset.resetAfterBytes = 75000;  // inside the second frame
    zero.endAfterFrames = 2;
    ext.chunkExtensions = true;
    // Frames count from zero, so index 1 is the second frame and one good frame comes first. The
    // same holds for rawHeaderFrame below.
    oversize.oversizeFrame = 1;
    // 307201 bytes, the smallest size that no longer fits.
    oversize.oversizeBytes = kCapacity + 1;
    wrap.rawHeaderFrame = 1;
    // In 32 bits 0xFFFFFFF0 + 0x100 wraps to 0xF0, or 240, which would pass for a small frame if
    // the sum were not checked for overflow.
    wrap.rawHeader = {0xFFFFFFF0u, 0x100, 16, 16};
    const Row rows[] = {{"reset", reset, 1},
                        {"terminating zero chunk", zero, 2},
                        {"chunk extensions", ext, 0},
                        {"frame larger than the host's buffer", oversize, 1},
                        {"header sums wrap", wrap, 1}};
    for (const Row& row : rows) {
        emu::LiveViewConfig config = smallConfig();
        // A fixed frame size makes the byte positions predictable: 75000 falls about halfway into
        // the second frame.
        config.frameBytes = 50000;
        config.faults = row.faults;
        Bed bed(config);
        ts::LiveViewClient client;
        ASSERT_TRUE(bed.open(client)) << row.name;
        // The loop below stops at ten frames, so a fault that never shows cannot keep it running;
        // ten matches none of the expected counts and fails the row.
        uint32_t good = 0;
        while (good < 10 && client.readFrame(bed.buffer.data(), kCapacity) != 0) ++good;
        EXPECT_EQ(good, row.goodFrames) << row.name;
        for (size_t i = kCapacity; i < bed.buffer.size(); ++i) ASSERT_EQ(bed.buffer[i], 0x5A) << row.name;
    }
}

// 1920x1080 pictures in frames of 300000 bytes, 7200 short of the host's buffer, from a camera whose
// chunks do not line up with its frames: the chunk that ends a frame runs on into the next one, past
// the room the buffer has left, or holds nearly a whole frame beside the end of the one before.
TEST(LiveViewClient, FullHdFramesComeWholeWhereverTheCamerasChunksEnd) {
    constexpr uint32_t kFrames = 6;
    // With 299999 and 9000 the first chunk stops one byte short of the frame's end, leaving 7201
    // bytes of room for a chunk of 9000: one byte finishes the frame and 8999 belong to the next.
    // A chunk of 1048576 bytes holds three whole frames and 148576 bytes of a fourth.
    for (const std::vector<size_t>& chunks :
         std::vector<std::vector<size_t>>{{65536}, {299999, 9000}, {kCapacity}, {1u << 20}}) {
        emu::LiveViewConfig config = smallConfig();
        config.fps = 0;
        config.width = 1920;
        config.height = 1080;
        config.frameBytes = 300000;
        config.distinctFrames = 2;
        config.chunkSizes = chunks;
        Bed bed(config);
        ts::LiveViewClient client;
        ASSERT_TRUE(bed.open(client));
        for (uint32_t i = 0; i < kFrames; ++i) {
            const std::vector<uint8_t> want = bed.server.frame(i);
            // Checked first because the chunk sizes above only cut where they are meant to if each
            // frame is exactly 300000 bytes.
            ASSERT_EQ(want.size(), 300000u);
            ASSERT_EQ(client.readFrame(bed.buffer.data(), kCapacity), bed.server.picture(i).size())
                << "chunks of " << chunks[0] << ", frame " << i;
            ASSERT_TRUE(std::equal(want.begin(), want.end(), bed.buffer.begin())) << "frame " << i;
        }
        for (size_t i = kCapacity; i < bed.buffer.size(); ++i) ASSERT_EQ(bed.buffer[i], 0x5A);
    }
}

// A camera that closes the stream mid-frame: the read fails at once instead of waiting out its budget
// for bytes that cannot come.
TEST(LiveViewClient, AClosedStreamFailsTheReadAtOnce) {
    emu::LiveViewConfig config = smallConfig();
    config.frameBytes = 50000;
    config.faults.closeAfterBytes = 75000;  // inside the second frame
    Bed bed(config);
    // The default budget of about 300 ms would end below the 500 ms limit even if the read waited
    // it out. Raising it to three seconds makes the two outcomes distinguishable.
    ts::LiveViewTiming timing;
    timing.readAttempts = 3000;  // three seconds of waiting for data
    ts::LiveViewClient client(timing);
    ASSERT_TRUE(bed.open(client));
    ASSERT_GT(client.readFrame(bed.buffer.data(), kCapacity), 0u);
    const auto t0 = Clock::now();
    EXPECT_EQ(client.readFrame(bed.buffer.data(), kCapacity), 0u);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
}

TEST(LiveViewClient, SlowDripStillGivesWholeFrames) {
    emu::LiveViewConfig config = smallConfig();
    // Each 700-byte piece comes after a pause of 2 ms, well inside the read's allowance for
    // waiting without data, so a frame in many pieces must not count as a stalled stream.
    config.faults.dripBytes = 700;
    config.faults.dripIntervalMs = 2;
    Bed bed(config);
    ts::LiveViewClient client;
    ASSERT_TRUE(bed.open(client));
    for (uint32_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> want = bed.server.frame(i);
        ASSERT_GT(client.readFrame(bed.buffer.data(), kCapacity), 0u) << i;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), bed.buffer.begin()));
    }
}

TEST(LiveViewClient, AStopFromAnotherThreadEndsABlockedReadWithin20ms) {
    emu::LiveViewConfig config = smallConfig();
    config.fps = 1;  // the second frame is a second away: the read waits for it
    Bed bed(config);
    ts::LiveViewTiming timing;
    timing.readAttempts = 100000;  // only the stop can end the wait
    ts::LiveViewClient client(timing);
    ASSERT_TRUE(bed.open(client));
    ASSERT_GT(client.readFrame(bed.buffer.data(), kCapacity), 0u);
    // Each is written by one thread. returnedAt is read only after the join, which is what makes
    // the plain variable usable across threads.
    Clock::time_point stoppedAt, returnedAt;
    std::thread reader([&] {
        EXPECT_EQ(client.readFrame(bed.buffer.data(), kCapacity), 0u);
        returnedAt = Clock::now();
    });
    // Gives the reader time to get into its wait. The next frame is still about 800 ms off, so it
    // cannot be what ends the read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stoppedAt = Clock::now();
    client.requestStop();
    client.closeStream();
    reader.join();
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(returnedAt - stoppedAt);
    EXPECT_LT(took.count(), 20000) << took.count() << " us";
    EXPECT_FALSE(client.socketOpen());
    // closeStream was called after requestStop and has not cleared the stop.
    EXPECT_TRUE(client.stopPending());
    // A stopped client stays stopped until it is opened again.
    EXPECT_EQ(client.readFrame(bed.buffer.data(), kCapacity), 0u);
}

TEST(LiveViewClient, AStopDuringTheOpenEndsItAndStaysPending) {
    Bed bed;
    emu::LiveViewFaults silent;
    silent.silent = true;
    bed.server.setFaults(silent);
    ts::LiveViewClient client;
    ASSERT_TRUE(client.setupStream(bed.server.url().c_str(), false, bed.server.port()));
    // Starts as true so that only a false returned by openStream can satisfy the check after the
    // join.
    bool opened = true;
    Clock::time_point returned;
    std::thread opener([&] {
        opened = client.openStream();
        returned = Clock::now();
    });
    ASSERT_TRUE(bed.server.waitForRequests(1, 2000));  // the open waits for the status line now
    const auto stopped = Clock::now();
    client.requestStop();
    client.closeStream();
    opener.join();
    EXPECT_FALSE(opened);
    EXPECT_LT(returned - stopped, std::chrono::milliseconds(20));
    EXPECT_TRUE(client.stopPending()) << "the open must not undo a stop that came while it ran";
    EXPECT_FALSE(client.socketOpen());
}

TEST(LiveViewClient, ANoDataWaitEndsAfterItsAttempts) {
    emu::LiveViewConfig config = smallConfig();
    config.fps = 1;
    Bed bed(config);
    ts::LiveViewClient client;  // real bounds: 300 waits of 1 ms
    ASSERT_TRUE(bed.open(client));
    ASSERT_GT(client.readFrame(bed.buffer.data(), kCapacity), 0u);
    const auto t0 = Clock::now();
    EXPECT_EQ(client.readFrame(bed.buffer.data(), kCapacity), 0u);
    const auto took = Clock::now() - t0;
    // The lower bound is the full 300 waits of 1 ms. The upper one stays under the second at which
    // the next frame is due, so the wait ended by its count and not through data.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::milliseconds(900));
}

}  // namespace
