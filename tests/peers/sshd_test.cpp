// The adaptor against OpenSSH's sshd: GetFingerprint equals what ssh-keygen reads from the host key, and
// Connect over SSH reaches an emulated camera through sshd's own forwarding.
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "common/process_counts.h"
#include "emulator/camera.h"
#include "integration/connect_fixture.h"
#include "emulator/framing.h"
#include "emulator/storage.h"
#include "host/adaptor_loader.h"
#include "host/event_recorder.h"
#include "host/host_device_impl.h"
#include "peers/sshd_bed.h"
#include "src/discovery/description.h"
#include "ts_ptp_ip/result_codes.h"

using namespace vantor_kestrel;
using testutil::countDir;
using testutil::eventually;

namespace {

class Sshd : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = bed.start();
        if (!why.empty()) GTEST_SKIP() << "sshd peer test skipped: " << why;
        ASSERT_TRUE(adaptor.load(TS_ADAPTOR_PATH)) << adaptor.error();
        ASSERT_TRUE(adaptor.Init());
    }
    void TearDown() override {
        if (adaptor.Release) adaptor.Release();
        bed.stop();
    }
    // A record for this camera through sshd (no location: no identity check, the record names loopback).
    void recordFor(const emu::Camera& cam) {
        blob = conntest::makeBlob("");
        record = CameraObjectInfo{};
        record.blob = blob.data();
        record.blobSize = static_cast<uint32_t>(blob.size());
        record.blobKind = kBlobKindDescription;
        record.ptpipPort = cam.ptpipPort();
        record.sshSupport = 1;
        record.sshPort = bed.port;
    }
    IDeviceConnection* connect(const char* password, uint16_t base) {
        settings = {};
        ConnectionSettings* s = &settings;
        const std::string fp = bed.keygenFingerprint() + "=";
        return adaptor.Connect(&record, &context, &s, ConnectModeRemote, bed.user.c_str(), password,
                               fp.c_str(), static_cast<uint32_t>(fp.size()), base);
    }
    peers::SshdBed bed;
    host::AdaptorLoader adaptor;
    std::vector<uint8_t> blob;
    CameraObjectInfo record{};
    host::HostDeviceImpl device;
    ConnectContext context{&device, 0, 0, nullptr};
    ConnectionSettings settings{};
};

}  // namespace

TEST_F(Sshd, FingerprintEqualsSshKeygen) {
    uint8_t buf[64];
    // The filler shows where writing stopped: buf[44] must still hold 0xEE, so nothing, not even a
    // terminating zero, follows the reported length.
    std::memset(buf, 0xEE, sizeof buf);
    uint32_t len = 0;
    ASSERT_EQ(adaptor.GetFingerprint(0x0100007F, bed.port, buf, sizeof buf, &len), ErrNone);
    ASSERT_EQ(len, 44u);
    EXPECT_EQ(buf[44], 0xEE);
    std::string ours(reinterpret_cast<char*>(buf), len);
    std::string keygen = bed.keygenFingerprint();
    ASSERT_EQ(keygen.size(), 43u);
    // A SHA-256 digest has 32 bytes, which is 44 base64 characters including one "=" of padding.
    // ssh-keygen leaves the padding out and prints 43, so it is added back here.
    EXPECT_EQ(ours, keygen + "=");
}

TEST_F(Sshd, ConnectThroughSshdForwarding) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    const uint32_t size = 64u << 20;
    emu::ObjectEntry image;
    image.content = emu::DataSource::pattern(size, 3);
    cam.setObject(emu::kHandleCapturedImage, image);

    recordFor(cam);
    const int fdsBefore = countDir("/proc/self/fd");
    const int threadsBefore = countDir("/proc/self/task");

    // A wrong password first: sshd's PAM refuses it.
    EXPECT_EQ(connect("not-it", 400), nullptr);
    EXPECT_EQ(settings.errorCode, ErrSshAuth);

    IDeviceConnection* conn = connect(bed.password.c_str(), 400);
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    host::EventRecorder events;
    conn->SetEventCallback(events.context(), host::EventRecorder::function());
    ASSERT_TRUE(cam.sendEvent(0xC201, {7}));
    EXPECT_TRUE(events.waitForCode(0xC201, 1, 5000));

    std::vector<uint8_t> buf(size);
    DataRecord rec{0, size, buf.data()};
    ASSERT_EQ(conn->GetImage(&rec), ErrNone);
    size_t bad = 0;
    for (uint32_t i = 0; i < size; ++i) bad += buf[i] != emu::patternByte(3, i);
    EXPECT_EQ(bad, 0u);
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
    EXPECT_TRUE(eventually([&] {
        return countDir("/proc/self/fd") == fdsBefore && countDir("/proc/self/task") == threadsBefore;
    })) << countDir("/proc/self/fd")
        << " fds vs " << fdsBefore << ", " << countDir("/proc/self/task") << " threads vs " << threadsBefore;
}

