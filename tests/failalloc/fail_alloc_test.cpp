// Running out of memory on the host's thread, at every allocation point in turn: discovery's detector
// export, Connect, and the slots that allocate, against the emulated camera. Each run fails with a code
// (or null) or gives the right result, never throws into the host or crashes; the ASan stage's leak
// check covers what a failed run leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <vector>

#include "common/process_counts.h"
#include "failalloc/fail_alloc.h"
#include "emulator/liveview_server.h"
#include "emulator/ssh_server.h"
#include "integration/connect_fixture.h"

using namespace conntest;
using testutil::eventually;

namespace {

class FailAlloc : public HostSide {
  protected:
    void SetUp() override {
        HostSide::SetUp();
        cfg.operations = operationsWithout({0x9216});
        cam = std::make_unique<emu::Camera>(cfg);
        ASSERT_TRUE(cam->start());
        http.setDescription(emu::DescriptionDocs{});
        ASSERT_TRUE(http.start());
    }

    CameraObjectInfo* detect() {
        uint8_t address[6] = {127, 0, 0, 1, 0, 0};
        const uint16_t port = http.port();
        std::memcpy(address + 4, &port, 2);
        return adaptor.GetCameraObjectInfofromDetector(address, kConnectionTypeIp);
    }

    emu::CameraConfig cfg;
    std::unique_ptr<emu::Camera> cam;
    emu::HttpServer http;
};

void report(const char* what, uint64_t points, uint64_t failed) {
    std::printf("%s: %llu allocation points, %llu runs failed cleanly, the others gave the right result\n",
                what, static_cast<unsigned long long>(points), static_cast<unsigned long long>(failed));
}

TEST_F(FailAlloc, DetectorExportFailsOrDescribes) {
    CameraObjectInfo* right = detect();
    ASSERT_NE(right, nullptr);
    const std::vector<uint8_t> rightBlob(right->blob, right->blob + right->blobSize);
    const std::u16string rightUdn(right->udn);
    adaptor.ReleaseEnum(right, 1);
    uint64_t failed = 0;
    const uint64_t points = failalloc::eachAllocation(
        [&] { return detect(); },
        [&](uint64_t n, bool, CameraObjectInfo* rec) {
            if (!rec) {
                ++failed;
                return;
            }
            ASSERT_NE(rec->blob, nullptr) << "run " << n;
            EXPECT_EQ(std::vector<uint8_t>(rec->blob, rec->blob + rec->blobSize), rightBlob) << "run " << n;
            EXPECT_EQ(std::u16string(rec->udn), rightUdn) << "run " << n;
            adaptor.ReleaseEnum(rec, 1);
        });
    report("GetCameraObjectInfofromDetector", points, failed);
    EXPECT_GT(points, 0u);
    EXPECT_GT(failed, 0u);
}

TEST_F(FailAlloc, ConnectFailsOrGivesAWorkingConnection) {
    CameraObjectInfo* rec = describe(http, cam->ptpipPort());
    ASSERT_NE(rec, nullptr);
    std::vector<uint8_t> info;
    {
        IDeviceConnection* conn = connect(rec);
        ASSERT_NE(conn, nullptr);
        uint8_t* data = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(conn->GetDeviceInfoData(&data, &size), ErrNone);
        info.assign(data, data + size);
        adaptor.ReleaseConnection(&conn);
    }
    uint64_t failed = 0;
    const uint64_t points = failalloc::eachAllocation(
        [&] { return connect(rec); },
        [&](uint64_t n, bool, IDeviceConnection* conn) {
            if (!conn) {
                ++failed;
                return;
            }
            uint8_t* data = nullptr;
            uint32_t size = 0;
            EXPECT_EQ(conn->GetDeviceInfoData(&data, &size), ErrNone) << "run " << n;
            if (data) {
                EXPECT_EQ(std::vector<uint8_t>(data, data + size), info) << "run " << n;
            }
            EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
        });
    report("Connect", points, failed);
    EXPECT_GT(points, 0u);
    EXPECT_GT(failed, 0u);
    IDeviceConnection* again = connect(rec);  // and the next Connect works
    EXPECT_NE(again, nullptr);
    if (again) adaptor.ReleaseConnection(&again);
}

// Slots whose bodies allocate: each armed run returns the unarmed result or a failure code.
TEST_F(FailAlloc, SlotsFailWithACodeOrGiveTheRightResult) {
    std::vector<uint8_t> frame(3000);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 13);
    cam->setAnswer(0x1009, emu::Answer::withData(frame));
    CameraObjectInfo* rec = describe(http, cam->ptpipPort());
    ASSERT_NE(rec, nullptr);
    IDeviceConnection* conn = connect(rec);
    ASSERT_NE(conn, nullptr);

