// The tunnel: local listeners forwarded through the emulated camera's SSH server to loopback services,
// byte for byte both ways, and nothing left behind once it stops.
#include "ssh_fixture.h"

#include <cstring>

#include "ssh/ssh_facade.h"

using namespace sshtest;
using ts::ssh::SshClient;
using ts::ssh::TunnelPortInfo;

namespace {

using TunnelTest = SshTest;

}  // namespace

TEST_F(TunnelTest, ForwardsBothWaysAndReleasesEverything) {
    EchoService echo(8u << 20);
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    const int fdsBefore = openFds();
    const int threadsBefore = threads();
    {
        SshClient client(&log);
        connectClient(client, server);
        uint16_t a = freePort(), b = freePort();
        ASSERT_EQ(client.StartTunnel({{"localhost", a, "localhost", echo.port()},
                                      {"127.0.0.1", b, "localhost", echo.port()}}),
                  0);
        EXPECT_EQ(client.StartTunnel({{"localhost", freePort(), "localhost", echo.port()}}), -1);  // already

        // Echo through the first forward while the second streams 8 MiB down.
        plat::Socket s1 = dial(a);
        plat::Socket s2 = dial(b);
        ASSERT_NE(s1, plat::kInvalidSocket);
        ASSERT_NE(s2, plat::kInvalidSocket);
        ASSERT_EQ(plat::sendAll(s2, "S", 1).n, 1);
        std::vector<uint8_t> up(300000);
        for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<uint8_t>(i * 13);
        std::thread writer([&] { plat::sendAll(s1, up.data(), up.size()); });
        std::vector<uint8_t> back(up.size());
        ASSERT_TRUE(recvExactly(s1, back.data(), back.size()));
        writer.join();
        EXPECT_EQ(back, up);
        std::vector<uint8_t> down(8u << 20);
        ASSERT_TRUE(recvExactly(s2, down.data(), down.size()));
        size_t bad = 0;
        for (size_t i = 0; i < down.size(); ++i) bad += down[i] != EchoService::pattern(i);
        EXPECT_EQ(bad, 0u);
        // The service closed after streaming: the channel's end reaches the local socket.
        char c;
        EXPECT_EQ(plat::recvBytes(s2, &c, 1).n, 0);
        plat::closeSocket(s1);
        plat::closeSocket(s2);
        EXPECT_TRUE(eventually([&] { return server.openChannels() == 0; }));

        EXPECT_EQ(client.StopTunnel(), 0);
        EXPECT_FALSE(client.tunnelStarted());
        EXPECT_FALSE(client.tunnelThreadRunning());
        EXPECT_EQ(client.listenCount(), 0u);
        EXPECT_EQ(dial(a), plat::kInvalidSocket);  // no listener left
        // Started again after a stop.
        ASSERT_EQ(client.StartTunnel({{"localhost", a, "localhost", echo.port()}}), 0);
        plat::Socket s3 = dial(a);
        ASSERT_EQ(plat::sendAll(s3, "hi", 2).n, 2);
        char two[2];
        ASSERT_TRUE(recvExactly(s3, two, 2));
        EXPECT_EQ(std::memcmp(two, "hi", 2), 0);
        plat::closeSocket(s3);
        client.Disconnect();
    }
    EXPECT_TRUE(eventually([&] { return openFds() == fdsBefore && threads() == threadsBefore; }))
        << openFds() << " fds vs " << fdsBefore << ", " << threads() << " threads vs " << threadsBefore;
}

// The bytes that pass never reach the log; their lengths do.
TEST_F(TunnelTest, PayloadLinesCarryLengthsOnly) {
    EchoService echo;
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    LogCapture logs;
    SshClient client(&log);
    connectClient(client, server);
    uint16_t a = freePort();
    ASSERT_EQ(client.StartTunnel({{"localhost", a, "localhost", echo.port()}}), 0);
    plat::Socket s = dial(a);
    const char secret[] = "FTP-PASSWORD-hunter2";
    ASSERT_EQ(plat::sendAll(s, secret, sizeof secret - 1).n, static_cast<long long>(sizeof secret - 1));
    char back[sizeof secret - 1];
    ASSERT_TRUE(recvExactly(s, back, sizeof back));
    plat::closeSocket(s);
    client.Disconnect();
    EXPECT_TRUE(logs.has("receive. len[20]"));
    EXPECT_TRUE(logs.has("libssh2_channel_read. len[20]"));
    EXPECT_EQ(logs.all().find("hunter2"), std::string::npos);
}

// A later forward that cannot bind fails the whole start and leaves no listener of that call behind.
TEST_F(TunnelTest, LaterBindFailureClosesEarlierListeners) {
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    SshClient client(&log);
    connectClient(client, server);
    plat::Socket taken = plat::tcpSocket();
    plat::bindTo(taken, kLoopback, 0);
    plat::listenOn(taken, 1);
    uint16_t busy = plat::localPort(taken);
    uint16_t first = freePort(), third = freePort();
    LogCapture logs;
    EXPECT_EQ(client.StartTunnel({{"localhost", first, "localhost", 1},
                                  {"localhost", busy, "localhost", 2},
                                  {"localhost", third, "localhost", 3}}),
              -1);
    EXPECT_TRUE(logs.has("<PrepareTunnelPort>: FAILED[bind.] [localhost:" + std::to_string(busy) + "]"));
    EXPECT_FALSE(logs.has("srcPort[" + std::to_string(third) + "]"));
    EXPECT_EQ(client.listenCount(), 0u);
    EXPECT_EQ(dial(first), plat::kInvalidSocket);
    EXPECT_FALSE(client.tunnelStarted());
    plat::closeSocket(taken);
    EXPECT_EQ(client.StartTunnel({}), -1);
    EXPECT_TRUE(logs.has("<StartTunnel>: FAILED[port infos is empty.]"));
}

