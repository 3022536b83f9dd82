// Windows Sockets 2 behind the platform interface. WSAGetLastError is translated once, here, into
// NetError. Windows cannot report whether a socket is non-blocking, so the mode set through
// setNonBlocking is remembered per socket.
#include "platform/platform.h"
#include "platform/win32/winsock.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace plat {
namespace {

SOCKET sk(Socket s) {
    return static_cast<SOCKET>(s);
}

// Guards the set below. Both are created on first use, so they work even when called during static
// initialization.
std::mutex& modeMutex() {
    static std::mutex m;
    return m;
}
std::unordered_set<Socket>& nonBlockingSockets() {
    static std::unordered_set<Socket> set;
    return set;
}

// Only non-blocking sockets are stored; absence from the set means blocking. Erasing a socket that
// was never stored does nothing.
void rememberMode(Socket s, bool nonBlocking) {
    std::lock_guard<std::mutex> lock(modeMutex());
    if (nonBlocking)
        nonBlockingSockets().insert(s);
    else
        nonBlockingSockets().erase(s);
}

// With SO_RCVTIMEO a blocking call that runs out fails with WSAETIMEDOUT; WSAEWOULDBLOCK only comes
// from non-blocking sockets (nothing yet, or a connect in progress).
NetError mapWsa(int e) {
    // The first group is not a failure of the connection: the caller may wait and try again. The
    // Reset group gathers the codes that mean the connection is gone or was never there.
    switch (e) {
        case 0:
            return NetError::None;
        case WSAEWOULDBLOCK:
        case WSAEINPROGRESS:
        case WSAEALREADY:
            return NetError::WouldBlock;
        case WSAETIMEDOUT:
            return NetError::TimedOut;
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAENOTCONN:
        case WSAENETRESET:
        case WSAESHUTDOWN:
        case WSAEDISCON:
            return NetError::Reset;
        default:
            return NetError::Other;
    }
}

// Must run straight after the failing call on the same thread, because another Winsock call in
// between could replace the error code.
IoResult fail() {
    IoResult r;
    r.n = -1;
    r.err = mapWsa(::WSAGetLastError());
    return r;
}

IoResult done(long long n) {
    IoResult r;
    r.n = n;
    return r;
}

// The two arguments differ in byte order: addr is stored as it comes, while port is given in host
// order and swapped here.
sockaddr_in makeAddr(std::uint32_t addr, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;  // already in network order
    sa.sin_port = htons(port);
    return sa;
}

// The size handed to the system is that of T, so callers pick the exact type the option expects,
// such as DWORD or BOOL, rather than a C++ bool of one byte.
template <class T>
bool setOpt(Socket s, int level, int name, const T& value) {
    if (s == kInvalidSocket) return false;
    return ::setsockopt(sk(s), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// One call moves at most an int's worth of bytes.
int clampLen(std::size_t len) {
    // Longer requests are shortened, not refused, so the caller has to go by the returned count
    // and call again for the rest.
    return len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len);
}

timeval* toTimeval(std::uint32_t ms, timeval* tv) {
    // UINT32_MAX means no limit, which select expresses as a null pointer. Other values are split:
    // 1500 ms becomes 1 s and 500000 us.
    if (ms == UINT32_MAX) return nullptr;
    tv->tv_sec = static_cast<long>(ms / 1000);
    tv->tv_usec = static_cast<long>((ms % 1000) * 1000);
    return tv;
}

// A failed non-blocking connect shows in the exception set, not as writable: both count as ready, and
// connectResult tells them apart.
int waitOne(Socket s, bool write, std::uint32_t ms) {
    if (s == kInvalidSocket) return -1;
    fd_set main, except;
    FD_ZERO(&main);
    FD_ZERO(&except);
    FD_SET(sk(s), &main);
    FD_SET(sk(s), &except);
    timeval tv{};
    // Winsock ignores the first argument. The result counts entries over all sets, so one socket
    // present in two of them gives 2; the return below reduces that to 1.
    int rc = ::select(0, write ? nullptr : &main, write ? &main : nullptr, &except, toTimeval(ms, &tv));
    if (rc == SOCKET_ERROR) return -1;
    return rc > 0 ? 1 : 0;
}

}  // namespace

bool netStartup() {
    // Every successful start has to be matched by one netCleanup, as Winsock counts them.
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 0), &data) == 0;
}

void netCleanup() {
    ::WSACleanup();
}

// The raw Winsock code, not a NetError; it is only meaningful right after the failing call.
int lastSocketError() {
    return ::WSAGetLastError();
}

Socket tcpSocket() {
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, kSocketFlags);
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s);
}

Socket udpSocket() {
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, kSocketFlags);
    return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s);
}

