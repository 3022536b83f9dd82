// Connect over SSH and GetFingerprint, through the loaded adaptor, against the emulated camera's SSH
// server: the PTP/IP session runs through the forwarded ports, and release leaves nothing behind.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "common/process_counts.h"
#include "connect_fixture.h"
#include "emulator/framing.h"
#include "emulator/ssh_server.h"
#include "emulator/storage.h"
#include "platform/platform.h"

using namespace conntest;
using testutil::countDir;
using testutil::eventually;
using testutil::listenersOfThisProcess;

namespace {

class SshConnect : public HostSide {
  protected:
    // A camera with its SSH server, and a record that asks for SSH to it.
    void startCamera(emu::SshServerConfig cfg = {}) {
        cam = std::make_unique<emu::Camera>();
        cam->addServer(emu::makeSshSideServer(cfg));
        ASSERT_TRUE(cam->start());
        ssh = emu::sshServerOf(*cam);
        ASSERT_NE(ssh, nullptr);
        handMade(cam->ptpipPort());
        record.sshSupport = 1;
        record.sshPort = ssh->port();
    }
    IDeviceConnection* connectSsh(const std::string& password, const std::string& fingerprint,
                                  uint16_t base) {
        ConnectionSettings* s = &settings;
        return adaptor.Connect(&record, &context, &s, ConnectModeRemote, "admin", password.c_str(),
                               fingerprint.c_str(), static_cast<uint32_t>(fingerprint.size()), base);
    }
    std::unique_ptr<emu::Camera> cam;
    emu::SshServer* ssh = nullptr;
};

}  // namespace

TEST_F(SshConnect, SessionEventsAndA64MiBDownloadThroughTheTunnel) {
    startCamera();
    const uint32_t size = 64u << 20;
    emu::ObjectEntry image;
    image.content = emu::DataSource::pattern(size, 9);
    cam->setObject(emu::kHandleCapturedImage, image);
    const int fdsBefore = countDir("/proc/self/fd");
    const int threadsBefore = countDir("/proc/self/task");
    const int listenersBefore = listenersOfThisProcess();

    IDeviceConnection* conn = connectSsh("camera-pass", ssh->fingerprint(), 11);
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    EXPECT_EQ(ssh->logins(), 1u);
    EXPECT_EQ(listenersOfThisProcess(), listenersBefore + 3);
    uint16_t ports[4] = {};
    uint32_t count = 0;
    ASSERT_TRUE(conn->GetConnectPorts(ports, &count));
    // Base 11, or a later one of the search when another socket of this machine holds one of its ports.
    const int base = ports[1] - 54321;
    EXPECT_GE(base, 11);
    EXPECT_EQ(ports[2], 51001 + base);
    EXPECT_EQ(ports[3], 58081 + base);
    // Both PTP/IP channels came through the tunnel to the camera's own port.
    auto reqs = ssh->channelRequests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.host, "localhost");
        EXPECT_EQ(r.port, cam->ptpipPort());
        EXPECT_TRUE(r.accepted);
    }

    host::EventRecorder events;
    conn->SetEventCallback(events.context(), host::EventRecorder::function());
    ASSERT_TRUE(cam->sendEvent(0xC201, {1, 2, 3}));
    ASSERT_TRUE(events.waitForCode(0xC201, 1, 5000));

    std::vector<uint8_t> buf(size);
    DataRecord rec{0, size, buf.data()};
    ASSERT_EQ(conn->GetImage(&rec), ErrNone);
    size_t bad = 0;
    for (uint32_t i = 0; i < size; ++i) bad += buf[i] != emu::patternByte(9, i);
    EXPECT_EQ(bad, 0u);

    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
    EXPECT_TRUE(eventually([&] { return ssh->openChannels() == 0; }));
    EXPECT_EQ(listenersOfThisProcess(), listenersBefore);
    EXPECT_TRUE(eventually([&] {
        return countDir("/proc/self/fd") == fdsBefore && countDir("/proc/self/task") == threadsBefore;
    })) << countDir("/proc/self/fd")
        << " fds vs " << fdsBefore << ", " << countDir("/proc/self/task") << " threads vs " << threadsBefore;
}

