// A rig of cameras on one bridge, each a tscam in a namespace of its own with the default ports, and the
// adaptor loaded in the adaptor side's namespace: discovery finds every camera once with its own
// identity, and connections to all of them open at once from host threads and close again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process_counts.h"
#include "host/adaptor_loader.h"
#include "host/host_device_impl.h"
#include "netns/rig_bed.h"
#include "src/discovery/description.h"

namespace {

using namespace vantor_kestrel;

constexpr int kCameras = 24;

std::uint32_t ipOf(const std::string& dotted) {
    unsigned a, b, c, d;
    std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    return a | b << 8 | c << 16 | d << 24;
}

std::string narrow(const char16_t* s) {
    std::string out;
    for (; *s; ++s) out.push_back(static_cast<char>(*s));
    return out;
}

ts::DescriptionBlob blobOf(const CameraObjectInfo& r) {
    ts::DescriptionBlob b{};
    if (r.blob && r.blobSize >= sizeof b) std::memcpy(&b, r.blob, sizeof b);
    return b;
}

// The nice value of every thread of the process in a pid file.
std::vector<int> niceValues(const std::string& pidFile) {
    std::vector<int> out;
    std::string pid;
    std::ifstream(pidFile) >> pid;
    if (pid.empty()) return out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task")) {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(task.path().filename())));
        if (errno == 0) out.push_back(nice);
    }
    return out;
}

// The time slice of the process in a pid file, or -1 where the kernel shows none.
long long sliceOf(const std::string& pidFile) {
    std::string pid;
    std::ifstream(pidFile) >> pid;
    return testutil::schedSlice("/proc/" + pid + "/sched");
}

int threadCount() {
    return testutil::countDir("/proc/self/task");
}

class Rig : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const std::string why = netns::RigBed::unavailableReason();
        if (!why.empty()) {
            skip_ = why;
            return;
        }
        bed_ = new netns::RigBed("tsrigsuite");
        if (!bed_->up(kCameras)) skip_ = "the rig bed could not be built: " + bed_->error();
    }
    static void TearDownTestSuite() {
        delete bed_;
        bed_ = nullptr;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_TRUE(adaptor.load(TS_ADAPTOR_PATH)) << adaptor.error();
        ASSERT_TRUE(adaptor.Init());
    }
    void TearDown() override {
        if (adaptor.loaded()) adaptor.Release();
    }

    // EnumCameraObjects inside the adaptor side's namespace.
    int32_t enumerate(CameraObjectInfo** out, uint8_t mx) {
        int32_t n = -2;
        EXPECT_TRUE(
            netns::runIn(bed_->hostNamespace(), [&] { n = adaptor.EnumCameraObjects(out, mx, 1, 0); }));
        return n;
    }

    static inline netns::RigBed* bed_ = nullptr;
    static inline std::string skip_;
    host::AdaptorLoader adaptor;
};

TEST_F(Rig, DiscoveryFindsEveryCameraOnceWithItsOwnIdentity) {
    CameraObjectInfo* recs = nullptr;
    const int32_t n = enumerate(&recs, 1);
    ASSERT_EQ(n, kCameras);
    std::map<std::uint32_t, int> cameraAt;
    for (int k = 1; k <= kCameras; ++k) cameraAt[ipOf(bed_->addresses()[k - 1])] = k;
    std::set<std::string> udns, macs;
    std::set<int> seen;
    for (int i = 0; i < n; ++i) {
        const ts::DescriptionBlob b = blobOf(recs[i]);
        ASSERT_EQ(cameraAt.count(b.ipAddress), 1u) << i;
        const int k = cameraAt[b.ipAddress];
        seen.insert(k);
        EXPECT_EQ(narrow(recs[i].friendlyName), "TS Camera " + std::to_string(k));
        udns.insert(narrow(recs[i].udn));
        macs.insert(std::string(reinterpret_cast<const char*>(b.macAddress), 6));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kCameras));
    EXPECT_EQ(udns.size(), static_cast<size_t>(kCameras));
    EXPECT_EQ(macs.size(), static_cast<size_t>(kCameras));
    adaptor.ReleaseEnum(recs, static_cast<uint32_t>(n));
}

// At 1 % loss each way the repeated search and TCP's own retries still find every camera.
TEST_F(Rig, DiscoveryAtOnePercentLossFindsEveryCamera) {
    ASSERT_TRUE(bed_->setLoss(1));
    CameraObjectInfo* recs = nullptr;
    const int32_t n = enumerate(&recs, 1);
    EXPECT_TRUE(bed_->setLoss(0));
    EXPECT_EQ(n, kCameras);
    if (n > 0) adaptor.ReleaseEnum(recs, static_cast<uint32_t>(n));
}

// The benchmarks put the cameras behind the host, as cameras with processors of their own: every thread
// of every camera takes the value (those it starts later inherit it), and 0 again afterwards.
TEST_F(Rig, CamerasGoBehindTheHostAndBack) {
    for (int value : {19, 0}) {
        ASSERT_TRUE(bed_->setCameraNice(value));
        for (int k = 1; k <= kCameras; ++k) {
            const std::vector<int> nice = niceValues(bed_->state() + "/c" + std::to_string(k) + ".pid");
            ASSERT_FALSE(nice.empty()) << "camera " << k;
            for (int v : nice) EXPECT_EQ(v, value) << "camera " << k;
        }
    }
}