void closeSocket(Socket s) {
    if (s == kInvalidSocket) return;
    // Forget the mode before closing. Once the handle is closed the system may give the same value
    // to a new socket on another thread, and a late erase would drop that socket's entry.
    rememberMode(s, false);
    ::closesocket(sk(s));
}

// Ends both directions but keeps the handle and its remembered mode; closeSocket is still needed.
void shutdownSocket(Socket s) {
    if (s == kInvalidSocket) return;
    ::shutdown(sk(s), SD_BOTH);
}

IoResult sendBytes(Socket s, const void* data, std::size_t len) {
    int n = ::send(sk(s), static_cast<const char*>(data), clampLen(len), 0);
    return n == SOCKET_ERROR ? fail() : done(n);
}

// On a TCP socket, n == 0 with a non-empty buffer means the peer has ended its side; it is not
// reported as an error.
IoResult recvBytes(Socket s, void* buf, std::size_t len) {
    int n = ::recv(sk(s), static_cast<char*>(buf), clampLen(len), 0);
    return n == SOCKET_ERROR ? fail() : done(n);
}

// The bytes stay queued, so the next recvBytes returns them again.
IoResult peekBytes(Socket s, void* buf, std::size_t len) {
    int n = ::recv(sk(s), static_cast<char*>(buf), clampLen(len), MSG_PEEK);
    return n == SOCKET_ERROR ? fail() : done(n);
}

// Winsock has no per-call MSG_DONTWAIT: a readiness look without waiting first, so the socket's mode is
// never touched (another thread may be using it).
IoResult peekNow(Socket s, void* buf, std::size_t len) {
    const int ready = waitOne(s, false, 0);
    if (ready < 0) return fail();
    if (ready == 0) {
        IoResult r;
        r.n = -1;
        r.err = NetError::WouldBlock;
        return r;
    }
    // An ended connection also counts as readable, so this can return 0 bytes rather than
    // WouldBlock.
    return peekBytes(s, buf, len);
}