// Each SSH step's failure has its own code, and none leaves a listener behind.
TEST_F(SshConnect, FailuresMapOntoTheirCodes) {
    startCamera();
    const int listenersBefore = listenersOfThisProcess();
    std::string other = ssh->fingerprint();
    other[0] = other[0] == 'A' ? 'B' : 'A';
    struct Case {
        std::string password, fingerprint;
        uint32_t code;
    } cases[] = {
        {"camera-pass", other, ErrSshHostKey},
        {"wrong-pass", ssh->fingerprint(), ErrSshAuth},
    };
    for (const Case& c : cases) {
        std::memset(&settings, 0, sizeof settings);
        EXPECT_EQ(connectSsh(c.password, c.fingerprint, 0), nullptr);
        EXPECT_EQ(settings.errorCode, c.code);
        EXPECT_EQ(listenersOfThisProcess(), listenersBefore);
    }
    // An SSH port nobody listens on.
    {
        plat::SocketHandle probe(plat::tcpSocket());
        plat::bindTo(probe.get(), 0x0100007F, 0);
        record.sshPort = plat::localPort(probe.get());
    }
    std::memset(&settings, 0, sizeof settings);
    EXPECT_EQ(connectSsh("camera-pass", ssh->fingerprint(), 0), nullptr);
    EXPECT_EQ(settings.errorCode, ErrSshStart);
}

// Every base the search can reach is taken: 256 attempts, then 0x8217.
TEST_F(SshConnect, EveryPortBaseTaken) {
    startCamera();
    // The ports lie in the system's range for outgoing connections and other tests' tunnels hold some of
    // them: a port another program holds is just as taken, unless it lets go while the adaptor looks.
    // When the adaptor got through on such a port, that was the race, not the adaptor: go again.
    for (int attempt = 0;; ++attempt) {
        std::vector<plat::SocketHandle> taken;
        std::set<uint16_t> others;
        for (uint32_t b = 0; b < 256; ++b) {
            plat::SocketHandle s(plat::tcpSocket());
            const uint16_t port = static_cast<uint16_t>(51001 + b);
            if (plat::bindTo(s.get(), 0x0100007F, port) && plat::listenOn(s.get(), 1))
                taken.push_back(std::move(s));
            else
                others.insert(port);
        }
        const int listenersBefore = listenersOfThisProcess();
        const uint32_t loginsBefore = ssh->logins();
        IDeviceConnection* conn = connectSsh("camera-pass", ssh->fingerprint(), 200);
        if (conn) {
            uint16_t ports[4] = {};
            uint32_t count = 0;
            conn->GetConnectPorts(ports, &count);
            adaptor.ReleaseConnection(&conn);
            const bool race = count == 4 && others.count(ports[2]) > 0;
            ASSERT_TRUE(race && attempt < 3)
                << "connected on port " << ports[2] << " that was held by this test";
            continue;
        }
        EXPECT_EQ(settings.errorCode, ErrSshForward);
        EXPECT_EQ(listenersOfThisProcess(), listenersBefore);
        EXPECT_EQ(ssh->logins() - loginsBefore, 1u);  // one log-in, then only the forwards were retried
        break;
    }
}

// A copy of the adaptor whose TsAdapter/ holds no file, or the public libssh2 without the extra entry.
TEST(SshLibraryFile, MissingOrIncompleteLibraryGivesSshStart) {
    namespace fs = std::filesystem;
    for (bool withPublicLibrary : {false, true}) {
        fs::path dir = fs::temp_directory_path() / ("ts-ssh-lib-" + std::to_string(::getpid()) +
                                                    (withPublicLibrary ? "-public" : "-none"));
        fs::remove_all(dir);
        fs::create_directories(dir / "TsAdapter");
        fs::copy_file(TS_ADAPTOR_PATH, dir / "libTs_PTP_IP.so");
        if (withPublicLibrary) fs::create_symlink(TS_SYSTEM_LIBSSH2, dir / "TsAdapter" / "libssh2.so");
        {
            host::AdaptorLoader adaptor;
            ASSERT_TRUE(adaptor.load((dir / "libTs_PTP_IP.so").string())) << adaptor.error();
            ASSERT_TRUE(adaptor.Init());
            emu::Camera cam;
            cam.addServer(emu::makeSshSideServer({}));
            ASSERT_TRUE(cam.start());
            std::vector<uint8_t> blob = makeBlob("");
            CameraObjectInfo rec{};
            rec.blob = blob.data();
            rec.blobSize = static_cast<uint32_t>(blob.size());
            rec.blobKind = kBlobKindDescription;
            rec.ptpipPort = cam.ptpipPort();
            rec.sshSupport = 1;
            rec.sshPort = cam.serverPort("ssh");
            host::HostDeviceImpl device;
            ConnectContext context{&device, 0, 0, nullptr};
            ConnectionSettings settings{};
            ConnectionSettings* s = &settings;
            std::string fp = emu::sshServerOf(cam)->fingerprint();
            EXPECT_EQ(adaptor.Connect(&rec, &context, &s, ConnectModeRemote, "admin", "camera-pass",
                                      fp.c_str(), static_cast<uint32_t>(fp.size()), 0),
                      nullptr);
            EXPECT_EQ(settings.errorCode, ErrSshStart);
            uint8_t buf[64];
            uint32_t len = 0;
            EXPECT_EQ(adaptor.GetFingerprint(0x0100007F, cam.serverPort("ssh"), buf, sizeof buf, &len),
                      ErrFingerprint);
            adaptor.Release();
        }
        fs::remove_all(dir);
    }
}

