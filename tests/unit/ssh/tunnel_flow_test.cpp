// The tunnel under a camera or a host that stops taking bytes: a closed channel window, a slow local
// reader, a camera that stops answering, and a forward retargeted by its bound port.

#include <cstring>

#include "ssh_fixture.h"

using namespace sshtest;
using ts::ssh::SshClient;

namespace {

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

using TunnelFlow = SshTest;

// At once: echoBytes echoed through up, and the echo service's stream of streamBytes read from down.
// Both arrive whole.
void expectBulkBothWays(plat::Socket up, plat::Socket down, size_t echoBytes, uint64_t streamBytes) {
    ASSERT_EQ(plat::sendAll(down, "S", 1).n, 1);
    std::vector<uint8_t> out(echoBytes);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
    std::thread writer([&] { plat::sendAll(up, out.data(), out.size()); });
    std::vector<uint8_t> stream(streamBytes);
    std::thread reader([&] { recvExactly(down, stream.data(), stream.size()); });
    std::vector<uint8_t> back(out.size());
    const bool echoed = recvExactly(up, back.data(), back.size());
    writer.join();
    reader.join();
    ASSERT_TRUE(echoed) << "the echo lost bytes";
    EXPECT_TRUE(back == out) << "the echo came back changed";
    size_t bad = 0;
    for (size_t i = 0; i < stream.size(); ++i) bad += stream[i] != EchoService::pattern(i);
    EXPECT_EQ(bad, 0u) << "the stream came down changed";
}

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
    Upload upload(s);
    ASSERT_TRUE(upload.stalls()) << "the upload never stalled";
    const double cpu0 = processCpuSeconds();
    plat::sleepMs(1000);
    EXPECT_LT(processCpuSeconds() - cpu0, 0.3) << "the tunnel thread spins while the camera takes nothing";

    const uint64_t t0 = plat::monotonicMs();
    EXPECT_EQ(client.StopTunnel(), 0);
    EXPECT_LT(plat::monotonicMs() - t0, 2000u);
    EXPECT_FALSE(logs.has("<StopTunnel>: tunnel thread still running"));
    plat::shutdownSocket(s);
    upload.join();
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

// The SSH socket takes some sends only in part or not at all, as a camera's slow link does, so the
// library keeps a packet half sent (channel data, a window adjust, a keep-alive, an EOF) that only the
// call which made it may finish. Every byte still passes both ways on every channel, through idle
// seconds with keep-alives and through channels closing, and a new channel works afterwards.
TEST_F(TunnelFlow, PacketsTheSshSocketTakesInPiecesLoseNothing) {
    ts::ssh::setSshLibraryPath(TS_STALLING_SSHLIB);
    void* module = plat::loadLibrary(TS_STALLING_SSHLIB);
    ASSERT_NE(module, nullptr);
    auto every = reinterpret_cast<void (*)(int)>(plat::findSymbol(module, "stalling_every"));
    auto held = reinterpret_cast<unsigned (*)()>(plat::findSymbol(module, "stalling_held"));
    ASSERT_TRUE(every && held);
    const uint64_t streamBytes = 6u << 20;
    EchoService echo(streamBytes);
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    {
        SshClient client(&log);
        connectClient(client, server);
        const uint16_t a = freePort(), b = freePort();
        ASSERT_EQ(client.StartTunnel({{"localhost", a, "localhost", echo.port()},
                                      {"localhost", b, "localhost", echo.port()}}),
                  0);
        plat::SocketHandle up(dial(a)), down(dial(b)), small(dial(a));
        ASSERT_TRUE(up.valid() && down.valid() && small.valid());
        ASSERT_LT(echoMs(small.get()), 2000u);
        every(3);
        const unsigned heldBefore = held();

        // Bulk both ways at once: an echo of 3 MiB on one channel, 6 MiB down on another.
        expectBulkBothWays(up.get(), down.get(), 3u << 20, streamBytes);
        if (HasFatalFailure()) return;

        // Small messages through idle seconds, while keep-alives go out in pieces too: one left half
        // sent holds every other send until its next interval finishes it.
        plat::setRecvTimeout(small.get(), 15000);
        for (int i = 0; i < 12; ++i) {
            char msg[64], got[64];
            for (size_t k = 0; k < sizeof msg; ++k) msg[k] = static_cast<char>('a' + (i + k) % 26);
            ASSERT_EQ(plat::sendAll(small.get(), msg, sizeof msg).n, static_cast<long long>(sizeof msg));
            ASSERT_TRUE(recvExactly(small.get(), got, sizeof got)) << "message " << i << " was lost";
            ASSERT_EQ(std::memcmp(msg, got, sizeof msg), 0) << "message " << i;
            plat::sleepMs(200);
        }

        // Channels closing in pieces leave the session usable, and new channels open in pieces too,
        // through the library's own wait, which sends keep-alives meanwhile: each one echoes.
        up.reset();
        down.reset();
        small.reset();
        EXPECT_TRUE(eventually([&] { return server.openChannels() == 0; }));
        for (int i = 0; i < 6; ++i) {
            plat::SocketHandle again(dial(a));
            ASSERT_TRUE(again.valid());
            plat::setRecvTimeout(again.get(), 15000);
            ASSERT_LT(echoMs(again.get()), 15000u) << "channel " << i << " does not work";
            plat::sleepMs(200);
        }
        EXPECT_GT(held() - heldBefore, 100u) << "the sends never stalled";
        every(0);
        EXPECT_EQ(client.StopTunnel(), 0);
        client.Disconnect();
    }
    every(0);
    plat::freeLibrary(module);
}

namespace {

// Passes the SSH connection through, reading the client's side slowly: small receive buffers and a
// pause after every few kilobytes, so the client's sends fill its socket and come back short.
class SlowRelay {
  public:
    explicit SlowRelay(uint16_t serverPort) : serverPort_(serverPort) {
        sock_.reset(plat::tcpSocket());
        plat::setRecvBuffer(sock_.get(), 4096);
        plat::bindTo(sock_.get(), kLoopback, 0);
        plat::listenOn(sock_.get(), 4);
        port_ = plat::localPort(sock_.get());
        thread_ = std::thread([this] { run(); });
    }
    ~SlowRelay() {
        stop_ = true;
        thread_.join();
        for (auto& t : pumps_) t.join();
    }
    uint16_t port() const { return port_; }

