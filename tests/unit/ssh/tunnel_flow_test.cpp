// The tunnel under a camera or a host that stops taking bytes: a closed channel window, a slow local
// reader, a camera that stops answering, and a forward retargeted by its bound port.

#include <cstring>

#include "ssh_fixture.h"

using namespace sshtest;
using ts::ssh::SshClient;

namespace {

uint16_t freePort() {
    plat::Socket s = plat::tcpSocket();
    plat::bindTo(s, kLoopback, 0);
    uint16_t p = plat::localPort(s);
    plat::closeSocket(s);
    return p;
}

// Accepts connections and never reads from them.
class Sink {
  public:
    Sink() {
        sock_.reset(plat::tcpSocket());
        plat::bindTo(sock_.get(), kLoopback, 0);
        plat::listenOn(sock_.get(), 4);
        port_ = plat::localPort(sock_.get());
        thread_ = std::thread([this] {
            while (!stop_)
                if (plat::waitReadable(sock_.get(), 50) > 0)
                    held_.emplace_back(plat::acceptFrom(sock_.get()));
        });
    }
    ~Sink() {
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return port_; }

  private:
    plat::SocketHandle sock_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<plat::SocketHandle> held_;
    std::thread thread_;
};

class TunnelFlow : public SshTest {
  protected:
    void connectClient(SshClient& client, emu::SshServer& server) {
        ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
        ASSERT_EQ(client.Authenticate("admin", "camera-pass", ts::ssh::kUserAuthKeyboardInteractive), 0);
    }
};

}  // namespace

// The camera takes no more upload (its server stops reading): the tunnel thread waits instead of
// spinning on the write, and a stop request ends it at once.
TEST_F(TunnelFlow, UploadThatTheCameraStopsTakingNeitherSpinsNorHoldsTheStop) {
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    Sink sink;  // goes first: the server's send to it ends with it
    LogCapture logs;
    SshClient client(&log);
    connectClient(client, server);
    const uint16_t a = freePort();
    ASSERT_EQ(client.StartTunnel({{"localhost", a, "localhost", sink.port()}}), 0);
    plat::Socket s = dial(a);
    ASSERT_NE(s, plat::kInvalidSocket);
    std::atomic<long long> sent{0};
    std::thread writer([&] {
        std::vector<char> chunk(1 << 20, 'u');
        for (int i = 0; i < 128; ++i) {
            plat::IoResult r = plat::sendAll(s, chunk.data(), chunk.size());
            if (r.n <= 0) break;
            sent += r.n;
        }
    });
    // Until every buffer on the way is full and the writer stands still.
    long long before = -1;
    for (int i = 0; i < 100 && sent.load() != before; ++i) {
        before = sent.load();
        plat::sleepMs(300);
    }
    ASSERT_LT(sent.load(), 128ll << 20) << "the upload never stalled";
    const double cpu0 = processCpuSeconds();
    plat::sleepMs(1000);
    EXPECT_LT(processCpuSeconds() - cpu0, 0.3) << "the tunnel thread spins while the camera takes nothing";

    const uint64_t t0 = plat::monotonicMs();
    EXPECT_EQ(client.StopTunnel(), 0);
    EXPECT_LT(plat::monotonicMs() - t0, 2000u);
    EXPECT_FALSE(logs.has("<StopTunnel>: tunnel thread still running"));
    plat::shutdownSocket(s);
    writer.join();
    plat::closeSocket(s);
}

