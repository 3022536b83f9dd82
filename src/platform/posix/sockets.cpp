// POSIX sockets behind the platform interface. errno is translated once, here, into NetError.
#include "platform/platform.h"
#include "platform/posix/poll_wait.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace plat {
namespace {

// kInvalidSocket becomes descriptor -1, which the system refuses with EBADF; the send and receive
// calls without a check of their own therefore report Other.
int fd(Socket s) {
    return static_cast<int>(s);
}

// EAGAIN means "timed out" on a blocking socket with SO_RCVTIMEO/SO_SNDTIMEO and "nothing yet" on a
// non-blocking one, so the socket's own mode decides.
NetError mapErrno(int e, Socket s) {
    // The error number arrives by value because isNonBlocking calls fcntl, which may overwrite
    // errno before the mapping is finished.
    switch (e) {
        case 0:
            return NetError::None;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Compiled only where the two numbers differ, since a repeated case label is an error.
        case EWOULDBLOCK:
#endif
            return isNonBlocking(s) ? NetError::WouldBlock : NetError::TimedOut;
        case EINPROGRESS:
        case EALREADY:
            // A blocking connect with SO_SNDTIMEO that ran out also reports EINPROGRESS.
            return isNonBlocking(s) ? NetError::WouldBlock : NetError::TimedOut;
        case ETIMEDOUT:
            return NetError::TimedOut;
        case ECONNRESET:
        case EPIPE:
        case ECONNABORTED:
        // A stream socket that was never connected also lands here, so Reset does not prove that a
        // connection once existed.
        case ENOTCONN:
        case ENETRESET:
            return NetError::Reset;
        default:
            return NetError::Other;
    }
}

// Call this straight after the failed system call, before anything else can change errno.
IoResult fail(Socket s) {
    IoResult r;
    r.n = -1;
    r.err = mapErrno(errno, s);
    return r;
}

IoResult done(long long n) {
    IoResult r;
    r.n = n;
    return r;
}

sockaddr_in makeAddr(std::uint32_t addr, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;  // already in network order
    sa.sin_port = htons(port);
    return sa;
}

// The option's size is taken from T, so callers must pass exactly the type the option expects,
// such as int, timeval or ip_mreq.
template <class T>
bool setOpt(Socket s, int level, int name, const T& value) {
    if (s == kInvalidSocket) return false;
    return ::setsockopt(fd(s), level, name, &value, sizeof value) == 0;
}

bool setTimeout(Socket s, int name, std::uint32_t ms) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us; 0 leaves both fields zero, which the system takes as no
    // time-out.
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setOpt(s, SOL_SOCKET, name, tv);
}

// The sockets keepQuickAck marked, by descriptor: a bit each below kMarkBits, which every receive looks
// at without a lock, and a locked set for the rare descriptor above.
constexpr int kMarkBits = 1 << 16;
std::atomic<std::uint64_t> gQuickAckBits[kMarkBits / 64];
std::atomic<int> gQuickAckHighCount{0};
std::mutex gQuickAckHighMu;
std::set<int> gQuickAckHigh;

