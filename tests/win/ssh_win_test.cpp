// The SSH client and its tunnel on Windows APIs, under Wine, against the emulated camera's SSH server
// (tscam, a Linux process on loopback) with our TsAdapter\libssh2.dll found beside this program.
// The driver passes the server through the environment: TS_SSH_PORT, TS_SSH_FINGERPRINT (the text tscam
// prints), TS_SSH_PASSWORD, TS_CAMERA_PTPIP_PORT and TS_CAMERA_LIVEVIEW_PORT.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_facade.h"
#include "ssh/ssh_library.h"
#include "support/log.h"

using ts::ssh::SshClient;

namespace {

constexpr uint32_t kLoopback = 0x0100007F;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}
int envPort(const char* name) {
    return std::atoi(env(name).c_str());
}

int processThreads() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 e;
    e.dwSize = sizeof e;
    int n = 0;
    for (BOOL ok = ::Thread32First(snap, &e); ok; ok = ::Thread32Next(snap, &e))
        if (e.th32OwnerProcessID == ::GetCurrentProcessId()) ++n;
    ::CloseHandle(snap);
    return n;
}

template <typename Pred>
bool eventually(Pred pred, uint32_t ms = 5000) {
    uint64_t end = plat::monotonicMs() + ms;
    while (!pred()) {
        if (plat::monotonicMs() > end) return false;
        plat::sleepMs(10);
    }
    return true;
}

uint16_t freePort() {
    plat::Socket s = plat::tcpSocket();
    plat::bindTo(s, kLoopback, 0);
    uint16_t p = plat::localPort(s);
    plat::closeSocket(s);
    return p;
}

plat::Socket dial(uint16_t port) {
    plat::Socket s = plat::tcpSocket();
    if (plat::connectTo(s, kLoopback, port) != plat::NetError::None) {
        plat::closeSocket(s);
        return plat::kInvalidSocket;
    }
    plat::setRecvTimeout(s, 5000);
    return s;
}

bool recvExactly(plat::Socket s, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        plat::IoResult r = plat::recvBytes(s, p, n);
        if (r.n <= 0) return false;
        p += r.n;
        n -= static_cast<size_t>(r.n);
    }
    return true;
}

// A PTP/IP Init Command Request: length, type 1, GUID, friendly name "W" with its NUL, version 1.0.
std::vector<uint8_t> initCommandRequest() {
    std::vector<uint8_t> p(8 + 16 + 4 + 4, 0);
    uint32_t len = static_cast<uint32_t>(p.size()), type = 1, version = 0x00010000;
    std::memcpy(&p[0], &len, 4);
    std::memcpy(&p[4], &type, 4);
    p[8] = 0x42;
    p[24] = 'W';
    std::memcpy(&p[28], &version, 4);
    return p;
}

class SshWin : public ::testing::Test {
  protected:
    void SetUp() override {
        ts::ssh::setSshLibraryPath("");
        ts::ssh::resetSshTiming();
        port_ = envPort("TS_SSH_PORT");
        ASSERT_GT(port_, 0) << "TS_SSH_PORT is not set";
    }
    void TearDown() override { ts::ssh::setSshLibraryPath(""); }
    void logIn(SshClient& client) {
        ASSERT_EQ(client.Connect("127.0.0.1", port_), 0);
        ASSERT_EQ(client.Authenticate("admin", env("TS_SSH_PASSWORD").c_str(),
                                      ts::ssh::kUserAuthKeyboardInteractive),
                  0);
    }
    int port_ = 0;
    ts::LogTarget log{0x77, ts::logcat::kSshFailure | ts::logcat::kSshProgress | ts::logcat::kSshDetail};
};

}  // namespace

// The file is looked up by full path in TsAdapter beside this program first, then beside the code that
// loads it (linked into this program, so the same folder), and found there.
TEST_F(SshWin, LibraryFileFoundBesideTheProgramByFullPath) {
    std::vector<std::string> paths = ts::ssh::sshLibraryPaths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths[0], plat::programDir() + "\\TsAdapter\\libssh2.dll");
    for (const std::string& p : paths) EXPECT_EQ(p.find(':'), 1u) << p;  // a drive letter: a full path
    SshClient client(&log);
    EXPECT_TRUE(client.libraryBound());
}

TEST_F(SshWin, WithoutTheLibraryFileTheClientCannotConnect) {
    ts::ssh::setSshLibraryPath(plat::programDir() + "\\NoSuchFolder\\libssh2.dll");
    SshClient client(&log);
    EXPECT_FALSE(client.libraryBound());
    EXPECT_NE(client.Connect("127.0.0.1", port_), 0);
    uint32_t len = 5;
    EXPECT_EQ(client.GetFingerprint(&len), nullptr);
}

TEST_F(SshWin, HandshakeReadsTheHostKeyFingerprint) {
    SshClient client(&log);
    ASSERT_EQ(client.Connect("127.0.0.1", port_), 0);
    uint32_t len = 0;
    const uint8_t* hash = client.GetFingerprint(&len);
    ASSERT_NE(hash, nullptr);
    ASSERT_EQ(len, 32u);
    char text[64] = {};
    uint32_t tlen = sizeof text;
    ASSERT_EQ(ts::ssh::base64Encode(hash, len, text, &tlen), 0);
    EXPECT_EQ(std::string(text, tlen), env("TS_SSH_FINGERPRINT"));
    client.Disconnect();
    EXPECT_FALSE(client.connected());
}

