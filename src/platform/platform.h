// The only interface between the adaptor and the operating system. Everything above this layer talks
// to sockets, threads, clocks, loaded libraries and the debug output through these functions; the
// implementation lives in posix/ (and win32/ for the Windows build), chosen by the build.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {

// ---------------------------------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------------------------------

using Socket = std::intptr_t;
constexpr Socket kInvalidSocket = -1;

// The system's own socket type, for libraries that take one (libssh2).
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif
inline NativeSocket nativeSocket(Socket s) {
    return static_cast<NativeSocket>(s);
}

// One error vocabulary for every socket call, mapped once from errno (or WSAGetLastError).
enum class NetError {
    None = 0,
    TimedOut,    // a blocking call with a time-out ran out (SO_RCVTIMEO's EAGAIN counts here)
    WouldBlock,  // a non-blocking call has nothing yet / a connect is in progress
    Reset,       // the peer reset or closed the connection under us (ECONNRESET, EPIPE, ...)
    Other,
    Cancelled,  // connectBounded only: the caller's cancel flag ended the wait
};

// Result of a send or receive: n >= 0 bytes moved (0 from a receive means the peer closed),
// or n == -1 with err saying why.
struct IoResult {
    long long n = 0;
    NetError err = NetError::None;
};

bool netStartup();  // WSAStartup on Windows; nothing to do on POSIX
void netCleanup();
// The socket layer's own number for the last failure (errno, WSAGetLastError), for log lines only.
int lastSocketError();

Socket tcpSocket();
Socket udpSocket();
void closeSocket(Socket s);  // kInvalidSocket is ignored
// Ends both directions of a connection while the descriptor stays ours (no reuse by another thread).
void shutdownSocket(Socket s);

// The one owner of a socket: closes it on destruction or reset, moves but never copies.
class SocketHandle {
  public:
    SocketHandle() noexcept = default;
    explicit SocketHandle(Socket s) noexcept : s_(s) {}
    ~SocketHandle() { reset(); }
    SocketHandle(SocketHandle&& other) noexcept : s_(other.release()) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    Socket get() const noexcept { return s_; }
    bool valid() const noexcept { return s_ != kInvalidSocket; }
    // Gives the socket up without closing it.
    Socket release() noexcept {
        Socket s = s_;
        s_ = kInvalidSocket;
        return s;
    }
    // Closes the socket held (if any) and takes s.
    void reset(Socket s = kInvalidSocket) noexcept {
        Socket old = s_;
        s_ = s;
        if (old != kInvalidSocket && old != s) closeSocket(old);
    }

  private:
    Socket s_ = kInvalidSocket;
};

// Every send passes MSG_NOSIGNAL: a camera that closed its end must not kill the host with SIGPIPE.
IoResult sendBytes(Socket s, const void* data, std::size_t len);  // one send() call
IoResult sendAll(Socket s, const void* data, std::size_t len);    // loops until all sent or error
IoResult recvBytes(Socket s, void* buf, std::size_t len);         // one recv() call
IoResult peekBytes(Socket s, void* buf, std::size_t len);         // one recv() with MSG_PEEK
// A peek that never waits, whatever the socket's mode (on Windows: non-blocking for the call, then back).
IoResult peekNow(Socket s, void* buf, std::size_t len);

// One gathered send (sendmsg here, WSASend on Windows) of up to kMaxIoSlices blocks, in order, without
// copying them together. Like sendBytes it may move fewer bytes than asked; n counts across the slices.
struct IoSlice {
    const void* data = nullptr;
    std::size_t len = 0;
};
constexpr std::size_t kMaxIoSlices = 16;
IoResult sendGather(Socket s, const IoSlice* slices, std::size_t count);
IoResult sendTo(Socket s, const void* data, std::size_t len, std::uint32_t addr, std::uint16_t port);
IoResult recvFrom(Socket s, void* buf, std::size_t len, std::uint32_t* addr, std::uint16_t* port);