bool quickAckMarked(int f) {
    if (f >= 0 && f < kMarkBits)
        return ((gQuickAckBits[f >> 6].load(std::memory_order_relaxed) >> (f & 63)) & 1u) != 0;
    if (gQuickAckHighCount.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> lock(gQuickAckHighMu);
    return gQuickAckHigh.count(f) != 0;
}

void markQuickAck(int f, bool on) {
    if (f < 0) return;
    if (f < kMarkBits) {
        const std::uint64_t bit = std::uint64_t{1} << (f & 63);
        if (on) {
            gQuickAckBits[f >> 6].fetch_or(bit, std::memory_order_relaxed);
        } else if (gQuickAckBits[f >> 6].load(std::memory_order_relaxed) & bit) {
            gQuickAckBits[f >> 6].fetch_and(~bit, std::memory_order_relaxed);
        }
        return;
    }
    if (!on && gQuickAckHighCount.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard<std::mutex> lock(gQuickAckHighMu);
    if (on) {
        gQuickAckHigh.insert(f);
    } else {
        gQuickAckHigh.erase(f);
    }
    gQuickAckHighCount.store(static_cast<int>(gQuickAckHigh.size()), std::memory_order_relaxed);
}

int waitOne(Socket s, short events, std::uint32_t ms) {
    if (s == kInvalidSocket) return -1;
    pollfd p{fd(s), events, 0};
    int rc = pollFor(&p, 1, ms);
    if (rc <= 0) return rc;
    // poll reports POLLNVAL, POLLERR and POLLHUP without being asked; only the first, a descriptor
    // that is not open, becomes an error of the wait itself.
    if (p.revents & POLLNVAL) return -1;
    return 1;  // ready, or an error/hang-up that the next call will report
}

}  // namespace

bool netStartup() {
    return true;
}
void netCleanup() {}

// Read this before any other call, even closing the socket, because that may replace errno.
int lastSocketError() {
    return errno;
}

Socket tcpSocket() {
    // Setting close-on-exec at creation leaves no moment in which another thread's fork and exec
    // could inherit the descriptor.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? kInvalidSocket : s;
}

Socket udpSocket() {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    return s < 0 ? kInvalidSocket : s;
}

void closeSocket(Socket s) {
    if (s == kInvalidSocket) return;
    markQuickAck(fd(s), false);
    ::close(fd(s));  // never retried on EINTR: the descriptor is gone either way on Linux
}

void shutdownSocket(Socket s) {
    if (s == kInvalidSocket) return;
    ::shutdown(fd(s), SHUT_RDWR);
}

// EINTR means that nothing was sent yet, so repeating the call cannot duplicate data. A short
// count is returned as it is; sendAll builds its loop on that.
IoResult sendBytes(Socket s, const void* data, std::size_t len) {
    for (;;) {
        ssize_t n = ::send(fd(s), data, len, MSG_NOSIGNAL);
        if (n >= 0) return done(n);
        if (errno != EINTR) return fail(s);
    }
}

IoResult recvBytes(Socket s, void* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::recv(fd(s), buf, len, 0);
        if (n > 0 && quickAckMarked(fd(s))) rearmQuickAck(s);
        if (n >= 0) return done(n);
        if (errno != EINTR) return fail(s);
    }
}

IoResult peekBytes(Socket s, void* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::recv(fd(s), buf, len, MSG_PEEK);
        if (n >= 0) return done(n);
        if (errno != EINTR) return fail(s);
    }
}

IoResult peekNow(Socket s, void* buf, std::size_t len) {
    for (;;) {
        // MSG_DONTWAIT affects this call alone and leaves the socket's mode as it was. On a
        // blocking socket with nothing to read, mapErrno therefore yields TimedOut rather than
        // WouldBlock.
        ssize_t n = ::recv(fd(s), buf, len, MSG_PEEK | MSG_DONTWAIT);
        if (n >= 0) return done(n);
        if (errno != EINTR) return fail(s);
    }
}

IoResult sendGather(Socket s, const IoSlice* slices, std::size_t count) {
    // The iovec array below has kMaxIoSlices entries, so a larger count is refused before anything
    // is written; null slices are accepted only with a count of 0.
    if (count > kMaxIoSlices || (count && !slices)) {
        IoResult r;
        r.n = -1;
        r.err = NetError::Other;
        return r;
    }
    iovec iov[kMaxIoSlices];
    for (std::size_t i = 0; i < count; ++i) {
        // iovec has no const form; the cast is harmless because sendmsg only reads the blocks.
        iov[i].iov_base = const_cast<void*>(slices[i].data);
        iov[i].iov_len = slices[i].len;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
        ssize_t n = ::sendmsg(fd(s), &msg, MSG_NOSIGNAL);
        // With slices of 10 and 20 bytes, a result of 15 means the first went whole and 5 bytes of
        // the second; the caller has to resume from there.
        if (n >= 0) return done(n);
        if (errno != EINTR) return fail(s);
    }
}