    // Each slot's call, and the bytes it hands back (compared with those of the run without a failure).
    std::vector<uint8_t> buf(6000);
    std::vector<uint8_t> out;
    out.reserve(65536);  // the test's own copies allocate nothing while a failure is armed
    struct Slot {
        const char* name;
        std::function<uint32_t()> call;
    };
    const std::vector<uint8_t> upload(500, 0x5A);
    const std::vector<Slot> slots = {
        {"GetLiveView",
         [&] {
             std::fill(buf.begin(), buf.end(), 0);
             SizedDataRecord r{0, 6000, buf.data(), 0, 0};
             const uint32_t result = conn->GetLiveView(&r);
             out.assign(buf.begin(), buf.begin() + r.receivedSize);
             return result;
         }},
        {"SetUploadData",
         [&] {
             out.clear();
             return conn->SetUploadData(0x9212, const_cast<uint8_t*>(upload.data()), 500);
         }},
        {"GetImage",
         [&] {
             std::fill(buf.begin(), buf.end(), 0);
             DataRecord r{0, 3000, buf.data()};
             const uint32_t result = conn->GetImage(&r);
             out.assign(buf.begin(), buf.begin() + 3000);
             return result;
         }},
        {"SetPropertyData",
         [&] {
             out.clear();
             uint32_t params[2] = {0x5007, 2};
             return conn->SetPropertyData(params, 2, 500, const_cast<uint8_t*>(upload.data()));
         }},
        {"GetDeviceInfoData",
         [&] {
             uint8_t* data = nullptr;
             uint32_t size = 0;
             const uint32_t result = conn->GetDeviceInfoData(&data, &size);
             out.assign(data, data + (data ? size : 0));
             return result;
         }},
    };
    for (const Slot& s : slots) {
        s.call();  // the first live-view frame only sets the size the next ones are checked against
        const uint32_t right = s.call();
        const std::vector<uint8_t> rightBytes = out;
        uint64_t failed = 0;
        const uint64_t points = failalloc::eachAllocation(
            [&] { return s.call(); },
            [&](uint64_t n, bool, uint32_t r) {
                if (r == right && out == rightBytes) return;
                ++failed;
                EXPECT_NE(r, ErrNone) << s.name << " run " << n << ": wrong bytes reported as done";
            });
        report(s.name, points, failed);
    }
    adaptor.ReleaseConnection(&conn);
}

// The camera's live-view stream and its SSH server; the SSH path is Connect through the tunnel.
class FailAllocStream : public HostSide {
  protected:
    void SetUp() override {
        HostSide::SetUp();
        emu::LiveViewConfig lv;
        lv.fps = 100;
        lv.width = 160;
        lv.height = 120;
        lv.distinctFrames = 2;
        lv.frameBytes = 5000;
        cam = std::make_unique<emu::Camera>();
        auto server = std::make_unique<emu::LiveViewServer>(lv);
        live = server.get();
        cam->addServer(std::move(server));
        cam->addServer(emu::makeSshSideServer(emu::SshServerConfig{}));
        ASSERT_TRUE(cam->start());
        ssh = emu::sshServerOf(*cam);
        handMade(cam->ptpipPort());
        record.liveViewPort = live->port();
        url = "http://127.0.0.1:" + std::to_string(live->port()) + "/liveview";
    }
    IDeviceConnection* overSsh() {
        record.sshSupport = 1;
        record.sshPort = ssh->port();
        settings.errorCode = 0;  // as a host clears it before each Connect
        ConnectionSettings* s = &settings;
        return adaptor.Connect(&record, &context, &s, ConnectModeRemote, "admin", "camera-pass", fp.c_str(),
                               static_cast<uint32_t>(fp.size()), 0);
    }
    // A Connect outside the armed runs. Every base of the tunnel's local ports may be taken for a
    // moment by another program on the machine (another suite's every-base test): that is no failure
    // of the adaptor's, so such a Connect goes again, a bounded number of times.
    IDeviceConnection* overSshUnarmed() {
        IDeviceConnection* conn = overSsh();
        for (int i = 0; i < 10 && !conn && settings.errorCode == ErrSshForward; ++i) {
            plat::sleepMs(500);
            conn = overSsh();
        }
        return conn;
    }

