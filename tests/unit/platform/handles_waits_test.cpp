// The socket owner, the bounded connect, the gathered send and the wake-up of a readiness wait, on real
// loopback sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

using namespace plat;

namespace {

// Already in network byte order, and passed on like that to every bind and connect below.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// F_GETFD changes nothing and fails once the descriptor is closed. It goes by number only, so a
// number that has been given to a newer socket counts as open again.
bool isOpen(Socket s) {
    return ::fcntl(static_cast<int>(s), F_GETFD) != -1;
}

std::uint64_t msSince(std::chrono::steady_clock::time_point t0) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

struct Listener {
    SocketHandle s{tcpSocket()};
    std::uint16_t port = 0;
    explicit Listener(int backlog = 4) {
        EXPECT_TRUE(bindTo(s.get(), kLoopback, 0));
        EXPECT_TRUE(listenOn(s.get(), backlog));
        // Binding to port 0 lets the system choose a free port, so the number can only be asked
        // for after the bind.
        port = localPort(s.get());
    }
};

// The socket is bound but never listens, and its handle closes it on return, so a connect to the
// port is refused. The number is read before the handle goes.
std::uint16_t closedPort() {
    SocketHandle s(tcpSocket());
    bindTo(s.get(), kLoopback, 0);
    return localPort(s.get());
}

// A connected pair: client and the accepted end.
struct Pair {
    Listener l;
    SocketHandle client{tcpSocket()};
    SocketHandle server;
    Pair() {
        // The system completes the connection into the listen queue, so the connect returns before
        // anyone accepts and one thread can do both steps.
        EXPECT_EQ(connectTo(client.get(), kLoopback, l.port), NetError::None);
        server.reset(acceptFrom(l.s.get()));
        EXPECT_TRUE(server.valid());
    }
};

}  // namespace

TEST(SocketHandle, OwnsOneSocketThroughMovesResetsAndRelease) {
    Socket raw = tcpSocket();
    ASSERT_NE(raw, kInvalidSocket);
    {
        SocketHandle a(raw);
        SocketHandle b(std::move(a));
        EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_EQ(b.get(), raw);
        SocketHandle c;
        c = std::move(b);
        EXPECT_EQ(c.get(), raw);
        c = std::move(c);         // self-move keeps it
        EXPECT_EQ(c.get(), raw);  // NOLINT(bugprone-use-after-move)
        EXPECT_TRUE(isOpen(raw));
    }
    // This check has to come before the next tcpSocket call: a new descriptor takes the lowest
    // free number and would make raw look open again.
    EXPECT_FALSE(isOpen(raw));  // closed once, by the last owner

    Socket kept = tcpSocket();
    {
        SocketHandle h(kept);
        EXPECT_EQ(h.release(), kept);
        EXPECT_FALSE(h.valid());
    }
    EXPECT_TRUE(isOpen(kept));  // released sockets stay open
    SocketHandle h(kept);
    h.reset(kept);  // the same socket again is not closed under itself
    EXPECT_TRUE(isOpen(kept));
    // Opened while kept is still open, so the two numbers differ and the check on kept after the
    // reset means something.
    Socket other = tcpSocket();
    h.reset(other);
    EXPECT_FALSE(isOpen(kept));
    EXPECT_EQ(h.get(), other);
    h.reset();
    EXPECT_FALSE(isOpen(other));
    EXPECT_FALSE(h.valid());
}

