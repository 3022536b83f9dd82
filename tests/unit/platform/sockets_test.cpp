// Socket behaviour on real loopback connections: the error vocabulary, connect results, peer close and
// reset, SIGPIPE, and waiting on several sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform.h"

using namespace plat;

namespace {

// Kept in network byte order, so it can be passed to the socket calls and compared with the
// addresses they give back without converting.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A listener on a free loopback port and one accepted connection.
struct Pair {
    Socket listener = kInvalidSocket;
    Socket client = kInvalidSocket;
    Socket server = kInvalidSocket;
    std::uint16_t port = 0;

    // The order matters: port 0 lets the system pick a free port, so the number can only be read
    // back after the bind, and the client needs it to connect. One thread is enough for both ends,
    // because the kernel completes the handshake into the listen queue before acceptFrom is
    // called.
    Pair() {
        listener = tcpSocket();
        EXPECT_TRUE(bindTo(listener, kLoopback, 0));
        EXPECT_TRUE(listenOn(listener, 4));
        port = localPort(listener);
        client = tcpSocket();
        EXPECT_EQ(connectTo(client, kLoopback, port), NetError::None);
        std::uint32_t peer = 0;
        std::uint16_t peerPort = 0;
        server = acceptFrom(listener, &peer, &peerPort);
        EXPECT_NE(server, kInvalidSocket);
        EXPECT_EQ(peer, kLoopback);
        EXPECT_NE(peerPort, 0);
    }
    // A test that closes one of the ends itself must set that field to kInvalidSocket, which
    // closeSocket ignores. Otherwise the same number would be closed twice, and by then it may
    // belong to another socket.
    ~Pair() {
        closeSocket(client);
        closeSocket(server);
        closeSocket(listener);
    }
};

// A loopback port on which nobody listens.
std::uint16_t closedPort() {
    // The bind makes the system choose a port that is free; since listen is never called, a
    // connect to it finds nobody to accept.
    Socket s = tcpSocket();
    bindTo(s, kLoopback, 0);
    std::uint16_t port = localPort(s);
    closeSocket(s);
    return port;
}

// Linger switched on with a time of zero makes the close drop the connection with a reset instead
// of the orderly end. This only sets the option, so it must come before closeSocket on the same
// socket.
void resetOnClose(Socket s) {
    linger l{1, 0};
    ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

TEST(Sockets, DataFlowsBothWaysAndSendAllMovesEverything) {
    Pair p;
    std::vector<unsigned char> big(4 * 1024 * 1024);
    // The cast keeps the value modulo 256, so i = 37 gives 259 and is stored as 3. As 7 is odd,
    // 256 neighbouring bytes all differ, and lost or swapped pieces show up in the comparison
    // unless they shift the data by a multiple of 256.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> got;
    // The receiving side needs its own thread: 4 MiB may not fit in the socket buffers, and a
    // blocking sendAll would then wait forever for someone to drain them.
    std::thread reader([&] {
        unsigned char buf[65536];
        // The loop ends by count because the client stays open and no end of stream will come. An
        // error or an early end breaks out, so the join below cannot hang on it.
        while (got.size() < big.size()) {
            IoResult r = recvBytes(p.server, buf, sizeof buf);
            if (r.n <= 0) break;
            got.insert(got.end(), buf, buf + r.n);
        }
    });
    IoResult r = sendAll(p.client, big.data(), big.size());
    // The reader fills got without a lock, so it may only be looked at after the join.
    reader.join();
    EXPECT_EQ(r.n, static_cast<long long>(big.size()));
    EXPECT_EQ(r.err, NetError::None);
    EXPECT_TRUE(got == big);
}

TEST(Sockets, ReceiveTimeOutOnBlockingSocketIsTimedOut) {
    Pair p;
    ASSERT_TRUE(setRecvTimeout(p.client, 100));
    EXPECT_FALSE(isNonBlocking(p.client));
    std::uint64_t start = monotonicMs();
    char buf[8];
    IoResult r = recvBytes(p.client, buf, sizeof buf);
    EXPECT_EQ(r.n, -1);
    EXPECT_EQ(r.err, NetError::TimedOut);
    // Ten milliseconds of slack for the granularity of the timer and the clock; the point is that
    // the call really waited.
    EXPECT_GE(monotonicMs() - start, 90u);
}

TEST(Sockets, EmptyNonBlockingSocketIsWouldBlockEvenWithATimeOut) {
    Pair p;
    ASSERT_TRUE(setRecvTimeout(p.client, 100));
    // The receive time-out stays set while the mode changes. Linux reports both cases with the
    // same errno, so the mode of the socket has to decide between WouldBlock and TimedOut.
    ASSERT_TRUE(setNonBlocking(p.client, true));
    EXPECT_TRUE(isNonBlocking(p.client));
    char buf[8];
    IoResult r = recvBytes(p.client, buf, sizeof buf);
    EXPECT_EQ(r.n, -1);
    EXPECT_EQ(r.err, NetError::WouldBlock);
    // Back to blocking: the same call is a time-out again.
    ASSERT_TRUE(setNonBlocking(p.client, false));
    EXPECT_EQ(recvBytes(p.client, buf, sizeof buf).err, NetError::TimedOut);
}

TEST(Sockets, PeekLeavesTheBytesForTheNextReceive) {
    Pair p;
    ASSERT_EQ(sendAll(p.server, "abcdef", 6).n, 6);
    // Waiting first makes sure the data has arrived, so the peek looks at a filled queue.
    ASSERT_EQ(waitReadable(p.client, 2000), 1);
    char buf[8] = {};
    EXPECT_EQ(peekBytes(p.client, buf, 3).n, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(recvBytes(p.client, buf, 6).n, 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST(Sockets, RefusedConnect) {
    const std::uint16_t port = closedPort();
    // Blocking: the failure comes back from the call.
    Socket b = tcpSocket();
    // The exact error is left open. WouldBlock is ruled out because a blocking connect has no
    // "still in progress" outcome.
    NetError blockingResult = connectTo(b, kLoopback, port);
    EXPECT_NE(blockingResult, NetError::None);
    EXPECT_NE(blockingResult, NetError::WouldBlock);
    closeSocket(b);

    // Non-blocking: it shows as writable, and the pending error says it failed.
    Socket s = tcpSocket();
    ASSERT_TRUE(setNonBlocking(s, true));
    NetError started = connectTo(s, kLoopback, port);
    if (started == NetError::WouldBlock) {
        // Writable only means that the attempt is over, not that it worked; connectResult has to
        // be asked which it was.
        ASSERT_EQ(waitWritable(s, 3000), 1);
        NetError result = connectResult(s);
        EXPECT_NE(result, NetError::None);
        EXPECT_NE(result, NetError::WouldBlock);
    } else {
        EXPECT_NE(started, NetError::None);  // refused at once is fine too
    }
    closeSocket(s);
}

TEST(Sockets, NonBlockingConnectThatSucceeds) {
    Socket listener = tcpSocket();
    ASSERT_TRUE(bindTo(listener, kLoopback, 0));
    ASSERT_TRUE(listenOn(listener, 1));
    Socket s = tcpSocket();
    ASSERT_TRUE(setNonBlocking(s, true));
    // Nobody accepts here: the listen queue alone completes the handshake. A loopback connect may
    // finish within the call, so None is as good as WouldBlock, and the wait then returns at once.
    NetError started = connectTo(s, kLoopback, localPort(listener));
    ASSERT_TRUE(started == NetError::None || started == NetError::WouldBlock);
    ASSERT_EQ(waitWritable(s, 3000), 1);
    EXPECT_EQ(connectResult(s), NetError::None);
    closeSocket(s);
    closeSocket(listener);
}

TEST(Sockets, PeerCloseReadsZeroAndPeerResetIsReset) {
    {
        Pair p;
        closeSocket(p.server);
        p.server = kInvalidSocket;
        char buf[8];
        ASSERT_EQ(waitReadable(p.client, 2000), 1);
        // An orderly close is reported as zero bytes, which is neither an error nor a time-out.
        EXPECT_EQ(recvBytes(p.client, buf, sizeof buf).n, 0);
    }
    {
        Pair p;
        resetOnClose(p.server);
        closeSocket(p.server);
        p.server = kInvalidSocket;
        char buf[8];
        ASSERT_EQ(waitReadable(p.client, 2000), 1);
        IoResult r = recvBytes(p.client, buf, sizeof buf);
        EXPECT_EQ(r.n, -1);
        EXPECT_EQ(r.err, NetError::Reset);
    }
}

TEST(Sockets, SendingToAClosedPeerFailsWithoutSigpipe) {
    // The default action of SIGPIPE ends the process; the test only survives when no signal comes.
    struct sigaction old {};
    // The default action is set explicitly because a process can inherit an ignored SIGPIPE from
    // its parent, which would hide a signal. The disposition belongs to the whole process, so the
    // old one is put back at the end.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    Pair p;
    resetOnClose(p.server);
    closeSocket(p.server);
    p.server = kInvalidSocket;
    char chunk[1024] = {};
    IoResult r;
    // The first sends may still be accepted while the reset is on its way. Up to 100 tries, 1 ms
    // apart, give it time to arrive, and the loop stops at the first failure so that r keeps that
    // error.
    for (int i = 0; i < 100; ++i) {
        r = sendBytes(p.client, chunk, sizeof chunk);
        if (r.n < 0) break;
        sleepMs(1);
    }
    EXPECT_EQ(r.n, -1);
    EXPECT_EQ(r.err, NetError::Reset);
    // Once the pending reset has been reported, Linux answers later sends with EPIPE, the case
    // that raises SIGPIPE. Both must come out as Reset.
    EXPECT_EQ(sendAll(p.client, chunk, sizeof chunk).err, NetError::Reset);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(Sockets, WaitAnyReadableTellsWhichSocketIsReady) {
    Pair a, b, c;
    Socket socks[3] = {a.client, b.client, c.client};
    // Starting from true, the false entries expected below show that the call also clears the
    // sockets that are not ready.
    bool ready[3] = {true, true, true};
    EXPECT_EQ(waitAnyReadable(socks, 3, ready, 50), 0);

    ASSERT_EQ(sendAll(b.server, "x", 1).n, 1);
    EXPECT_EQ(waitAnyReadable(socks, 3, ready, 2000), 1);
    EXPECT_FALSE(ready[0]);
    EXPECT_TRUE(ready[1]);
    EXPECT_FALSE(ready[2]);

    // A closed peer counts as readable, so the caller's receive sees the end.
    closeSocket(c.server);
    c.server = kInvalidSocket;
    char buf[4];
    // Readiness lasts as long as data is queued, so the "x" must be taken out first; otherwise b
    // would count again and the result would be 2 instead of 1.
    recvBytes(b.client, buf, 1);
    EXPECT_EQ(waitAnyReadable(socks, 3, ready, 2000), 1);
    EXPECT_TRUE(ready[2]);
    EXPECT_FALSE(ready[1]);

    // A socket that cannot be waited on gives -1, distinct from the 0 of a wait that ran out.
    Socket bad[1] = {kInvalidSocket};
    EXPECT_EQ(waitAnyReadable(bad, 1, ready, 10), -1);
}

TEST(Sockets, WaitsRunOutAndReportReady) {
    Pair p;
    EXPECT_EQ(waitReadable(p.client, 30), 0);
    // An idle connection has room in its send buffer, so it is writable straight away and the 30
    // ms are not used up.
    EXPECT_EQ(waitWritable(p.client, 30), 1);
    EXPECT_EQ(waitReadable(kInvalidSocket, 10), -1);
}

TEST(Sockets, UdpDatagramCarriesSourceAddressAndPort) {
    Socket rx = udpSocket();
    Socket tx = udpSocket();
    ASSERT_TRUE(bindTo(rx, kLoopback, 0));
    // The sender is bound too, so that its port is known and can be compared with the source port
    // the receiver is told.
    ASSERT_TRUE(bindTo(tx, kLoopback, 0));
    // Bounds the receive below: a datagram that never comes fails the test instead of hanging it.
    ASSERT_TRUE(setRecvTimeout(rx, 2000));
    EXPECT_EQ(sendTo(tx, "hello", 5, kLoopback, localPort(rx)).n, 5);
    char buf[16];
    std::uint32_t from = 0;
    std::uint16_t fromPort = 0;
    IoResult r = recvFrom(rx, buf, sizeof buf, &from, &fromPort);
    EXPECT_EQ(r.n, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(from, kLoopback);
    EXPECT_EQ(fromPort, localPort(tx));
    EXPECT_TRUE(setBroadcast(tx, true));
    EXPECT_TRUE(setMulticastTtl(tx, 4));
    EXPECT_TRUE(setMulticastLoop(tx, true));
    EXPECT_TRUE(setMulticastInterface(tx, kLoopback));
    closeSocket(rx);
    closeSocket(tx);
}

TEST(Sockets, OptionsOnAValidSocketAndAnInvalidOne) {
    Pair p;
    EXPECT_TRUE(setNoDelay(p.client, true));
    EXPECT_TRUE(setQuickAck(p.client));
    EXPECT_TRUE(setKeepAlive(p.client, true));
    EXPECT_TRUE(setReuseAddr(p.client, true));
    // Linux doubles the requested size for its own bookkeeping, so 65536 can read back as 131072.
    // That is why the check is for at least this much and not for equality.
    EXPECT_TRUE(setRecvBuffer(p.client, 64 << 10));
    // What was granted reads back: at least what was asked for below the system's cap.
    EXPECT_GE(recvBufferSize(p.client), 64 << 10);
    EXPECT_EQ(recvBufferSize(kInvalidSocket), -1);
    EXPECT_TRUE(setSendTimeout(p.client, 1000));
    // From here each call shows its own failure form for an invalid socket: false for the setters,
    // and 0 for the port, which no bound socket has.
    EXPECT_FALSE(setNoDelay(kInvalidSocket, true));
    EXPECT_FALSE(setRecvTimeout(kInvalidSocket, 1));
    EXPECT_FALSE(setNonBlocking(kInvalidSocket, true));
    EXPECT_EQ(localPort(kInvalidSocket), 0);
    closeSocket(kInvalidSocket);  // ignored
}

// What getsockopt(TCP_QUICKACK) reads: whether the kernel acknowledges at once now, rather than being in
// the request-and-answer mode in which it delays its ACKs.
bool acksAtOnce(Socket s) {
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &v, &len), 0);
    return v != 0;
}

// a asks, b answers at once, a reads the answer.
void exchange(Socket a, Socket b) {
    // A failed ASSERT leaves only this function, so a caller's loop runs on. The single byte each
    // way is what makes the connection look like request and answer to the kernel.
    char c = 'q';
    ASSERT_EQ(sendBytes(a, &c, 1).n, 1);
    ASSERT_EQ(recvBytes(b, &c, 1).n, 1);
    ASSERT_EQ(sendBytes(b, &c, 1).n, 1);
    ASSERT_EQ(recvBytes(a, &c, 1).n, 1);
}

// The marks go by descriptor: one below the fast table's end and one above it.
TEST(Sockets, KeptQuickAckIsSetAgainByEveryReceiveUntilTheClose) {
    for (int number : {900, 70000}) {
        SCOPED_TRACE(number);
        rlimit lim{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
        // The limit is one above the highest number allowed, so descriptor 900 needs a limit of at
        // least 901.
        if (lim.rlim_cur <= static_cast<rlim_t>(number)) {
            // Past the hard limit only as root.
            lim.rlim_cur = static_cast<rlim_t>(number) + 1;
            // The hard limit is only ever raised here, because setrlimit refuses a soft limit
            // above the hard one.
            lim.rlim_max = std::max(lim.rlim_max, lim.rlim_cur);
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
                std::printf("descriptor %d is past this process's limit: not checked\n", number);
                continue;
            }
        }
        Pair p;
        for (int round = 0; round < 2; ++round) {
            // round 1: the same number again after closeSocket, which must have taken the mark.
            const Socket c = ::dup2(static_cast<int>(p.client), number);
            ASSERT_EQ(c, number);
            bool delayed = false;
            // A new connection starts out acknowledging at once and needs some exchanges before it
            // delays. In round 1 the same loop is the actual check: if the mark had survived the
            // close, each receive on this number would set the option again and delayed would stay
            // false.
            for (int i = 0; i < 50 && !delayed; ++i) {
                exchange(c, p.server);
                delayed = !acksAtOnce(c);
            }
            ASSERT_TRUE(delayed) << "a plain socket that answers at once should delay its ACKs";
            if (round == 1) {
                closeSocket(c);
                break;
            }
            ASSERT_TRUE(keepQuickAck(c));
            // The kernel leaves the quick mode by itself, so setting the option once is not
            // enough. Checking after each exchange shows that the receive inside it has set the
            // option again.
            for (int i = 0; i < 20; ++i) {
                exchange(c, p.server);
                EXPECT_TRUE(acksAtOnce(c)) << "after receive " << i;
            }
            closeSocket(c);
        }
    }
}

// getaddrinfo's own answer: Windows gives the local machine for an empty name.
TEST(Addresses, EmptyNameDoesNotResolve) {
    std::uint32_t r = 0;
    EXPECT_FALSE(resolveIPv4("", &r));
}

TEST(Adapters, ListIncludesLoopbackFlaggedOncePerInterface) {
    std::vector<Adapter> list;
    ASSERT_TRUE(ipv4Adapters(&list));
    ASSERT_FALSE(list.empty());
    bool sawLoopback = false;
    for (size_t i = 0; i < list.size(); ++i) {
        // Compares each pair once; two entries with the same name would mean that one interface
        // was listed twice.
        for (size_t j = i + 1; j < list.size(); ++j) EXPECT_NE(list[i].name, list[j].name);
        if (list[i].loopback) {
            sawLoopback = true;
            EXPECT_EQ(reinterpret_cast<const unsigned char*>(&list[i].address)[0], 127);
            EXPECT_EQ(list[i].netmask, htonl(0xFF000000));
            EXPECT_TRUE(list[i].up);
        }
    }
    EXPECT_TRUE(sawLoopback);
    EXPECT_EQ(ipv4Adapters().size(), list.size());
}