TEST_F(SshConnect, GetFingerprintExport) {
    startCamera();
    uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    uint32_t len = 0;
    ASSERT_EQ(adaptor.GetFingerprint(0x0100007F, ssh->port(), buf, sizeof buf, &len), ErrNone);
    EXPECT_EQ(len, 44u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 44), ssh->fingerprint());
    EXPECT_EQ(buf[44], 0xEE);  // no terminator
    EXPECT_EQ(ssh->logins(), 0u);
    // A buffer too small gets nothing.
    uint8_t small[43];
    std::memset(small, 0xEE, sizeof small);
    len = 7;
    EXPECT_EQ(adaptor.GetFingerprint(0x0100007F, ssh->port(), small, sizeof small, &len), ErrInvalidArgument);
    EXPECT_EQ(len, 7u);
    EXPECT_EQ(small[0], 0xEE);
}

// A camera that accepts the TCP connection and never answers: ErrFingerprint, buffer untouched, within
// the 20 s bound of the SSH connect.
TEST_F(SshConnect, GetFingerprintOfASilentCameraIsBounded) {
    emu::SshServerConfig cfg;
    cfg.silent = true;
    startCamera(cfg);
    uint8_t buf[64];
    std::memset(buf, 0xEE, sizeof buf);
    uint32_t len = 5;
    uint64_t t0 = plat::monotonicMs();
    EXPECT_EQ(adaptor.GetFingerprint(0x0100007F, ssh->port(), buf, sizeof buf, &len), ErrFingerprint);
    uint64_t took = plat::monotonicMs() - t0;
    EXPECT_GE(took, 19000u);
    EXPECT_LT(took, 22000u);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(buf[0], 0xEE);
}

// CancelConnection from another thread ends a Connect that waits on the SSH server, in the handshake
// or in the log-in: a cancel, not an SSH failure, so the settings carry no SSH code and the host does
// not ask the user again.
TEST_F(SshConnect, CancelConnectionDuringTheSshPhaseIsACancel) {
    struct Row {
        const char* name;
        bool silent, silentAtLogIn;
    } rows[] = {{"handshake", true, false}, {"log-in", false, true}};
    for (const Row& row : rows) {
        emu::SshServerConfig cfg;
        cfg.silent = row.silent;
        cfg.silentAtLogIn = row.silentAtLogIn;
        startCamera(cfg);
        std::memset(&settings, 0, sizeof settings);
        std::atomic<bool> cancelled{false};
        std::thread canceller([&] {
            const uint64_t end = plat::monotonicMs() + 5000;
            auto reached = [&] { return row.silent ? ssh->connections() > 0 : ssh->logInRequests() > 0; };
            while (!reached() && plat::monotonicMs() < end) plat::sleepMs(1);
            while (std::atomic_ref<IDeviceConnection*>(context.connectionInProgress).load() == nullptr &&
                   plat::monotonicMs() < end)
                plat::sleepMs(1);
            plat::sleepMs(200);
            cancelled = adaptor.CancelConnection(true, &context);
        });
        uint64_t t0 = plat::monotonicMs();
        EXPECT_EQ(connectSsh("camera-pass", ssh->fingerprint(), 0), nullptr) << row.name;
        uint64_t took = plat::monotonicMs() - t0;
        canceller.join();
        EXPECT_TRUE(cancelled.load()) << row.name;
        EXPECT_LT(took, 3000u) << row.name;  // far from the 20 s and 10 s bounds
        EXPECT_EQ(settings.errorCode, 0u) << row.name;
        EXPECT_EQ(context.connectionInProgress, nullptr);
        EXPECT_EQ(ssh->logins(), 0u);
        cam->stop();
    }
}

namespace {

using Counts = testutil::ProcessCounts;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

void printRow(const char* name, uint32_t code, long long ms, const Counts& after, const Counts& before) {
    std::printf("matrix | ssh | %s | 0x%04X | %lld ms | fds %+d threads %+d listeners %+d\n", name, code, ms,
                after.fds - before.fds, after.threads - before.threads, after.listeners - before.listeners);
}

}  // namespace