// Addresses are u32 in network byte order (first octet in the lowest byte); ports in host order.
bool setRecvTimeout(Socket s, std::uint32_t ms);  // 0 = no time-out
bool setSendTimeout(Socket s, std::uint32_t ms);
bool setNonBlocking(Socket s, bool on);
bool isNonBlocking(Socket s);
bool setNoDelay(Socket s, bool on);
bool setQuickAck(Socket s);  // SIO_TCP_SET_ACK_FREQUENCY 1 on Windows, TCP_QUICKACK here
// setQuickAck for good. On Windows that is all: the option lasts. This kernel drops quick-ACK mode after
// a few segments, so s is also marked, and every recvBytes on it that takes data sets TCP_QUICKACK again
// (one system call more per receive); closeSocket clears the mark. False when the first set failed.
bool keepQuickAck(Socket s);
// TCP_QUICKACK again, which this kernel drops after a few segments; nothing to do on Windows, where
// setQuickAck's option lasts. One system call.
bool rearmQuickAck(Socket s);
bool setReuseAddr(Socket s, bool on);
bool setKeepAlive(Socket s, bool on);
bool setBroadcast(Socket s, bool on);
bool setRecvBuffer(Socket s, int bytes);
// The receive buffer the system granted (what SO_RCVBUF reads back; Linux counts its overhead in it,
// twice what was asked); -1 when it cannot be read.
int recvBufferSize(Socket s);
bool setMulticastInterface(Socket s, std::uint32_t ifaceAddr);
bool setMulticastTtl(Socket s, int ttl);
bool setMulticastLoop(Socket s, bool on);
bool joinMulticast(Socket s, std::uint32_t group, std::uint32_t ifaceAddr);

bool bindTo(Socket s, std::uint32_t addr, std::uint16_t port);
bool listenOn(Socket s, int backlog);
Socket acceptFrom(Socket s, std::uint32_t* peerAddr = nullptr, std::uint16_t* peerPort = nullptr);
std::uint16_t localPort(Socket s);  // 0 when unknown

// Connect: on a blocking socket it returns when connected or failed. On a non-blocking socket it
// returns None (connected at once) or WouldBlock (in progress; wait for writable, then connectResult).
NetError connectTo(Socket s, std::uint32_t addr, std::uint16_t port);
// After a non-blocking connect reported writable: the pending SO_ERROR (None when connected).
NetError connectResult(Socket s);

// Connects s (made non-blocking for the wait, restored after) to addr:port, waiting in slices of
// sliceMs up to totalMs in all; cancel (may be null) is looked at between slices.
// None when connected; TimedOut when the bound ran out; Other/Reset when refused or failed;
// Cancelled when cancel was seen set before a slice (the flag is left as it is, for the caller).
// A totalMs of 0 still looks once; a sliceMs of 0 waits the whole totalMs in one slice.
NetError connectBounded(Socket s, std::uint32_t addr, std::uint16_t port, std::uint32_t totalMs,
                        std::uint32_t sliceMs, const std::atomic<bool>* cancel);

// Waits on one socket: 1 ready, 0 timed out, -1 error. ms == UINT32_MAX waits without limit.
int waitReadable(Socket s, std::uint32_t ms);
int waitWritable(Socket s, std::uint32_t ms);
// Waits on several sockets for reading; ready[i] tells which. Returns the number ready, 0 on
// time-out, -1 on error. A peer's close or reset counts as readable (the receive then tells which).
// Implemented with poll(), so descriptors above select()'s FD_SETSIZE limit work too.
int waitAnyReadable(const Socket* socks, std::size_t n, bool* ready, std::uint32_t ms);
// The same for reading, writing or both: want[i] holds kWaitRead and/or kWaitWrite, ready[i] gets the
// directions that are ready (a close or reset shows as readable, and as writable when that is asked).
// A want of 0 leaves the socket out. Returns the number of sockets ready, 0 on time-out, -1 on error.
constexpr std::uint8_t kWaitRead = 1;
constexpr std::uint8_t kWaitWrite = 2;
int waitSockets(const Socket* socks, const std::uint8_t* want, std::uint8_t* ready, std::size_t n,
                std::uint32_t ms);

// A wake-up that a readiness wait can include, so a thread asleep on a socket can be told to look at
// its flags at once instead of waking on a timer.
// - Level-triggered: once signalled it stays so until reset(), so a signal given before the wait
//   starts is not lost, and several waits in a row all see it.
// - signal() may come from any thread, also while another thread waits; it never blocks and is cheap
//   to repeat. reset() and the waits belong to the waiting side.
// - valid() is false when the system refused the resource; signal() and reset() are then no-ops and
//   waitReadableOrWake fails with -1.
// On Linux an eventfd. On Windows a UDP socket on loopback connected to itself: signal() sends it a
// datagram and reset() drains it, so select() waits for it beside the watched socket and that socket's
// blocking mode is left alone (an event object would need WSAEventSelect, which makes it non-blocking).
class WakeEvent {
  public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    bool valid() const;
    void signal();
    void reset();
    bool signalled() const;  // looks without waiting

  private:
    friend int waitReadableOrWake(Socket s, const WakeEvent& wake, std::uint32_t ms);
    struct Impl;  // per platform
    std::unique_ptr<Impl> impl_;
};