    void sshRuns(failalloc::Scope scope, const char* what, bool libraryBlamesLogIn = false);

    std::unique_ptr<emu::Camera> cam;
    emu::LiveViewServer* live = nullptr;
    emu::SshServer* ssh = nullptr;
    std::string url;
    std::string fp;
    std::vector<uint8_t> frame = std::vector<uint8_t>(kHttpLiveViewBufferSize + 16, 0);
};

// Starting the stream, reading a frame and stopping: each fails with a code or works; after a failed
// start the next start works.
TEST_F(FailAllocStream, LiveViewFailsWithACodeOrStreams) {
    IDeviceConnection* conn = connect(&record);
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    const std::string u = url;
    uint64_t failed = 0;
    const uint64_t points = failalloc::eachAllocation(
        [&] {
            uint32_t r = conn->StartHttpLiveView(u.c_str(), &record);
            if (r == ErrNone) r = conn->WaitHttpLiveViewReady();
            if (r == ErrNone) r = conn->GetHttpLiveViewFrame(frame.data(), kHttpLiveViewBufferSize);
            const uint32_t stop = conn->StopHttpLiveView();
            return r == ErrNone ? stop : r;
        },
        [&](uint64_t n, bool, uint32_t r) {
            if (r == ErrNone) {
                const auto want = live->frame(0);
                const auto other = live->frame(1);
                EXPECT_TRUE(std::equal(want.begin(), want.end(), frame.begin()) ||
                            std::equal(other.begin(), other.end(), frame.begin()))
                    << "run " << n;
                return;
            }
            ++failed;
        });
    report("live view (start, frame, stop)", points, failed);
    EXPECT_GT(points, 0u);
    ASSERT_EQ(conn->StartHttpLiveView(u.c_str(), &record), ErrNone);
    EXPECT_EQ(conn->WaitHttpLiveViewReady(), ErrNone);
    EXPECT_EQ(conn->GetHttpLiveViewFrame(frame.data(), kHttpLiveViewBufferSize), ErrNone);
    EXPECT_EQ(conn->StopHttpLiveView(), ErrNone);
    adaptor.ReleaseConnection(&conn);
}