// A camera whose SSH server fails the connect in one way or another, on its first connection only:
// Connect returns null with the step's code within its bound, leaves nothing behind, and the next
// Connect to the same camera works.
TEST_F(SshConnect, ConnectFaultsGiveTheirCodeWithinTheirBound) {
    using Login = emu::SshServerConfig::Login;
    struct Row {
        const char* name;
        void (*set)(emu::SshServerConfig&);
        uint32_t code;
        long long boundMs;
    } rows[] = {
        {"server gone during the handshake", [](emu::SshServerConfig& c) { c.dropInKeyExchange = true; },
         ErrSshStart, 3000},
        {"none of the session's algorithms offered",
         [](emu::SshServerConfig& c) { c.otherAlgorithms = true; }, ErrSshStart, 3000},
        {"0 keyboard-interactive prompts", [](emu::SshServerConfig& c) { c.login = Login::NoPrompts; },
         ErrSshAuth, 3000},
        {"2 keyboard-interactive prompts", [](emu::SshServerConfig& c) { c.login = Login::TwoPrompts; },
         ErrSshAuth, 3000},
        {"3 keyboard-interactive prompts", [](emu::SshServerConfig& c) { c.login = Login::ThreePrompts; },
         ErrSshAuth, 3000},
        // The forwarded channels are never answered: the PTP/IP connect fails as on a direct link, and
        // the settings carry no SSH code.
        {"server silent after log-in", [](emu::SshServerConfig& c) { c.silentAfterLogIn = true; }, 0, 8000},
    };
    for (const Row& row : rows) {
        emu::SshServerConfig cfg;
        row.set(cfg);
        cfg.faultyConnections = 1;
        startCamera(cfg);
        const Counts before = Counts::now();
        std::memset(&settings, 0, sizeof settings);
        const auto t0 = Clock::now();
        IDeviceConnection* conn = connectSsh("camera-pass", ssh->fingerprint(), 0);
        const long long took = msSince(t0);
        EXPECT_EQ(conn, nullptr) << row.name;
        const uint32_t code = settings.errorCode;
        EXPECT_EQ(code, row.code) << row.name;
        EXPECT_LT(took, row.boundMs) << row.name;
        EXPECT_TRUE(eventually([&] { return Counts::now() == before; })) << row.name;
        printRow(row.name, code, took, Counts::now(), before);
        std::memset(&settings, 0, sizeof settings);
        conn = connectSsh("camera-pass", ssh->fingerprint(), 0);
        ASSERT_NE(conn, nullptr) << row.name << ": the next Connect, " << std::hex << settings.errorCode;
        EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
        EXPECT_TRUE(eventually([&] { return Counts::now() == before; })) << row.name;
    }
}

// The host key read by GetFingerprint is not the one the camera shows at Connect: 0x8215, and the key
// now shown connects.
TEST_F(SshConnect, HostKeyChangedBetweenGetFingerprintAndConnect) {
    startCamera();
    uint8_t buf[64] = {};
    uint32_t len = 0;
    ASSERT_EQ(adaptor.GetFingerprint(0x0100007F, ssh->port(), buf, sizeof buf, &len), ErrNone);
    const std::string old(reinterpret_cast<char*>(buf), len);
    // The same address and port, a new key.
    const uint16_t port = ssh->port();
    const uint16_t ptpip = cam->ptpipPort();
    cam.reset();
    emu::CameraConfig cc;
    cc.port = ptpip;
    cam = std::make_unique<emu::Camera>(cc);
    cam->addServer(emu::makeSshSideServer({}, port));
    ASSERT_TRUE(cam->start());
    ssh = emu::sshServerOf(*cam);
    ASSERT_NE(ssh->fingerprint(), old);
    const Counts before = Counts::now();
    const auto t0 = Clock::now();
    IDeviceConnection* conn = connectSsh("camera-pass", old, 0);
    const long long took = msSince(t0);
    EXPECT_EQ(conn, nullptr);
    EXPECT_EQ(settings.errorCode, ErrSshHostKey);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(ssh->logins(), 0u);  // no password goes to a server whose key does not match
    EXPECT_TRUE(eventually([&] { return Counts::now() == before; }));
    printRow("host key changed between GetFingerprint and Connect", settings.errorCode, took, Counts::now(),
             before);
    std::memset(&settings, 0, sizeof settings);
    conn = connectSsh("camera-pass", ssh->fingerprint(), 0);
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
}