TEST(ConnectBounded, OutcomesAndTheSocketModeAfterwards) {
    Listener l;
    const std::uint16_t refused = closedPort();
    struct Row {
        const char* name;
        std::uint16_t port;
        bool startNonBlocking;
        bool cancelled;
        NetError want;
    } rows[] = {
        {"connects, blocking kept", l.port, false, false, NetError::None},
        {"connects, non-blocking kept", l.port, true, false, NetError::None},
        {"refused", refused, false, false, NetError::Other},
        {"cancel already set", l.port, false, true, NetError::Cancelled},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SocketHandle s(tcpSocket());
        ASSERT_TRUE(setNonBlocking(s.get(), row.startNonBlocking));
        std::atomic<bool> cancel{row.cancelled};
        const auto t0 = std::chrono::steady_clock::now();
        // The bound is 3000 ms, looked at in slices of 1000. Connecting and being refused must
        // both end well before the first slice is over, as the time check below requires.
        NetError e = connectBounded(s.get(), kLoopback, row.port, 3000, 1000, &cancel);
        if (row.cancelled && e == NetError::None) continue;  // loopback may connect before the first slice
        if (row.want == NetError::Other)
            EXPECT_TRUE(e == NetError::Other || e == NetError::Reset) << static_cast<int>(e);
        else
            EXPECT_EQ(e, row.want);
        EXPECT_LT(msSince(t0), 1000u);
        // The mode the socket came in with has to be back afterwards, whatever the outcome,
        // including a refusal.
        EXPECT_EQ(isNonBlocking(s.get()), row.startNonBlocking);
        EXPECT_EQ(cancel.load(), row.cancelled);  // looked at, never cleared
    }
    EXPECT_EQ(connectBounded(kInvalidSocket, kLoopback, l.port, 100, 10, nullptr), NetError::Other);
}

TEST(ConnectBounded, UnansweredConnectEndsAtTheBoundOrAtACancelWithinASlice) {
    // A listener whose accept queue is full drops further SYNs: the connect hangs until our bound.
    Listener full(0);
    // The sockets are kept in the vector because closing one could free its place in the queue.
    // The first connect that times out shows that the queue is full.
    std::vector<SocketHandle> fillers;
    bool queueFull = false;
    for (int i = 0; i < 6 && !queueFull; ++i) {
        SocketHandle f(tcpSocket());
        queueFull = connectBounded(f.get(), kLoopback, full.port, 300, 100, nullptr) == NetError::TimedOut;
        fillers.push_back(std::move(f));
    }
    if (!queueFull) GTEST_SKIP() << "this kernel accepts connects beyond the listen queue";

    SocketHandle s(tcpSocket());
    auto t0 = std::chrono::steady_clock::now();
    // The bound is three slices of 150 ms, and the outcome is TimedOut only after all of them. The
    // lower limit of 440 leaves 10 ms for timer rounding.
    EXPECT_EQ(connectBounded(s.get(), kLoopback, full.port, 450, 150, nullptr), NetError::TimedOut);
    std::uint64_t ms = msSince(t0);
    EXPECT_GE(ms, 440u);
    EXPECT_LT(ms, 2000u);
    EXPECT_FALSE(isNonBlocking(s.get()));

    // The cancel comes at about 250 ms and is noticed at the end of a 100 ms slice, near 300 ms.
    // The lower limit shows that the connect did not end before the flag was set, the upper one
    // that it did not wait for its 10 second bound.
    SocketHandle c(tcpSocket());
    std::atomic<bool> cancel{false};
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        cancel.store(true);
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(connectBounded(c.get(), kLoopback, full.port, 10000, 100, &cancel), NetError::Cancelled);
    ms = msSince(t0);
    raiser.join();
    EXPECT_GE(ms, 240u);
    EXPECT_LT(ms, 1500u);
}