// A refused channel does not refuse the local connection: it is closed by the read pass instead.
TEST_F(TunnelTest, RefusedChannelClosesTheLocalSocket) {
    emu::SshServerConfig cfg = config();
    cfg.refuseChannels = true;
    emu::SshServer server(cfg);
    ASSERT_TRUE(server.start());
    LogCapture logs;
    SshClient client(&log);
    connectClient(client, server);
    uint16_t a = freePort();
    ASSERT_EQ(client.StartTunnel({{"localhost", a, "localhost", 9}}), 0);
    plat::Socket s = dial(a);
    ASSERT_NE(s, plat::kInvalidSocket);
    plat::sendAll(s, "x", 1);
    char c;
    EXPECT_LE(plat::recvBytes(s, &c, 1).n, 0);
    plat::closeSocket(s);
    EXPECT_TRUE(logs.has("<CreateChannel>: FAILED[libssh2_channel_direct_tcpip_ex.]"));
    EXPECT_EQ(server.channelRequests().size(), 1u);
}

TEST_F(TunnelTest, ChangeDstPortRetargetsLaterChannels) {
    EchoService echo;
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    SshClient client(&log);
    connectClient(client, server);
    uint16_t a = freePort();
    ASSERT_EQ(client.StartTunnel({{"localhost", a, "localhost", 1}}), 0);
    EXPECT_EQ(client.ChangeDstPort(a + 1u, echo.port()), -1);
    EXPECT_EQ(client.ChangeDstPort(a, echo.port()), 0);
    plat::Socket s = dial(a);
    ASSERT_EQ(plat::sendAll(s, "ok", 2).n, 2);
    char two[2];
    ASSERT_TRUE(recvExactly(s, two, 2));
    plat::closeSocket(s);
    auto reqs = server.channelRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].port, echo.port());
}

// A thread stuck in a channel open that the server never answers outlives StopTunnel's wait: what it
// uses stays alive with it, and goes once the thread ends.
TEST_F(TunnelTest, StopTunnelLeavesAStuckThreadItsResources) {
    emu::SshServerConfig cfg = config();
    cfg.ignoreChannelOpens = true;
    auto server = std::make_unique<emu::SshServer>(cfg);
    ASSERT_TRUE(server->start());
    const int fdsBefore = openFds();
    ts::ssh::sshTiming().stopWaitMs = 300;
    LogCapture logs;
    {
        SshClient client(&log);
        connectClient(client, *server);
        uint16_t a = freePort();
        ASSERT_EQ(client.StartTunnel({{"localhost", a, "localhost", 1}}), 0);
        plat::Socket s = dial(a);
        ASSERT_TRUE(eventually([&] { return server->channelRequests().size() == 1; }));
        uint64_t t0 = plat::monotonicMs();
        EXPECT_EQ(client.StopTunnel(), 0);
        EXPECT_LT(plat::monotonicMs() - t0, 2000u);
        EXPECT_TRUE(logs.has("<StopTunnel>: tunnel thread still running"));
        EXPECT_FALSE(client.tunnelStarted());
        client.Disconnect();
        plat::closeSocket(s);
    }
    EXPECT_GT(openFds(), fdsBefore);  // the thread still holds the session's socket
    server.reset();                   // the server goes: the channel open fails, the thread ends
    EXPECT_TRUE(eventually([&] { return openFds() <= fdsBefore; }, 10000))
        << openFds() << " vs " << fdsBefore;
}

// The server ends a channel after so many bytes, or the whole session: the local socket sees the end,
// and stopping afterwards neither hangs nor leaves anything open.
TEST_F(TunnelTest, ServerClosingAChannelOrTheSessionEndsTheLocalSocket) {
    EchoService echo(1u << 20);
    emu::SshServerConfig cfg = config();
    cfg.closeChannelAfterBytes = 1000;
    emu::SshServer server(cfg);
    ASSERT_TRUE(server.start());
    const int fdsBefore = openFds();
    {
        SshClient client(&log);
        connectClient(client, server);
        uint16_t a = freePort();
        ASSERT_EQ(client.StartTunnel({{"localhost", a, "localhost", echo.port()}}), 0);
        plat::Socket s = dial(a);
        ASSERT_EQ(plat::sendAll(s, "S", 1).n, 1);
        std::vector<uint8_t> buf(4096);
        uint64_t total = 0;
        for (;;) {
            plat::IoResult r = plat::recvBytes(s, buf.data(), buf.size());
            if (r.n <= 0) break;
            total += static_cast<uint64_t>(r.n);
        }
        EXPECT_EQ(total, 1000u);
        plat::closeSocket(s);

        // Now the whole session.
        plat::Socket t = dial(a);
        ASSERT_EQ(plat::sendAll(t, "hi", 2).n, 2);
        char two[2];
        ASSERT_TRUE(recvExactly(t, two, 2));
        server.closeSessions();
        char c;
        EXPECT_LE(plat::recvBytes(t, &c, 1).n, 0);
        plat::closeSocket(t);
        uint64_t t0 = plat::monotonicMs();
        client.Disconnect();
        EXPECT_LT(plat::monotonicMs() - t0, 3000u);
    }
    EXPECT_TRUE(eventually([&] { return openFds() == fdsBefore; })) << openFds() << " vs " << fdsBefore;
}