// The tunnel breaks under a running download: the server closes the channel, or the TCP connection is
// reset. The download fails within its bound, release leaves nothing behind, the next Connect downloads.
TEST_F(SshConnect, DownloadFaultsFailTheTransferAndTheNextConnectWorks) {
    struct Row {
        const char* name;
        bool reset;
    } rows[] = {{"server closes the channel mid-download", false}, {"TCP reset mid-download", true}};
    const uint32_t size = 16u << 20;
    for (const Row& row : rows) {
        emu::SshServerConfig cfg;
        if (row.reset) {
            cfg.resetAfterBytes = 4u << 20;
        } else {
            cfg.closeChannelAfterBytes = 4u << 20;
        }
        cfg.faultyConnections = 1;
        startCamera(cfg);
        emu::ObjectEntry image;
        image.content = emu::DataSource::pattern(size, 3);
        cam->setObject(emu::kHandleCapturedImage, image);
        const Counts before = Counts::now();
        IDeviceConnection* conn = connectSsh("camera-pass", ssh->fingerprint(), 0);
        ASSERT_NE(conn, nullptr) << row.name << std::hex << settings.errorCode;
        std::vector<uint8_t> buf(size);
        DataRecord rec{0, size, buf.data()};
        const auto t0 = Clock::now();
        const uint32_t code = conn->GetImage(&rec);
        const long long took = msSince(t0);
        EXPECT_NE(code, ErrNone) << row.name;
        EXPECT_LT(took, 3000) << row.name;
        EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
        EXPECT_TRUE(eventually([&] { return Counts::now() == before; })) << row.name;
        printRow(row.name, code, took, Counts::now(), before);

        conn = connectSsh("camera-pass", ssh->fingerprint(), 0);
        ASSERT_NE(conn, nullptr) << row.name << ": the next Connect, " << std::hex << settings.errorCode;
        DataRecord again{0, size, buf.data()};
        ASSERT_EQ(conn->GetImage(&again), ErrNone) << row.name;
        size_t bad = 0;
        for (uint32_t i = 0; i < size; ++i) bad += buf[i] != emu::patternByte(3, i);
        EXPECT_EQ(bad, 0u) << row.name;
        EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
        EXPECT_TRUE(eventually([&] { return Counts::now() == before; })) << row.name;
    }
}

// A camera that stops answering behind the tunnel is noticed by the SSH keep-alives: the host hears
// the network go down within 8 s. Release leaves nothing behind, and the next Connect works once the
// camera answers again.
TEST_F(SshConnect, CameraThatStopsAnsweringBehindTheTunnelIsReportedDown) {
    startCamera();
    const Counts before = Counts::now();
    IDeviceConnection* conn = connectSsh("camera-pass", ssh->fingerprint(), 11);
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    host::EventRecorder events;
    conn->SetEventCallback(events.context(), host::EventRecorder::function());
    ASSERT_TRUE(cam->sendEvent(0xC201, {1}));
    ASSERT_TRUE(events.waitForCode(0xC201, 1, 5000));
    ssh->freezeSessions(true);
    const uint64_t t0 = plat::monotonicMs();
    // The host goes on asking; the transaction under way learns of the loss when the tunnel closes its
    // socket.
    std::atomic<bool> stop{false};
    std::thread asker([&] {
        uint8_t ids[64];
        while (!stop && !events.waitForCode(kEventNetworkDown, 1, 0)) {
            conn->GetStorageIDs(sizeof ids, ids);
            plat::sleepMs(100);
        }
    });
    EXPECT_TRUE(events.waitForCode(kEventNetworkDown, 1, 10000));
    const uint64_t took = plat::monotonicMs() - t0;
    stop = true;
    asker.join();
    EXPECT_LE(took, 8000u);
    EXPECT_GE(took, 4000u);  // not before the keep-alives had their time
    ssh->freezeSessions(false);
    const uint64_t r0 = plat::monotonicMs();
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
    EXPECT_LT(plat::monotonicMs() - r0, 5000u);
    EXPECT_TRUE(eventually([&] { return Counts::now() == before; }));
    printRow("keep-alives unanswered (0xFFF4 heard)", kEventNetworkDown, static_cast<long long>(took),
             Counts::now(), before);
    conn = connectSsh("camera-pass", ssh->fingerprint(), 11);
    ASSERT_NE(conn, nullptr) << std::hex << settings.errorCode;
    EXPECT_TRUE(adaptor.ReleaseConnection(&conn));
    EXPECT_TRUE(eventually([&] { return Counts::now() == before; }));
}