  private:
    void run() {
        while (!stop_) {
            if (plat::waitReadable(sock_.get(), 50) <= 0) continue;
            auto client = std::make_shared<plat::SocketHandle>(plat::acceptFrom(sock_.get()));
            auto server = std::make_shared<plat::SocketHandle>(plat::tcpSocket());
            if (plat::connectTo(server->get(), kLoopback, serverPort_) != plat::NetError::None) continue;
            pumps_.emplace_back([this, client, server] { pump(client->get(), server->get(), true); });
            pumps_.emplace_back([this, client, server] { pump(server->get(), client->get(), false); });
        }
    }
    void pump(plat::Socket from, plat::Socket to, bool slow) {
        std::vector<char> buf(slow ? 2048 : 65536);
        unsigned n = 0;
        while (!stop_) {
            if (plat::waitReadable(from, 50) <= 0) continue;
            plat::IoResult r = plat::recvBytes(from, buf.data(), buf.size());
            if (r.n <= 0 || plat::sendAll(to, buf.data(), static_cast<size_t>(r.n)).n < 0) break;
            if (slow && ++n % 16 == 0) plat::sleepMs(20);
        }
        plat::shutdownSocket(to);
    }
    uint16_t serverPort_;
    plat::SocketHandle sock_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> pumps_;
};

}  // namespace

// Through a real socket that a slow reader fills, the tunnel's writes come back short time and again:
// an echo and a download at once still arrive whole.
TEST_F(TunnelFlow, SshSocketThatASlowPeerFillsLosesNothing) {
    const uint64_t streamBytes = 8u << 20;
    EchoService echo(streamBytes);
    emu::SshServer server(config());
    ASSERT_TRUE(server.start());
    SlowRelay relay(server.port());
    SshClient client(&log);
    ASSERT_EQ(client.Connect("127.0.0.1", relay.port()), 0);
    ASSERT_EQ(client.Authenticate("admin", "camera-pass", ts::ssh::kUserAuthKeyboardInteractive), 0);
    const uint16_t a = freePort(), b = freePort();
    ASSERT_EQ(client.StartTunnel(
                  {{"localhost", a, "localhost", echo.port()}, {"localhost", b, "localhost", echo.port()}}),
              0);
    plat::SocketHandle up(dial(a)), down(dial(b));
    ASSERT_TRUE(up.valid() && down.valid());
    plat::setRecvTimeout(up.get(), 15000);
    plat::setRecvTimeout(down.get(), 15000);
    expectBulkBothWays(up.get(), down.get(), 4u << 20, streamBytes);
    EXPECT_EQ(client.StopTunnel(), 0);
    client.Disconnect();
}