// sshd stops during the handshake: the daemon is halted with the connection in its queue, then killed.
// Connect fails with ErrSshStart at once instead of waiting out its 20 s, leaves nothing behind, and
// connects once sshd runs again.
TEST_F(Sshd, StoppedDuringTheHandshakeFailsTheStartAndTheNextConnectWorks) {
    emu::Camera cam;
    ASSERT_TRUE(cam.start());
    recordFor(cam);
    const testutil::ProcessCounts before = testutil::ProcessCounts::now();

    bed.pauseDaemon();
    IDeviceConnection* conn = nullptr;
    std::chrono::steady_clock::time_point returned;
    std::thread connecting([&] {
        conn = connect(bed.password.c_str(), 500);
        returned = std::chrono::steady_clock::now();
    });
    plat::sleepMs(500);  // the TCP connect is done, the client waits for the server's banner
    const auto killed = std::chrono::steady_clock::now();
    bed.killDaemon();
    connecting.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(returned - killed).count();
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(settings.errorCode, ErrSshStart);
    EXPECT_LT(took, 2000);
    EXPECT_TRUE(eventually([&] { return testutil::ProcessCounts::now() == before; }));
    const testutil::ProcessCounts after = testutil::ProcessCounts::now();
    std::printf(
        "matrix | ssh | sshd stopped during the handshake | 0x%04X | %lld ms after the kill | fds %+d "
        "threads %+d listeners %+d\n",
        settings.errorCode, static_cast<long long>(took), after.fds - before.fds,
        after.threads - before.threads, after.listeners - before.listeners);

    ASSERT_EQ(bed.startDaemon(), "");
    conn = connect(bed.password.c_str(), 500);
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
    EXPECT_TRUE(eventually([&] { return testutil::ProcessCounts::now() == before; }));
}

// Through sshd to a camera that stops reading in the middle of an upload: the channel's window closes
// and never opens again. The upload fails within its send bound, the release stops the tunnel thread
// (none is left behind, spinning), and the next Connect works once the camera reads again.
TEST_F(Sshd, WindowThatNeverReopensDuringAnUpload) {
    emu::CameraConfig cc;
    cc.receiveBufferBytes = 64 * 1024;
    cc.maxRecordedRaw = 64;
    emu::Camera cam(cc);
    ASSERT_TRUE(cam.start());
    recordFor(cam);
    const testutil::ProcessCounts before = testutil::ProcessCounts::now();
    IDeviceConnection* conn = connect(bed.password.c_str(), 600);
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    emu::Faults f;
    f.stopReadingAfterBytes = cam.commandBytesRead() + (4u << 20);  // inside the Data packet
    cam.setFaults(f);

    std::vector<uint8_t> payload(64u << 20, 0x6B);
    uint32_t params[1] = {0x5001};
    std::promise<uint32_t> done;
    std::future<uint32_t> result = done.get_future();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread host([&] {
        done.set_value(
            conn->SetPropertyData(params, 1, static_cast<uint32_t>(payload.size()), payload.data()));
    });
    const bool returned = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!returned) cam.stop();  // a hang shows as a failed test, not a stuck run
    host.join();
    const uint32_t code = result.get();
    ASSERT_TRUE(returned) << "the upload never came back";
    EXPECT_EQ(code, ErrCommandFailed);
    EXPECT_LT(took, 20000);  // the send bound: one cut-short send, then five empty ones of 2 s

    const auto r0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
    const auto released =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - r0).count();
    EXPECT_LT(released, 5000) << "the tunnel thread did not stop when asked";
    cam.setFaults({});  // the camera's own reader (in this process) takes the rest and sees the end
    EXPECT_TRUE(eventually([&] { return testutil::ProcessCounts::now() == before; }));
    const testutil::ProcessCounts after = testutil::ProcessCounts::now();
    std::printf(
        "matrix | ssh | channel window never reopens during an upload | 0x%04X | %lld ms, release %lld ms | "
        "fds %+d threads %+d listeners %+d\n",
        code, static_cast<long long>(took), static_cast<long long>(released), after.fds - before.fds,
        after.threads - before.threads, after.listeners - before.listeners);

    conn = connect(bed.password.c_str(), 600);
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    EXPECT_EQ(conn->SetPropertyData(params, 1, 1024, payload.data()), ErrNone);
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
    EXPECT_TRUE(eventually([&] { return testutil::ProcessCounts::now() == before; }));
}