// A local reader that stops reading its stream for a while holds no other channel, and gets every byte
// once it reads again.
TEST_F(TunnelFlow, SlowLocalReaderHoldsNoOtherChannelAndLosesNothing) {
    const uint64_t streamBytes = 24u << 20;
    EchoService echo(streamBytes);
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    SshClient client(&log);
    connectClient(client, server);
    const uint16_t a = freePort(), b = freePort();
    ASSERT_EQ(client.StartTunnel(
                  {{"localhost", a, "localhost", echo.port()}, {"localhost", b, "localhost", echo.port()}}),
              0);
    plat::SocketHandle slow(plat::tcpSocket());
    plat::setRecvBuffer(slow.get(), 64 * 1024);
    ASSERT_EQ(plat::connectTo(slow.get(), kLoopback, a), plat::NetError::None);
    plat::setRecvTimeout(slow.get(), 5000);
    plat::SocketHandle fast(dial(b));
    ASSERT_TRUE(fast.valid());
    ASSERT_LT(echoMs(fast.get()), 2000u);  // the channel is open

    // The stream starts and its reader reads nothing for three seconds.
    ASSERT_EQ(plat::sendAll(slow.get(), "S", 1).n, 1);
    const uint64_t pauseEnd = plat::monotonicMs() + 3000;
    uint64_t worst = 0;
    int echoes = 0;
    while (plat::monotonicMs() < pauseEnd) {
        worst = std::max(worst, echoMs(fast.get()));
        ++echoes;
        plat::sleepMs(50);
    }
    EXPECT_LT(worst, 900u) << "an echo waited on the slow reader (" << echoes << " echoes)";

    std::vector<uint8_t> down(streamBytes);
    ASSERT_TRUE(recvExactly(slow.get(), down.data(), down.size())) << "the stream was dropped";
    size_t bad = 0;
    for (size_t i = 0; i < down.size(); ++i) bad += down[i] != EchoService::pattern(i);
    EXPECT_EQ(bad, 0u);
    char c;
    EXPECT_EQ(plat::recvBytes(slow.get(), &c, 1).n, 0);  // and then its end
}

// Keep-alives ask for a reply: an idle camera that answers keeps its tunnel past the silence limit, and
// one that stops answering loses every forwarded socket within 8 s.
TEST_F(TunnelFlow, CameraThatStopsAnsweringClosesEveryForwardedSocket) {
    EchoService echo;
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    LogCapture logs;
    SshClient client(&log);
    connectClient(client, server);
    const uint16_t a = freePort(), b = freePort();
    ASSERT_EQ(client.StartTunnel(
                  {{"localhost", a, "localhost", echo.port()}, {"localhost", b, "localhost", echo.port()}}),
              0);
    plat::SocketHandle s1(dial(a)), s2(dial(b));
    ASSERT_LT(echoMs(s1.get()), 2000u);
    ASSERT_LT(echoMs(s2.get()), 2000u);
    plat::sleepMs(ts::ssh::sshTiming().silenceMs + 1000);  // idle, but the camera answers
    EXPECT_LT(echoMs(s1.get()), 2000u);
    EXPECT_FALSE(logs.has("FAILED[keepalive.]"));

    server.freezeSessions(true);
    const uint64_t t0 = plat::monotonicMs();
    for (plat::Socket s : {s1.get(), s2.get()}) {
        plat::setRecvTimeout(s, 10000);
        char c;
        EXPECT_LE(plat::recvBytes(s, &c, 1).n, 0);
    }
    const uint64_t took = plat::monotonicMs() - t0;
    EXPECT_GE(took, 5000u);
    EXPECT_LE(took, 8000u);
    EXPECT_TRUE(logs.has("<RunTunnelCore>: FAILED[keepalive.] nothing heard for ["));
    // A new local connection gets no channel on the lost session.
    plat::SocketHandle s3(dial(a));
    char c;
    EXPECT_LE(plat::recvBytes(s3.get(), &c, 1).n, 0);
    server.freezeSessions(false);
    const uint64_t t1 = plat::monotonicMs();
    client.Disconnect();
    EXPECT_LT(plat::monotonicMs() - t1, 3000u);
}

// The caller holds a forward's port as bound (16 bits): a listener port past 65535 is still found.
TEST_F(TunnelFlow, ChangeDstPortFindsTheForwardByItsBoundPort) {
    EchoService echo;
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    SshClient client(&log);
    connectClient(client, server);
    const uint16_t a = freePort();
    ASSERT_EQ(client.StartTunnel({{"localhost", 65536u + a, "localhost", 1}}), 0);
    ASSERT_EQ(client.boundPorts(), std::vector<uint16_t>{a});
    EXPECT_EQ(client.ChangeDstPort(a, echo.port()), 0);
    EXPECT_EQ(client.ChangeDstPort(65536u + a, echo.port()), -1);
    plat::SocketHandle s(dial(a));
    ASSERT_LT(echoMs(s.get()), 2000u);
    auto reqs = server.channelRequests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].port, echo.port());
}