// Waits until s is readable (a peer's close or reset counts, as in waitAnyReadable) or wake is
// signalled, at most ms (UINT32_MAX: no limit). 2 woken (looked at first: the socket may be ready too),
// 1 socket ready, 0 timed out, -1 error (invalid socket or wake event). The socket keeps its blocking
// mode and options.
int waitReadableOrWake(Socket s, const WakeEvent& wake, std::uint32_t ms);

// Text to address: dotted IPv4 only (four decimal octets, as inet_pton takes them), and name lookup
// (getaddrinfo, IPv4 results).
bool parseIPv4(const char* text, std::uint32_t* addr);
bool resolveIPv4(const char* host, std::uint32_t* addr);
std::string formatIPv4(std::uint32_t addr);  // "a.b.c.d"

// IPv4 adapters in the system's order, first address of each interface.
struct Adapter {
    std::string name;
    std::uint32_t address = 0;
    std::uint32_t netmask = 0;
    bool loopback = false;
    bool up = false;  // IFF_UP; listed either way, as the Windows list does
};
std::vector<Adapter> ipv4Adapters();
bool ipv4Adapters(std::vector<Adapter>* out);  // false when the system list cannot be read

// ---------------------------------------------------------------------------------------------------
// Threads, sleeps and clocks
// ---------------------------------------------------------------------------------------------------

// A thread that can be waited for with a limit. When the wait runs out, the thread is detached and
// left to finish on its own; its body must then only touch state it shares by ownership.
class Thread {
  public:
    Thread();
    ~Thread();  // joins when finished, otherwise detaches
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool start(std::function<void()> body);
    // True when the thread has finished within ms (and was joined). False: still running.
    bool join(std::uint32_t ms);
    bool running() const;
    bool started() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// A lock the same thread may take again (and must release as often): a Windows critical section, a
// recursive mutex here.
class RecursiveLock {
  public:
    RecursiveLock();
    ~RecursiveLock();
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;
    void lock();
    void unlock();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

void sleepMs(std::uint32_t ms);
std::uint64_t monotonicMs();
std::uint64_t wallMs();  // UTC milliseconds since 1970

struct LocalTime {
    int hour, minute, second, millisecond;
};
LocalTime localTime();

// ---------------------------------------------------------------------------------------------------
// Dynamic loading
// ---------------------------------------------------------------------------------------------------

void* loadLibrary(const std::string& path);  // null on failure
void* findSymbol(void* lib, const char* name);
void freeLibrary(void* lib);
std::string programDir();  // folder of the running program
std::string moduleDir();   // folder of the library this code is linked into
std::string currentDir();
extern const char* const kSharedLibrarySuffix;  // ".so" here, ".dll" on Windows
extern const char kPathSeparator;               // '/' here, '\\' on Windows
// Folders that our own library files are looked up in, in this order, each a full path: on Windows the
// host program's folder, then our DLL's; here our library's. Never the current folder or PATH, where
// anyone could plant a file.
std::vector<std::string> libraryFolders();

// ---------------------------------------------------------------------------------------------------
// Memory that crosses the host boundary
// ---------------------------------------------------------------------------------------------------

// Blocks the host may also hold, grow or free (image blocks, KsCommandData data, handed-over blocks)
// come from the host's C runtime heap: ucrtbase.dll's on Windows (resolved once; the DLL's own C
// library is another heap), the C library's here.
void* hostMalloc(std::size_t bytes);
void* hostRealloc(void* block, std::size_t bytes);
void hostFree(void* block);

// ---------------------------------------------------------------------------------------------------
// Debug output
// ---------------------------------------------------------------------------------------------------

// Writes one whole line (UTF-16, without its line end). By default it goes to stderr as UTF-8; a sink
// set here takes the lines instead (tests and tools). A null sink restores the default.
using DebugSink = void (*)(const char16_t* line, std::size_t len, void* context);
void setDebugSink(DebugSink sink, void* context);
void debugOutput(const char16_t* line, std::size_t len);

// ---------------------------------------------------------------------------------------------------
// Text conversion
// ---------------------------------------------------------------------------------------------------

// Narrow (UTF-8 here, the ANSI code page on Windows) to UTF-16. Converts srcLen bytes into dst of
// dstCap units and returns the units written; when dst is null or too small, returns 0 and sets
// *needed (when given) to the units required. Invalid sequences become U+FFFD.
std::size_t narrowToWide(const char* src, std::size_t srcLen, char16_t* dst, std::size_t dstCap,
                         std::size_t* needed = nullptr);
std::u16string narrowToWide(const char* src, std::size_t srcLen);
// As much of src as fits in dstCap units, never splitting a surrogate pair; returns the units written.
std::size_t narrowToWidePrefix(const char* src, std::size_t srcLen, char16_t* dst, std::size_t dstCap);
std::string wideToNarrow(const char16_t* src, std::size_t srcLen);

}  // namespace plat