// The SSH socket acknowledges every segment, as the PTP/IP command socket does; where the system refuses
// the option, Connect says so and goes on.
TEST_F(SshWin, SshSocketAsksForAnAcknowledgementOfEverySegment) {
    plat::Socket probe = plat::tcpSocket();
    const bool supported = plat::setQuickAck(probe);
    plat::closeSocket(probe);
    struct Lines {
        std::vector<std::string> all;
        static void sink(const char16_t* line, std::size_t len, void* ctx) {
            static_cast<Lines*>(ctx)->all.push_back(plat::wideToNarrow(line, len));
        }
    } lines;
    plat::setDebugSink(&Lines::sink, &lines);
    SshClient client(&log);
    const int32_t r = client.Connect("127.0.0.1", port_);
    plat::setDebugSink(nullptr, nullptr);
    ASSERT_EQ(r, 0);
    bool failedLine = false;
    for (const std::string& l : lines.all)
        failedLine = failedLine ||
                     l.find("<Connect>: FAILED[SIO_TCP_SET_ACK_FREQUENCY.] result[") != std::string::npos;
    EXPECT_EQ(failedLine, !supported);
    std::printf("SIO_TCP_SET_ACK_FREQUENCY here: %s\n",
                supported ? "supported, set on the SSH socket" : "refused, logged");
}

TEST_F(SshWin, KeyboardInteractiveLogIn) {
    {
        SshClient client(&log);
        logIn(client);
    }
    SshClient wrong(&log);
    ASSERT_EQ(wrong.Connect("127.0.0.1", port_), 0);
    EXPECT_NE(wrong.Authenticate("admin", "not-the-password", ts::ssh::kUserAuthKeyboardInteractive), 0);
}

// PTP/IP's Init handshake through one forward while live view streams through another, then nothing
// left: no tunnel thread, no listener.
TEST_F(SshWin, TunnelCarriesTheCameraPortsAndLeavesNothingBehind) {
    const int ptpip = envPort("TS_CAMERA_PTPIP_PORT"), live = envPort("TS_CAMERA_LIVEVIEW_PORT");
    ASSERT_GT(ptpip, 0);
    ASSERT_GT(live, 0);
    const int threadsBefore = processThreads();
    uint16_t a = freePort(), b = freePort();
    {
        SshClient client(&log);
        logIn(client);
        ASSERT_EQ(client.StartTunnel({{"localhost", a, "localhost", static_cast<uint32_t>(ptpip)},
                                      {"localhost", b, "localhost", static_cast<uint32_t>(live)}}),
                  0);
        EXPECT_TRUE(client.tunnelThreadRunning());

        plat::Socket video = dial(b);
        ASSERT_NE(video, plat::kInvalidSocket);
        const char get[] = "GET /liveview HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ASSERT_EQ(plat::sendAll(video, get, sizeof get - 1).n, static_cast<long long>(sizeof get - 1));
        std::vector<uint8_t> stream(256 * 1024);
        bool streamed = false;
        std::thread reader([&] { streamed = recvExactly(video, stream.data(), stream.size()); });

        plat::Socket cmd = dial(a);
        ASSERT_NE(cmd, plat::kInvalidSocket);
        std::vector<uint8_t> req = initCommandRequest();
        ASSERT_EQ(plat::sendAll(cmd, req.data(), req.size()).n, static_cast<long long>(req.size()));
        uint8_t head[8] = {};
        ASSERT_TRUE(recvExactly(cmd, head, sizeof head));
        uint32_t len = 0, type = 0;
        std::memcpy(&len, head, 4);
        std::memcpy(&type, head + 4, 4);
        EXPECT_EQ(type, 2u);  // Init Command Ack
        EXPECT_GE(len, 8u + 4 + 16);
        reader.join();
        EXPECT_TRUE(streamed);
        EXPECT_EQ(std::memcmp(stream.data(), "HTTP/1.1 200", 12), 0);
        plat::closeSocket(cmd);
        plat::closeSocket(video);

        EXPECT_EQ(client.StopTunnel(), 0);
        EXPECT_FALSE(client.tunnelThreadRunning());
        EXPECT_EQ(client.listenCount(), 0u);
        EXPECT_EQ(dial(a), plat::kInvalidSocket);
        EXPECT_EQ(dial(b), plat::kInvalidSocket);
    }
    EXPECT_TRUE(eventually([&] { return processThreads() <= threadsBefore; }))
        << processThreads() << " threads, " << threadsBefore << " before";
}

// A later forward whose port is taken fails the whole start, and the forwards prepared before it in the
// same call are closed again.
TEST_F(SshWin, TakenPortFailsTheStartAndClosesTheEarlierForwards) {
    plat::Socket holder = plat::tcpSocket();
    ASSERT_TRUE(plat::bindTo(holder, kLoopback, 0));
    ASSERT_TRUE(plat::listenOn(holder, 1));
    uint16_t taken = plat::localPort(holder);
    uint16_t a = freePort();
    SshClient client(&log);
    logIn(client);
    EXPECT_EQ(client.StartTunnel({{"localhost", a, "localhost", 1}, {"localhost", taken, "localhost", 2}}),
              -1);
    EXPECT_FALSE(client.tunnelStarted());
    EXPECT_EQ(dial(a), plat::kInvalidSocket);
    plat::closeSocket(holder);
}