// Connect through the tunnel with every STRIDE-th allocation of the scope failing
// (TS_FAILALLOC_SSH_STRIDE, default 1: every one; TS_FAILALLOC_SSH_TABLE=1 prints each run, as
// tests/failalloc/ssh_all.sh does).
void FailAllocStream::sshRuns(failalloc::Scope scope, const char* what, bool libraryBlamesLogIn) {
    fp = ssh->fingerprint();
    const char* env = std::getenv("TS_FAILALLOC_SSH_STRIDE");
    const uint64_t stride = env && std::atoi(env) > 0 ? static_cast<uint64_t>(std::atoi(env)) : 1;
    const bool table = std::getenv("TS_FAILALLOC_SSH_TABLE") != nullptr;
    // Descriptors and threads with the camera idle and no connection yet (a listener left open is a
    // descriptor too).
    const int fdsBefore = testutil::countDir("/proc/self/fd");
    const int threadsBefore = testutil::countDir("/proc/self/task");
    const auto settled = [&] {
        return testutil::countDir("/proc/self/fd") == fdsBefore &&
               testutil::countDir("/proc/self/task") == threadsBefore;
    };
    std::vector<uint8_t> info;
    {
        IDeviceConnection* conn = overSshUnarmed();
        ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
        uint8_t* data = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(conn->GetDeviceInfoData(&data, &size), ErrNone);
        info.assign(data, data + size);
        adaptor.ReleaseConnection(&conn);
    }
    uint64_t failed = 0, right = 0, runs = 0, points = 0, blamedLogIn = 0;
    for (uint64_t n = 1;; n += stride) {
        failalloc::arm(n, scope);
        IDeviceConnection* conn = overSsh();
        points = failalloc::disarm();
        const bool hit = failalloc::hit();
        ++runs;
        if (conn) {
            uint8_t* data = nullptr;
            uint32_t size = 0;
            EXPECT_EQ(conn->GetDeviceInfoData(&data, &size), ErrNone) << "run " << n;
            const bool same = data && std::vector<uint8_t>(data, data + size) == info;
            EXPECT_TRUE(same) << "run " << n;
            right += same;
            adaptor.ReleaseConnection(&conn);
            const bool clean = eventually(settled, 10000);
            EXPECT_TRUE(clean) << "run " << n;
            if (table)
                std::printf("run %llu: connected, %s, %s after release\n", static_cast<unsigned long long>(n),
                            same ? "right device info" : "WRONG device info",
                            clean ? "nothing left" : "LEFT BEHIND");
        } else {
            ++failed;
            const uint32_t code = settings.errorCode;
            // Out of memory is no camera's verdict: never a host key, log-in or forwarding failure
            // that would send the user to the camera's settings.
            const bool blamed = libraryBlamesLogIn && code == ErrSshAuth;
            blamedLogIn += blamed;
            EXPECT_TRUE(code == 0 || code == ErrSshStart || blamed)
                << "run " << n << ": " << std::hex << code;
            // Nothing left behind, and nothing in the way of the next Connect.
            const bool clean = eventually(settled, 10000);
            EXPECT_TRUE(clean) << "run " << n;
            IDeviceConnection* next = overSshUnarmed();
            EXPECT_NE(next, nullptr) << "after run " << n << ": " << std::hex << settings.errorCode;
            if (table)
                std::printf("run %llu: null, error code 0x%x, %s, next Connect %s\n",
                            static_cast<unsigned long long>(n), code, clean ? "nothing left" : "LEFT BEHIND",
                            next ? "works" : "FAILS");
            if (!next) break;
            adaptor.ReleaseConnection(&next);
        }
        if (!hit) break;
    }
    std::printf(
        "Connect over SSH, %s: %llu allocation points, %llu runs (every %llu.), %llu failed cleanly, "
        "%llu gave the right device info; %llu failed as a log-in refused\n",
        what, static_cast<unsigned long long>(points), static_cast<unsigned long long>(runs),
        static_cast<unsigned long long>(stride), static_cast<unsigned long long>(failed),
        static_cast<unsigned long long>(right), static_cast<unsigned long long>(blamedLogIn));
    EXPECT_GT(failed, 0u);
    EXPECT_GT(right, 0u);  // the last run, past every point, connects
    IDeviceConnection* again = overSshUnarmed();
    EXPECT_NE(again, nullptr) << std::hex << settings.errorCode;
    if (again) adaptor.ReleaseConnection(&again);
}

// The adaptor's own C++ allocations.
TEST_F(FailAllocStream, SshConnectFailsOrGivesAWorkingConnection) {
    sshRuns(failalloc::Scope::newOnly, "C++ allocations");
}

// The SSH library's session blocks, which it takes through the adaptor's allocation functions: a
// key exchange cut short, a log-in without memory for its request or for the answer. libssh2 1.10
// reports a packet it could not allocate while it waits for the log-in's answer as the server's
// refusal, its own error lost: those runs alone may end as a refused log-in.
TEST_F(FailAllocStream, SshLibraryBlocksFailOrGiveAWorkingConnection) {
    sshRuns(failalloc::Scope::sshSession, "the SSH library's session blocks", true);
}

}  // namespace