IoResult sendGather(Socket s, const IoSlice* slices, std::size_t count) {
    // The limit keeps the loop below inside the fixed array bufs. A null slices pointer is
    // accepted only with a count of 0.
    if (count > kMaxIoSlices || (count && !slices)) {
        IoResult r;
        r.n = -1;
        r.err = NetError::Other;
        return r;
    }
    WSABUF bufs[kMaxIoSlices];
    for (std::size_t i = 0; i < count; ++i) {
        // WSABUF holds a 32-bit length. An oversized slice is refused, not clamped, because
        // shortening one slice and then sending the next would leave a hole in the stream.
        if (slices[i].len > 0xFFFFFFFFu) {
            IoResult r;
            r.n = -1;
            r.err = NetError::Other;
            return r;
        }
        // WSABUF has no const pointer; sending only reads the data.
        bufs[i].buf = static_cast<CHAR*>(const_cast<void*>(slices[i].data));
        bufs[i].len = static_cast<ULONG>(slices[i].len);
    }
    DWORD sent = 0;
    if (::WSASend(sk(s), bufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == SOCKET_ERROR)
        return fail();
    return done(sent);
}

IoResult sendTo(Socket s, const void* data, std::size_t len, std::uint32_t addr, std::uint16_t port) {
    sockaddr_in sa = makeAddr(addr, port);
    int n = ::sendto(sk(s), static_cast<const char*>(data), clampLen(len), 0,
                     reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return n == SOCKET_ERROR ? fail() : done(n);
}

IoResult recvFrom(Socket s, void* buf, std::size_t len, std::uint32_t* addr, std::uint16_t* port) {
    sockaddr_in sa{};
    int sl = sizeof sa;
    int n =
        ::recvfrom(sk(s), static_cast<char*>(buf), clampLen(len), 0, reinterpret_cast<sockaddr*>(&sa), &sl);
    if (n == SOCKET_ERROR) {
        // A datagram longer than the buffer arrives cut short, as it does on POSIX.
        if (::WSAGetLastError() != WSAEMSGSIZE) return fail();
        n = clampLen(len);
    }
    if (addr) *addr = sa.sin_addr.s_addr;
    if (port) *port = ntohs(sa.sin_port);
    return done(n);
}

// Windows takes the time-outs as a DWORD of milliseconds.
bool setRecvTimeout(Socket s, std::uint32_t ms) {
    // A value of 0 means no time limit to Winsock, not an immediate return.
    return setOpt(s, SOL_SOCKET, SO_RCVTIMEO, DWORD{ms});
}
bool setSendTimeout(Socket s, std::uint32_t ms) {
    return setOpt(s, SOL_SOCKET, SO_SNDTIMEO, DWORD{ms});
}

bool setNonBlocking(Socket s, bool on) {
    if (s == kInvalidSocket) return false;
    u_long mode = on ? 1 : 0;
    if (::ioctlsocket(sk(s), FIONBIO, &mode) != 0) return false;
    // Recorded only after the system accepted the change, so a failed call leaves the old mode on
    // record.
    rememberMode(s, on);
    return true;
}

// Answers from the remembered set, not from the system: a mode changed by a direct ioctlsocket
// call elsewhere would not show here.
bool isNonBlocking(Socket s) {
    if (s == kInvalidSocket) return false;
    std::lock_guard<std::mutex> lock(modeMutex());
    return nonBlockingSockets().count(s) != 0;
}

bool setNoDelay(Socket s, bool on) {
    return setOpt(s, IPPROTO_TCP, TCP_NODELAY, BOOL{on ? TRUE : FALSE});
}

bool setQuickAck(Socket s) {
    if (s == kInvalidSocket) return false;
    // A frequency of 1 asks for an acknowledgement of every segment instead of delayed ones.
    DWORD frequency = 1;
    DWORD returned = 0;
    return ::WSAIoctl(sk(s), SIO_TCP_SET_ACK_FREQUENCY, &frequency, sizeof frequency, nullptr, 0, &returned,
                      nullptr, nullptr) == 0;
}

bool rearmQuickAck(Socket) {
    return true;  // the ACK frequency set once holds for the socket's life
}
bool keepQuickAck(Socket s) {
    return setQuickAck(s);
}

bool setReuseAddr(Socket s, bool on) {
    return setOpt(s, SOL_SOCKET, SO_REUSEADDR, BOOL{on ? TRUE : FALSE});
}
bool setKeepAlive(Socket s, bool on) {
    return setOpt(s, SOL_SOCKET, SO_KEEPALIVE, BOOL{on ? TRUE : FALSE});
}
bool setBroadcast(Socket s, bool on) {
    return setOpt(s, SOL_SOCKET, SO_BROADCAST, BOOL{on ? TRUE : FALSE});
}
bool setRecvBuffer(Socket s, int bytes) {
    return setOpt(s, SOL_SOCKET, SO_RCVBUF, bytes);
}

int recvBufferSize(Socket s) {
    int bytes = 0;
    int len = sizeof bytes;
    if (s == kInvalidSocket ||
        ::getsockopt(sk(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&bytes), &len) != 0)
        return -1;
    return bytes;
}

// The interface is chosen by its IPv4 address in network order; 0 leaves the choice to the system.
bool setMulticastInterface(Socket s, std::uint32_t ifaceAddr) {
    in_addr a{};
    a.s_addr = ifaceAddr;
    return setOpt(s, IPPROTO_IP, IP_MULTICAST_IF, a);
}

bool setMulticastTtl(Socket s, int ttl) {
    return setOpt(s, IPPROTO_IP, IP_MULTICAST_TTL, DWORD(ttl));
}

bool setMulticastLoop(Socket s, bool on) {
    return setOpt(s, IPPROTO_IP, IP_MULTICAST_LOOP, DWORD{on ? 1u : 0u});
}

// Both addresses are in network order. The membership belongs to this socket and ends when it is
// closed.
bool joinMulticast(Socket s, std::uint32_t group, std::uint32_t ifaceAddr) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = ifaceAddr;
    return setOpt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, m);
}

