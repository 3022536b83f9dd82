// Our tunnel against OpenSSH's sshd: an upload into a channel whose window sshd keeps closed leaves the
// other channels going, and a session whose sshd stops answering closes every forwarded socket.
#include <gtest/gtest.h>

#include <cstring>

// Runs SshClient tunnels against a real sshd that the fixture starts before each test and stops
// afterwards. A test connects and authenticates, forwards free local ports to listeners in its own
// process, and judges the tunnel from outside by echo times, CPU use and socket closure. One test
// blocks a channel by never reading at its far end, the other freezes the sshd sessions with
// SIGSTOP.
#define TS_SSHLIB_FILE TS_BUILD_DIR "/TsAdapter/libssh2.so"
#include "peers/sshd_bed.h"
#include "unit/ssh/ssh_fixture.h"

using namespace sshtest;
using ts::ssh::SshClient;

namespace {

class SshdTunnel : public SshTest {
  protected:
    void SetUp() override {
        SshTest::SetUp();
        std::string why = bed.start();
        if (!why.empty()) GTEST_SKIP() << "sshd peer test skipped: " << why;
    }
    void TearDown() override {
        // A stopped process acts on most signals only once it is continued, so frozen sessions are
        // resumed before stop().
        bed.signalSessions(SIGCONT);
        bed.stop();
        SshTest::TearDown();
    }
    void connectClient(SshClient& client) {
        // A failed ASSERT returns from this helper only; the calling test still runs its next
        // line.
        ASSERT_EQ(client.Connect("127.0.0.1", bed.port), 0);
        ASSERT_EQ(client.Authenticate(bed.user.c_str(), bed.password.c_str(),
                                      ts::ssh::kUserAuthKeyboardInteractive),
                  0);
    }
    peers::SshdBed bed;
};

}  // namespace

TEST_F(SshdTunnel, ClosedWindowOnOneChannelLeavesTheOthersGoing) {
    EchoService echo;
    // Accepts and never reads: sshd's buffer for it fills and sshd stops opening the channel's window.
    plat::SocketHandle sinkListen(plat::tcpSocket());
    plat::bindTo(sinkListen.get(), kLoopback, 0);
    plat::listenOn(sinkListen.get(), 2);
    SshClient client(&log);
    connectClient(client);
    const uint16_t a = freePort(), b = freePort();
    ASSERT_EQ(client.StartTunnel({{"localhost", a, "localhost", plat::localPort(sinkListen.get())},
                                  {"localhost", b, "localhost", echo.port()}}),
              0);
    plat::SocketHandle up(dial(a)), other(dial(b));
    ASSERT_LT(echoMs(other.get()), 2000u);
    Upload upload(up.get());
    ASSERT_TRUE(upload.stalls()) << "the upload never stalled";
    // Taken after the stall, so connecting and filling the window do not count.
    const double cpu0 = processCpuSeconds();
    uint64_t worst = 0;
    // Ten rounds with 100 ms sleeps last at least a second, in which a spinning thread would burn
    // far more than the 0.4 s allowed below.
    for (int i = 0; i < 10; ++i) {
        worst = std::max(worst, echoMs(other.get()));
        plat::sleepMs(100);
    }
    EXPECT_LT(worst, 900u) << "the other channel waited on the closed window";
    EXPECT_LT(processCpuSeconds() - cpu0, 0.4) << "the tunnel thread spins on the closed window";
    const uint64_t t0 = plat::monotonicMs();
    EXPECT_EQ(client.StopTunnel(), 0);
    EXPECT_LT(plat::monotonicMs() - t0, 2000u);
    plat::shutdownSocket(up.get());
    upload.join();
}

TEST_F(SshdTunnel, SshdThatStopsAnsweringClosesEveryForwardedSocket) {
    EchoService echo;
    LogCapture logs;
    SshClient client(&log);
    connectClient(client);
    const uint16_t a = freePort();
    ASSERT_EQ(client.StartTunnel({{"localhost", a, "localhost", echo.port()}}), 0);
    plat::SocketHandle s(dial(a));
    ASSERT_LT(echoMs(s.get()), 2000u);
    plat::sleepMs(ts::ssh::sshTiming().silenceMs + 1000);  // idle: sshd answers the keep-alives
    EXPECT_LT(echoMs(s.get()), 2000u);
    bed.signalSessions(SIGSTOP);
    const uint64_t t0 = plat::monotonicMs();
    // The 10 s limit lies above the 8 s bound, so a socket that is never closed fails the test
    // instead of hanging it.
    plat::setRecvTimeout(s.get(), 10000);
    char c;
    EXPECT_LE(plat::recvBytes(s.get(), &c, 1).n, 0);
    const uint64_t took = plat::monotonicMs() - t0;
    EXPECT_GE(took, 5000u);
    EXPECT_LE(took, 8000u);
    EXPECT_TRUE(logs.has("FAILED[keepalive.]"));
    bed.signalSessions(SIGCONT);
    client.Disconnect();
}
