// The plain PTP/IP client the data-in benchmarks measure the adaptor against: a bare blocking socket,
// the Init exchange and raw reads, with nothing of the adaptor in between.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ptpip/packets.h"

namespace benchutil {

inline bool sendAllRaw(int fd, const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

inline bool recvExact(int fd, uint8_t* p, size_t n) {
    while (n) {
        ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// recvExact that sets quick ACK again after each receive, as a client must against a camera that keeps
// Nagle on (the kernel leaves quick-ACK mode after a few segments); receives counts them.
inline bool recvExactQuickAck(int fd, uint8_t* p, size_t n, uint64_t& receives) {
    const int one = 1;
    while (n) {
        ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0) return false;
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        ++receives;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// A command channel to the camera on loopback, past its Init exchange; -1 when that fails.
inline int plainConnect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1, rcvbuf = 1048576;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint8_t guid[16] = {};
    uint8_t hdr[8];
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !sendAllRaw(fd, ts::ptpip::buildInitCommandRequest(guid, u"TSSDK", 6)) || !recvExact(fd, hdr, 8)) {
        ::close(fd);
        return -1;
    }
    std::vector<uint8_t> rest(ts::ptpip::readU32(hdr) - 8);
    if (!recvExact(fd, rest.data(), rest.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads wire bytes in reads of at most 1 MiB into block.
inline bool readInto(int fd, uint8_t* block, uint64_t wire) {
    uint64_t have = 0;
    while (have < wire) {
        const uint64_t want = wire - have < (1u << 20) ? wire - have : (1u << 20);
        ssize_t k = ::recv(fd, block + have, static_cast<size_t>(want), 0);
        if (k <= 0) return false;
        have += static_cast<uint64_t>(k);
    }
    return true;
}

// Reply bytes of a data phase of size bytes in the given number of Data packets: StartData, the Data
// packets, EndData and the response.
inline uint64_t wireOf(uint64_t size, uint32_t packets) {
    return 20 + 12ull * packets + size + 12 + 14;
}

}  // namespace benchutil