// Port 0 lets the system pick a free port, which localPort can then read.
bool bindTo(Socket s, std::uint32_t addr, std::uint16_t port) {
    if (s == kInvalidSocket) return false;
    sockaddr_in sa = makeAddr(addr, port);
    return ::bind(sk(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool listenOn(Socket s, int backlog) {
    return s != kInvalidSocket && ::listen(sk(s), backlog) == 0;
}

Socket acceptFrom(Socket s, std::uint32_t* peerAddr, std::uint16_t* peerPort) {
    if (s == kInvalidSocket) return kInvalidSocket;
    for (;;) {
        sockaddr_in sa{};
        int sl = sizeof sa;
        SOCKET c = ::accept(sk(s), reinterpret_cast<sockaddr*>(&sa), &sl);
        if (c != INVALID_SOCKET) {
            if (peerAddr) *peerAddr = sa.sin_addr.s_addr;
            if (peerPort) *peerPort = ntohs(sa.sin_port);
            // An accepted socket inherits the listening socket's mode.
            if (isNonBlocking(s)) rememberMode(static_cast<Socket>(c), true);
            return static_cast<Socket>(c);
        }
        // A reset here concerns a peer that left before it was accepted, not the listening socket,
        // so the loop goes on to the next connection. Other errors, including "nothing waiting" on
        // a non-blocking listener, end the call.
        if (::WSAGetLastError() != WSAECONNRESET) return kInvalidSocket;
    }
}

std::uint16_t localPort(Socket s) {
    if (s == kInvalidSocket) return 0;
    sockaddr_in sa{};
    int sl = sizeof sa;
    if (::getsockname(sk(s), reinterpret_cast<sockaddr*>(&sa), &sl) != 0 || sa.sin_family != AF_INET)
        return 0;
    return ntohs(sa.sin_port);
}

// On a non-blocking socket the usual answer is WouldBlock: the connect is under way. The caller
// then uses waitWritable and, once that reports ready, connectResult for the outcome.
NetError connectTo(Socket s, std::uint32_t addr, std::uint16_t port) {
    if (s == kInvalidSocket) return NetError::Other;
    sockaddr_in sa = makeAddr(addr, port);
    if (::connect(sk(s), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return NetError::None;
    return mapWsa(::WSAGetLastError());
}

NetError connectResult(Socket s) {
    if (s == kInvalidSocket) return NetError::Other;
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(sk(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
        return NetError::Other;
    if (err == 0) {
        // Writable without a pending error can still mean "not connected" (looked at too early).
        sockaddr_in sa{};
        int sl = sizeof sa;
        if (::getpeername(sk(s), reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
            return ::WSAGetLastError() == WSAENOTCONN ? NetError::WouldBlock : NetError::Other;
        }
        return NetError::None;
    }
    if (err == WSAEINPROGRESS || err == WSAEALREADY || err == WSAEWOULDBLOCK) return NetError::WouldBlock;
    return err == WSAETIMEDOUT ? NetError::TimedOut
                               : (err == WSAECONNRESET ? NetError::Reset : NetError::Other);
}

int waitReadable(Socket s, std::uint32_t ms) {
    return waitOne(s, false, ms);
}
int waitWritable(Socket s, std::uint32_t ms) {
    return waitOne(s, true, ms);
}

// select's sets hold at most FD_SETSIZE (64) sockets on Windows; more is refused.
int waitAnyReadable(const Socket* socks, std::size_t n, bool* ready, std::uint32_t ms) {
    // An empty list is refused as well, because Winsock's select fails when it has no socket to
    // watch.
    if (n == 0 || !socks || !ready || n > FD_SETSIZE) return -1;
    fd_set readSet, exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&exceptSet);
    for (std::size_t i = 0; i < n; ++i) {
        // Flags are cleared as the loop goes, so after an invalid socket the later ones keep their
        // old values; ready is meaningful only when the result is 0 or more.
        ready[i] = false;
        if (socks[i] == kInvalidSocket) return -1;
        FD_SET(sk(socks[i]), &readSet);
        FD_SET(sk(socks[i]), &exceptSet);
    }
    timeval tv{};
    int rc = ::select(0, &readSet, nullptr, &exceptSet, toTimeval(ms, &tv));
    if (rc == SOCKET_ERROR) return -1;
    if (rc == 0) return 0;
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // select leaves only the ready sockets in the sets. The exception set counts as ready too,
        // so the caller's next read can bring out the error.
        if (FD_ISSET(sk(socks[i]), &readSet) || FD_ISSET(sk(socks[i]), &exceptSet)) {
            ready[i] = true;
            ++count;
        }
    }
    // Counts sockets rather than returning rc, which would count a socket found in both sets
    // twice.
    return count;
}

int waitSockets(const Socket* socks, const std::uint8_t* want, std::uint8_t* ready, std::size_t n,
                std::uint32_t ms) {
    if (!socks || !want || !ready || n > FD_SETSIZE) return -1;
    fd_set readSet, writeSet, exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    std::size_t watched = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ready[i] = 0;
        if (!want[i]) continue;
        if (socks[i] == kInvalidSocket) return -1;
        if (want[i] & kWaitRead) FD_SET(sk(socks[i]), &readSet);
        if (want[i] & kWaitWrite) FD_SET(sk(socks[i]), &writeSet);
        FD_SET(sk(socks[i]), &exceptSet);
        ++watched;
    }
    timeval tv{};
    if (watched == 0) {
        // select() refuses empty sets here: the wait is a plain sleep.
        if (ms != UINT32_MAX) ::Sleep(ms);
        return 0;
    }
    int rc = ::select(0, &readSet, &writeSet, &exceptSet, toTimeval(ms, &tv));
    if (rc == SOCKET_ERROR) return -1;
    if (rc == 0) return 0;
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!want[i]) continue;
        const bool broken = FD_ISSET(sk(socks[i]), &exceptSet) != 0;
        if ((want[i] & kWaitRead) && (broken || FD_ISSET(sk(socks[i]), &readSet))) ready[i] |= kWaitRead;
        if ((want[i] & kWaitWrite) && (broken || FD_ISSET(sk(socks[i]), &writeSet))) ready[i] |= kWaitWrite;
        if (ready[i]) ++count;
    }
    return count;
}

}  // namespace plat