TEST(SendGather, SlicesArriveInOrderAsOneStream) {
    Pair p;
    const std::string head = "HEAD", empty, body(100000, 'b'), tail = "tail";
    // The zero-length slice stands in the middle on purpose: it must neither end the send nor
    // shift what follows. The whole comes to 4 + 100000 + 4 = 100008 bytes.
    IoSlice slices[] = {{head.data(), head.size()},
                        {empty.data(), 0},
                        {body.data(), body.size()},
                        {tail.data(), tail.size()}};
    std::string got;
    // Reads while the main thread sends, since a blocking send of more than the socket buffers
    // hold would otherwise never finish. got is looked at only after the join.
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < head.size() + body.size() + tail.size()) {
            IoResult r = recvBytes(p.server.get(), buf, sizeof buf);
            if (r.n <= 0) break;
            got.append(buf, static_cast<size_t>(r.n));
        }
    });
    std::size_t sent = 0;
    IoResult r = sendGather(p.client.get(), slices, 4);
    ASSERT_GT(r.n, 0);
    sent = static_cast<std::size_t>(r.n);
    // A short gathered send leaves the rest to the caller.
    std::string all = head + body + tail;
    if (sent < all.size()) {
        ASSERT_EQ(sendAll(p.client.get(), all.data() + sent, all.size() - sent).err, NetError::None);
    }
    reader.join();
    EXPECT_EQ(got, all);

    // The array has just four entries, so the count has to be refused before any slice beyond them
    // is read.
    EXPECT_EQ(sendGather(p.client.get(), slices, kMaxIoSlices + 1).n, -1);
    p.server.reset();
    // A closed peer fails the send without SIGPIPE (the test would die otherwise).
    IoResult last;
    // The first sends after the close may still succeed, because they only fill the local buffer
    // until the peer's reset arrives. Hence up to 50 tries, ending at the first failure.
    for (int i = 0; i < 50 && last.n >= 0; ++i) last = sendGather(p.client.get(), slices, 4);
    EXPECT_EQ(last.n, -1);
}

// The wait answers 0 when the time is up, 1 when the socket is ready, 2 when it was woken, and -1
// for an invalid socket.
TEST(WakeEvent, WakesAWaitAndStaysSetUntilReset) {
    Pair p;
    WakeEvent w;
    ASSERT_TRUE(w.valid());
    EXPECT_FALSE(w.signalled());
    EXPECT_EQ(waitReadableOrWake(p.client.get(), w, 20), 0);

    // Signalled twice but reset once below: signals do not add up, and a single reset clears them.
    w.signal();
    w.signal();
    EXPECT_TRUE(w.signalled());
    // UINT32_MAX means no time limit, so a lost signal would hang the test here instead of
    // returning 0.
    EXPECT_EQ(waitReadableOrWake(p.client.get(), w, UINT32_MAX), 2);
    EXPECT_EQ(waitReadableOrWake(p.client.get(), w, UINT32_MAX), 2);  // level, not edge
    w.reset();
    EXPECT_FALSE(w.signalled());
    EXPECT_EQ(waitReadableOrWake(p.client.get(), w, 20), 0);

    // A signal from another thread ends a wait without limit at once.
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        w.signal();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(waitReadableOrWake(p.client.get(), w, UINT32_MAX), 2);
    EXPECT_LT(msSince(t0), 1000u);
    signaller.join();
    w.reset();

    // Data, then the peer's close, show as a ready socket; the wake wins when both are there.
    ASSERT_EQ(sendAll(p.server.get(), "x", 1).n, 1);
    EXPECT_EQ(waitReadableOrWake(p.client.get(), w, 1000), 1);
    // The byte sent above is still unread, so socket and wake are both ready and the result shows
    // which one takes precedence.
    w.signal();
    EXPECT_EQ(waitReadableOrWake(p.client.get(), w, 1000), 2);
    w.reset();
    char c;
    // The byte has to be taken out before the peer closes, or the 1 below could come from leftover
    // data and not from the close. The receive of 0 bytes then confirms the end of the stream.
    ASSERT_EQ(recvBytes(p.client.get(), &c, 1).n, 1);
    p.server.reset();
    EXPECT_EQ(waitReadableOrWake(p.client.get(), w, 1000), 1);
    EXPECT_EQ(recvBytes(p.client.get(), &c, 1).n, 0);

    EXPECT_EQ(waitReadableOrWake(kInvalidSocket, w, 10), -1);
}