// Every camera connected from a host thread of its own, all released at once; then no thread of the
// adaptor is left. The connections' descriptors all lie above select()'s FD_SETSIZE, as in a host
// with many cameras and files open.
TEST_F(Rig, ConnectsFromThreadsAtOnceAndReleasesAll) {
    rlimit fds{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fds), 0);
    const rlimit saved = fds;
    if (fds.rlim_cur < 2048 && fds.rlim_max >= 2048) fds.rlim_cur = 2048;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fds), 0);
    if (fds.rlim_cur < 2048) GTEST_SKIP() << "this process may not open 2048 descriptors";
    std::vector<int> filler;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < FD_SETSIZE + 16;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        filler.push_back(fd);
    ASSERT_GE(filler.size(), static_cast<size_t>(FD_SETSIZE - 64));
    CameraObjectInfo* recs = nullptr;
    const int32_t n = enumerate(&recs, 1);
    ASSERT_EQ(n, kCameras);
    const int threadsBefore = threadCount();
    struct Link {
        host::HostDeviceImpl device;
        ConnectContext context{};
        ConnectionSettings settings{};
        IDeviceConnection* conn = nullptr;
    };
    std::vector<std::unique_ptr<Link>> links;
    for (int i = 0; i < n; ++i) links.push_back(std::make_unique<Link>());
    std::mutex m;
    std::condition_variable go;
    int waiting = 0;
    ASSERT_TRUE(netns::runIn(bed_->hostNamespace(), [&] {
        // Threads started here live in the adaptor side's namespace too.
        std::vector<std::thread> hosts;
        for (int i = 0; i < n; ++i) {
            hosts.emplace_back([&, i] {
                {
                    std::unique_lock<std::mutex> lock(m);
                    ++waiting;
                    go.notify_all();
                    go.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
                }
                Link& l = *links[i];
                l.context = ConnectContext{&l.device, 0, 0, nullptr};
                ConnectionSettings* s = &l.settings;
                l.conn = adaptor.Connect(&recs[i], &l.context, &s, ConnectModeRemote, nullptr, nullptr,
                                         nullptr, 0, 0);
            });
        }
        for (auto& t : hosts) t.join();
    }));
    int connected = 0;
    for (auto& l : links) connected += l->conn != nullptr;
    EXPECT_EQ(connected, n);
    // One event thread per connection, nothing more that stays.
    EXPECT_EQ(threadCount() - threadsBefore, connected);
    std::vector<std::thread> releases;
    for (auto& l : links)
        if (l->conn) releases.emplace_back([&, p = l.get()] { adaptor.ReleaseConnection(&p->conn); });
    for (auto& t : releases) t.join();
    for (auto& l : links) EXPECT_EQ(l->conn, nullptr);
    EXPECT_EQ(threadCount(), threadsBefore);
    adaptor.ReleaseEnum(recs, static_cast<uint32_t>(n));
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace

namespace {

// Links like Wi-Fi: discovery finds every camera behind its delayed link, and the farthest camera's
// round trip holds its two one-way delays of about 10 ms each (load only adds to it; the filter's timer is
// coarse, so the bound leaves it a few milliseconds), where an undelayed link answers within one.
TEST(RigDelay, DelayedLinksFindEveryCameraAndHoldTheirDelay) {
    const std::string why = netns::RigBed::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << why;
    if (!netns::sh("command -v vde_switch && command -v wirefilter"))
        GTEST_SKIP() << "needs vde_switch and wirefilter (Debian's vde-switch, vde-wirefilter)";
    netns::RigBed bed("tsrigdelay");
    netns::RigOptions o;
    o.delay = true;
    ASSERT_TRUE(bed.up(3, o)) << bed.error();
    host::AdaptorLoader adaptor;
    ASSERT_TRUE(adaptor.load(TS_ADAPTOR_PATH)) << adaptor.error();
    ASSERT_TRUE(adaptor.Init());
    int32_t n = -2;
    CameraObjectInfo* recs = nullptr;
    double nearest = 1e9, farthest = 1e9;
    ASSERT_TRUE(netns::runIn(bed.hostNamespace(), [&] {
        n = adaptor.EnumCameraObjects(&recs, 1, 1, 0);
        // The shortest of a few TCP handshakes to each end of the rig.
        for (int i = 0; i < 5; ++i) {
            for (int k : {1, 3}) {
                std::uint32_t addr = 0;
                plat::parseIPv4(bed.addresses()[k - 1].c_str(), &addr);
                plat::SocketHandle s(plat::tcpSocket());
                const auto t0 = std::chrono::steady_clock::now();
                if (plat::connectBounded(s.get(), addr, 15740, 3000, 0, nullptr) != plat::NetError::None)
                    continue;
                const double ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                double& best = k == 1 ? nearest : farthest;
                best = std::min(best, ms);
            }
        }
    }));
    EXPECT_EQ(n, 3);
    if (n > 0) adaptor.ReleaseEnum(recs, static_cast<uint32_t>(n));
    adaptor.Release();
    EXPECT_LT(nearest, 1e9);  // reached at all
    EXPECT_GE(farthest, 16.0);
    // The links' forwarders wake at once, as hardware would, where the kernel shows a slice at all.
    for (const char* f : {"/b1-sw.pid", "/c1-wf.pid", "/c3-sw.pid"}) {
        const long long slice = sliceOf(bed.state() + f);
        if (slice >= 0) {
            EXPECT_EQ(slice, 100000) << f;
        }
    }
}

}  // namespace
