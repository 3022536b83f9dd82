// Running out of memory on the host's thread, at every allocation point in turn: discovery's detector
// export, Connect, and the slots that allocate, against the emulated camera. Each run fails with a code
// (or null) or gives the right result, never throws into the host or crashes; the ASan stage's leak
// check covers what a failed run leaves behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "failalloc/fail_alloc.h"
#include "integration/connect_fixture.h"

using namespace conntest;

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

}  // namespace
