// Shared pieces of the SSH tests: our SSH library file, the emulated camera's SSH server, a loopback
// echo service behind it, log capture and counts of this process's descriptors and threads.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <cstring>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/free_port.h"
#include "common/process_counts.h"
#include "emulator/ssh_server.h"
#include "platform/platform.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_library.h"
#include "support/log.h"

namespace sshtest {

inline constexpr uint32_t kLoopback = 0x0100007F;

// The listing's own descriptor is left out of the fd count.
inline int openFds() {
    return testutil::countDir("/proc/self/fd") - 1;
}
inline int threads() {
    return testutil::countDir("/proc/self/task");
}
using testutil::eventually;
// A tunnel's local end, named before the tunnel listens on it.
inline uint16_t freePort() {
    return testutil::freeLoopbackPort();
}

// Collects log lines from construction to destruction. The destructor clears the sink instead of
// restoring an earlier one, so keep one capture alive at a time.
struct LogCapture {
    // Guards lines, because tunnel threads may log while the test thread searches.
    std::mutex mutex;
    std::vector<std::string> lines;
    LogCapture() { plat::setDebugSink(&sink, this); }
    ~LogCapture() { plat::setDebugSink(nullptr, nullptr); }
    static void sink(const char16_t* line, std::size_t len, void* ctx) {
        auto* self = static_cast<LogCapture*>(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back(plat::wideToNarrow(line, len));
    }
    // Matches a part of a single line; text that spans two lines is not found.
    bool has(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string s;
        for (const std::string& l : lines) s += l + "\n";
        return s;
    }
};

// Echoes every byte back, or, for a connection whose first byte is 'S', streams `streamBytes` of a
// known pattern and closes.
class EchoService {
  public:
    // Port 0 lets the system choose. The thread starts last, once the socket listens and port_ is
    // set.
    explicit EchoService(uint64_t streamBytes = 0) : streamBytes_(streamBytes) {
        sock_ = plat::tcpSocket();
        plat::setReuseAddr(sock_, true);
        plat::bindTo(sock_, kLoopback, 0);
        plat::listenOn(sock_, 16);
        port_ = plat::localPort(sock_);
        thread_ = std::thread([this] { serve(); });
    }
    // The accept thread is joined first, because it alone adds to conns_; only then can the
    // connection threads be walked and joined. The listening socket closes after its last user is
    // gone.
    ~EchoService() {
        stop_ = true;
        thread_.join();
        for (auto& t : conns_) t.join();
        plat::closeSocket(sock_);
    }
    uint16_t port() const { return port_; }
    // i * 7 alone repeats every 256 bytes; the shifted term adds 1 per 8192 bytes, so a block
    // moved by 8192 shows up. Byte 0 is 0 and byte 8192 is 1.
    static uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 7 + (i >> 13)) & 0xFF); }

  private:
    void serve() {
        while (!stop_) {
            if (plat::waitReadable(sock_, 50) <= 0) continue;
            plat::Socket c = plat::acceptFrom(sock_);
            if (c == plat::kInvalidSocket) continue;
            conns_.emplace_back([this, c] {
                std::vector<uint8_t> buf(65536);
                bool first = true;
                while (!stop_) {
                    int w = plat::waitReadable(c, 50);
                    if (w == 0) continue;
                    plat::IoResult r = plat::recvBytes(c, buf.data(), buf.size());
                    if (r.n <= 0) break;
                    if (first && buf[0] == 'S' && streamBytes_) {
                        std::vector<uint8_t> out(65536);
                        for (uint64_t off = 0; off < streamBytes_ && !stop_;) {
                            size_t n =
                                static_cast<size_t>(std::min<uint64_t>(out.size(), streamBytes_ - off));
                            for (size_t i = 0; i < n; ++i) out[i] = pattern(off + i);
                            if (plat::sendAll(c, out.data(), n).n < 0) break;
                            off += n;
                        }
                        break;
                    }
                    first = false;
                    if (plat::sendAll(c, buf.data(), static_cast<size_t>(r.n)).n < 0) break;
                }
                plat::closeSocket(c);
            });
        }
    }
    uint64_t streamBytes_;
    plat::Socket sock_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> conns_;
};

class SshTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ts::ssh::setSshLibraryPath(TS_SSHLIB_FILE);
        ts::ssh::resetSshTiming();
    }
    void TearDown() override {
        ts::ssh::resetSshTiming();
        ts::ssh::setSshLibraryPath("");
    }
    // A server whose "localhost" is loopback.
    static emu::SshServerConfig config() { return emu::SshServerConfig{}; }
    // Our client connected to the emulated camera's server and logged in as its admin.
    static void connectClient(ts::ssh::SshClient& client, emu::SshServer& server) {
        ASSERT_EQ(client.Connect("127.0.0.1", server.port()), 0);
        ASSERT_EQ(client.Authenticate("admin", "camera-pass", ts::ssh::kUserAuthKeyboardInteractive), 0);
    }
    ts::LogTarget log{0x1234, ts::logcat::kSshFailure | ts::logcat::kSshProgress | ts::logcat::kSshDetail};
};

// Connects a plain client socket to 127.0.0.1:port.
inline plat::Socket dial(uint16_t port) {
    plat::Socket s = plat::tcpSocket();
    if (plat::connectTo(s, kLoopback, port) != plat::NetError::None) {
        plat::closeSocket(s);
        return plat::kInvalidSocket;
    }
    // A tunnel that never answers then fails the test after 5 s instead of hanging it.
    plat::setRecvTimeout(s, 5000);
    return s;
}

// TCP may deliver the bytes in pieces, hence the loop. End of stream, an error or the receive
// time-out returns false, with the buffer possibly part filled.
inline bool recvExactly(plat::Socket s, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        plat::IoResult r = plat::recvBytes(s, p, n);
        if (r.n <= 0) return false;
        p += r.n;
        n -= static_cast<size_t>(r.n);
    }
    return true;
}

// An upload into s from a thread of its own, 1 MiB a send, until 128 MiB are sent or a send fails.
class Upload {
  public:
    static constexpr long long kTotal = 128ll << 20;
    explicit Upload(plat::Socket s) : s_(s) {
        thread_ = std::thread([this] {
            std::vector<char> chunk(1 << 20, 'u');
            for (long long done = 0; done < kTotal; done += static_cast<long long>(chunk.size())) {
                plat::IoResult r = plat::sendAll(s_, chunk.data(), chunk.size());
                if (r.n <= 0) break;
                sent_ += r.n;
            }
        });
    }
    // A test that ended early must not leave the writer blocked on a full socket.
    ~Upload() {
        if (!thread_.joinable()) return;
        plat::shutdownSocket(s_);
        thread_.join();
    }
    // Waits until every buffer on the way is full and the writer stands still (300 ms without a byte, 30 s
    // at most); false when the whole upload went through instead.
    bool stalls() {
        long long before = -1;
        for (int i = 0; i < 100 && sent_.load() != before; ++i) {
            before = sent_.load();
            plat::sleepMs(300);
        }
        return sent_.load() < kTotal;
    }
    // After the socket was shut down or closed at the far end.
    void join() { thread_.join(); }

  private:
    plat::Socket s_;
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

// This process's CPU seconds, user and system.
inline double processCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Milliseconds for one small echo through the socket (UINT64_MAX when it fails).
inline uint64_t echoMs(plat::Socket s) {
    const uint64_t t0 = plat::monotonicMs();
    char out[100], back[100];
    std::memset(out, 'e', sizeof out);
    if (plat::sendAll(s, out, sizeof out).n != static_cast<long long>(sizeof out)) return UINT64_MAX;
    if (!recvExactly(s, back, sizeof back)) return UINT64_MAX;
    return plat::monotonicMs() - t0;
}

}  // namespace sshtest
