// A scripted camera on loopback for the transport targets: it accepts the command and event channels
// of one ptpipconnection, plays the Init handshakes and answers operation requests, and lets a target
// put its input on either channel. Plain POSIX sockets: the harness sits outside the layers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ptpip/packets.h"
#include "ptpip/ptpip_connection.h"

namespace fuzz {

using namespace ts::ptpip;

inline void die(const char* what) {
    std::perror(what);
    std::abort();
}

// Reads exactly n bytes; false on EOF or error.
inline bool readExact(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool writeAll(int fd, const void* buf, size_t n) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One whole packet (length field first); false on EOF or a length below the header.
inline bool readPacket(int fd, std::vector<uint8_t>* out) {
    uint8_t head[8];
    if (!readExact(fd, head, 8)) return false;
    const uint32_t length = readU32(head);
    if (length < 8 || length > (1u << 24)) return false;
    out->assign(head, head + 8);
    out->resize(length);
    return readExact(fd, out->data() + 8, length - 8);
}

// Waits until the peer has read everything queued for it on fd's connection: the local end of the
// peer socket lives in this process, so its receive queue can be asked directly.
inline int peerDescriptor(int fd) {
    sockaddr_in mine{}, peer{};
    socklen_t len = sizeof mine;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
    for (int cand = 3; cand < 4096; ++cand) {
        if (cand == fd) continue;
        sockaddr_in a{}, b{};
        socklen_t la = sizeof a, lb = sizeof b;
        if (::getsockname(cand, reinterpret_cast<sockaddr*>(&a), &la) != 0 || a.sin_family != AF_INET)
            continue;
        if (a.sin_port != peer.sin_port || a.sin_addr.s_addr != peer.sin_addr.s_addr) continue;
        if (::getpeername(cand, reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
        if (b.sin_port == mine.sin_port) return cand;
    }
    return -1;
}

inline void waitDrained(int peerFd) {
    for (int i = 0; i < 20000; ++i) {  // at most about 2 s
        int queued = 0;
        if (::ioctl(peerFd, FIONREAD, &queued) != 0 || queued == 0) return;
        ::usleep(100);
    }
}

class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) die("socket");
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
        if (::listen(fd_, 16) != 0) die("listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // -1 when nobody connects within ms.
    int accept(int ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return -1;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) {
            int on = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        return c;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

inline std::vector<uint8_t> initCommandAck(uint32_t connection) {
    std::vector<uint8_t> p(28 + 2 * 5 + 4, 0);  // "CAM" and its terminator, then the version
    writeU32(p.data(), static_cast<uint32_t>(p.size()));
    writeU32(p.data() + 4, kInitCommandAck);
    writeU32(p.data() + 8, connection);
    const char16_t name[] = u"CAM";
    for (size_t i = 0; i < 4; ++i) writeU16(p.data() + 28 + 2 * i, name[i]);
    writeU32(p.data() + p.size() - 4, kProtocolVersion);
    return p;
}

inline std::vector<uint8_t> headerOnly(uint32_t type) {
    std::vector<uint8_t> p(8);
    writeU32(p.data(), 8);
    writeU32(p.data() + 4, type);
    return p;
}

inline std::vector<uint8_t> response(uint16_t code, uint32_t tid) {
    std::vector<uint8_t> p(14);
    writeU32(p.data(), 14);
    writeU32(p.data() + 4, kOperationResponse);
    writeU16(p.data() + 8, code);
    writeU32(p.data() + 10, tid);
    return p;
}

// StartData, one Data and EndData carrying payload, for transaction tid.
inline std::vector<uint8_t> dataPhase(uint32_t tid, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> out = buildStartData(tid, payload.size());
    auto d = buildData(tid, payload.data(), payload.size());
    out.insert(out.end(), d.begin(), d.end());
    auto e = buildEndData(tid);
    out.insert(out.end(), e.begin(), e.end());
    return out;
}

// A DeviceInfo dataset with a vendor extension and the given operation codes.
inline std::vector<uint8_t> deviceInfo(const std::vector<uint16_t>& codes) {
    std::vector<uint8_t> p(15 + 2 * codes.size(), 0);
    writeU16(p.data(), 100);
    writeU32(p.data() + 2, 0x11);
    writeU16(p.data() + 6, 100);
    p[8] = 0;  // empty description
    writeU32(p.data() + 11, static_cast<uint32_t>(codes.size()));
    for (size_t i = 0; i < codes.size(); ++i) writeU16(p.data() + 15 + 2 * i, codes[i]);
    return p;
}

// Product timings cut to what a loopback peer that always answers needs.
inline void fastTimings() {
    ts::PtpipTiming& t = ts::ptpipTiming();
    t.connectSliceMs = 200;
    t.initWaitMs = 1000;
    t.pairingWaitMs = 1000;
    t.socketRecvTimeoutMs = 500;
    t.selectSliceMs = 50;
    t.stallMs = 1000;
    t.sendRetrySleepMs = 1;
    t.eventWaitMs = 20;
    t.threadStopSliceMs = 5;
    t.threadStopMs = 2000;
    t.dataPauseMs = 0;
}

}  // namespace fuzz