IoResult sendTo(Socket s, const void* data, std::size_t len, std::uint32_t addr, std::uint16_t port) {
    sockaddr_in sa = makeAddr(addr, port);
    for (;;) {
        ssize_t n =
            ::sendto(fd(s), data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        if (n >= 0) return done(n);
        if (errno != EINTR) return fail(s);
    }
}

IoResult recvFrom(Socket s, void* buf, std::size_t len, std::uint32_t* addr, std::uint16_t* port) {
    for (;;) {
        sockaddr_in sa{};
        // recvfrom overwrites the length, so it is set again on each pass.
        socklen_t sl = sizeof sa;
        ssize_t n = ::recvfrom(fd(s), buf, len, 0, reinterpret_cast<sockaddr*>(&sa), &sl);
        if (n >= 0) {
            if (addr) *addr = sa.sin_addr.s_addr;
            if (port) *port = ntohs(sa.sin_port);
            // On a datagram socket a count of 0 is an empty datagram, not a closed peer.
            return done(n);
        }
        if (errno != EINTR) return fail(s);
    }
}

bool setRecvTimeout(Socket s, std::uint32_t ms) {
    return setTimeout(s, SO_RCVTIMEO, ms);
}
bool setSendTimeout(Socket s, std::uint32_t ms) {
    return setTimeout(s, SO_SNDTIMEO, ms);
}

bool setNonBlocking(Socket s, bool on) {
    if (s == kInvalidSocket) return false;
    int flags = ::fcntl(fd(s), F_GETFL, 0);
    if (flags < 0) return false;
    // The other status flags are carried over, and the second fcntl is skipped when the mode is
    // already right.
    int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return want == flags || ::fcntl(fd(s), F_SETFL, want) == 0;
}

bool isNonBlocking(Socket s) {
    if (s == kInvalidSocket) return false;
    int flags = ::fcntl(fd(s), F_GETFL, 0);
    // A failed query counts as blocking, which makes mapErrno choose TimedOut for EAGAIN.
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

bool setNoDelay(Socket s, bool on) {
    return setOpt(s, IPPROTO_TCP, TCP_NODELAY, int{on ? 1 : 0});
}
bool setQuickAck(Socket s) {
    return setOpt(s, IPPROTO_TCP, TCP_QUICKACK, int{1});
}
bool rearmQuickAck(Socket s) {
    return setOpt(s, IPPROTO_TCP, TCP_QUICKACK, int{1});
}
bool keepQuickAck(Socket s) {
    if (s == kInvalidSocket) return false;
    markQuickAck(fd(s), true);
    return setQuickAck(s);
}
bool setReuseAddr(Socket s, bool on) {
    return setOpt(s, SOL_SOCKET, SO_REUSEADDR, int{on ? 1 : 0});
}
bool setKeepAlive(Socket s, bool on) {
    return setOpt(s, SOL_SOCKET, SO_KEEPALIVE, int{on ? 1 : 0});
}
bool setBroadcast(Socket s, bool on) {
    return setOpt(s, SOL_SOCKET, SO_BROADCAST, int{on ? 1 : 0});
}
bool setRecvBuffer(Socket s, int bytes) {
    return setOpt(s, SOL_SOCKET, SO_RCVBUF, bytes);
}

int recvBufferSize(Socket s) {
    int bytes = 0;
    socklen_t len = sizeof bytes;
    if (s == kInvalidSocket || ::getsockopt(fd(s), SOL_SOCKET, SO_RCVBUF, &bytes, &len) != 0) return -1;
    return bytes;
}

bool setMulticastInterface(Socket s, std::uint32_t ifaceAddr) {
    in_addr a{};
    a.s_addr = ifaceAddr;
    return setOpt(s, IPPROTO_IP, IP_MULTICAST_IF, a);
}

bool setMulticastTtl(Socket s, int ttl) {
    return setOpt(s, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

bool setMulticastLoop(Socket s, bool on) {
    // This option is passed as a single byte, unlike the int switches above.
    return setOpt(s, IPPROTO_IP, IP_MULTICAST_LOOP, static_cast<unsigned char>(on ? 1 : 0));
}

bool joinMulticast(Socket s, std::uint32_t group, std::uint32_t ifaceAddr) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    // An interface address of 0 leaves the choice of interface to the system.
    m.imr_interface.s_addr = ifaceAddr;
    return setOpt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, m);
}

bool bindTo(Socket s, std::uint32_t addr, std::uint16_t port) {
    if (s == kInvalidSocket) return false;
    sockaddr_in sa = makeAddr(addr, port);
    return ::bind(fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool listenOn(Socket s, int backlog) {
    return s != kInvalidSocket && ::listen(fd(s), backlog) == 0;
}

Socket acceptFrom(Socket s, std::uint32_t* peerAddr, std::uint16_t* peerPort) {
    if (s == kInvalidSocket) return kInvalidSocket;
    for (;;) {
        sockaddr_in sa{};
        socklen_t sl = sizeof sa;
        int c = ::accept4(fd(s), reinterpret_cast<sockaddr*>(&sa), &sl, SOCK_CLOEXEC);
        if (c >= 0) {
            if (peerAddr) *peerAddr = sa.sin_addr.s_addr;
            if (peerPort) *peerPort = ntohs(sa.sin_port);
            return c;
        }
        // ECONNABORTED means a queued connection vanished before it was accepted; the listener
        // itself still works, so the next one is tried. On a non-blocking listener an empty queue
        // ends the loop with kInvalidSocket.
        if (errno != EINTR && errno != ECONNABORTED) return kInvalidSocket;
    }
}

std::uint16_t localPort(Socket s) {
    if (s == kInvalidSocket) return 0;
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    // After a bind to port 0 this is how the port picked by the system is learned.
    if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&sa), &sl) != 0 || sa.sin_family != AF_INET)
        return 0;
    return ntohs(sa.sin_port);
}

NetError connectTo(Socket s, std::uint32_t addr, std::uint16_t port) {
    if (s == kInvalidSocket) return NetError::Other;
    sockaddr_in sa = makeAddr(addr, port);
    if (::connect(fd(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return NetError::None;
    if (errno == EINTR) {
        // The connect goes on in the background; a blocking caller expects the outcome.
        if (isNonBlocking(s)) return NetError::WouldBlock;
        // A second connect() would report EALREADY, so the outcome is awaited without limit and
        // then read from the socket.
        if (waitWritable(s, UINT32_MAX) < 0) return NetError::Other;
        return connectResult(s);
    }
    return mapErrno(errno, s);
}

NetError connectResult(Socket s) {
    if (s == kInvalidSocket) return NetError::Other;
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so the reason for a failure is available once; a second
    // call would find 0 and depend on the peer check below.
    if (::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return NetError::Other;
    if (err == 0) {
        // Writable without a pending error can still mean "not connected" (e.g. polled too early).
        sockaddr_in sa{};
        socklen_t sl = sizeof sa;
        if (::getpeername(fd(s), reinterpret_cast<sockaddr*>(&sa), &sl) != 0) return NetError::Other;
        return NetError::None;
    }
    // A pending in-progress state is not a failure of its own; everything else counts as not connected.
    if (err == EINPROGRESS || err == EALREADY) return NetError::WouldBlock;
    // A refused connection comes out as Other, as does everything else not named here; this
    // mapping is narrower than mapErrno's.
    return err == ETIMEDOUT ? NetError::TimedOut : (err == ECONNRESET ? NetError::Reset : NetError::Other);
}

int waitReadable(Socket s, std::uint32_t ms) {
    return waitOne(s, POLLIN, ms);
}
int waitWritable(Socket s, std::uint32_t ms) {
    return waitOne(s, POLLOUT, ms);
}

int waitAnyReadable(const Socket* socks, std::size_t n, bool* ready, std::uint32_t ms) {
    if (n == 0 || !socks || !ready) return -1;
    // Up to 64 sockets are polled from the stack; only larger sets cost an allocation.
    constexpr std::size_t kOnStack = 64;
    pollfd local[kOnStack];
    std::vector<pollfd> more;
    pollfd* fds = local;
    if (n > kOnStack) {
        more.resize(n);
        fds = more.data();
    }
    for (std::size_t i = 0; i < n; ++i) {
        ready[i] = false;
        // Returning here leaves the later ready entries unwritten, so the array has meaning only
        // when the result is 0 or more.
        if (socks[i] == kInvalidSocket) return -1;
        fds[i] = pollfd{fd(socks[i]), POLLIN, 0};
    }
    int rc = pollFor(fds, static_cast<nfds_t>(n), ms);
    if (rc <= 0) return rc;
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (fds[i].revents & POLLNVAL) return -1;
        // A hang-up or error counts as ready because a receive would return at once. Data on the
        // first of three sockets and a hang-up on the third give true, false, true and a count of
        // 2.
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLRDHUP)) {
            ready[i] = true;
            ++count;
        }
    }
    return count;
}

int waitSockets(const Socket* socks, const std::uint8_t* want, std::uint8_t* ready, std::size_t n,
                std::uint32_t ms) {
    if (!socks || !want || !ready) return -1;
    constexpr std::size_t kOnStack = 64;
    pollfd local[kOnStack];
    std::vector<pollfd> more;
    pollfd* fds = local;
    if (n > kOnStack) {
        more.resize(n);
        fds = more.data();
    }
    for (std::size_t i = 0; i < n; ++i) {
        ready[i] = 0;
        if (want[i] && socks[i] == kInvalidSocket) return -1;
        const short events =
            static_cast<short>(((want[i] & kWaitRead) ? POLLIN : 0) | ((want[i] & kWaitWrite) ? POLLOUT : 0));
        fds[i] = pollfd{want[i] ? fd(socks[i]) : -1, events, 0};
    }
    int rc = pollFor(fds, static_cast<nfds_t>(n), ms);
    if (rc <= 0) return rc;
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const short r = fds[i].revents;
        if (r & POLLNVAL) return -1;
        const bool broken = (r & (POLLHUP | POLLERR)) != 0;
        if ((want[i] & kWaitRead) && (broken || (r & (POLLIN | POLLRDHUP)))) ready[i] |= kWaitRead;
        if ((want[i] & kWaitWrite) && (broken || (r & POLLOUT))) ready[i] |= kWaitWrite;
        if (ready[i]) ++count;
    }
    return count;
}

}  // namespace plat
