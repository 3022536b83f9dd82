// A minimal PTP/IP initiator on plain sockets, for checking the emulated camera byte by byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emulator/camera.h"
#include "emulator/ptpip_packets.h"

namespace emutest {

using emu::Bytes;

// Exchanges PTP/IP packets with the emulated camera over blocking loopback sockets and keeps each
// packet's raw bytes for inspection. A read takes the 8-byte header first, and its length says how
// much more to fetch. The command handshake must come first, because the number it returns ties
// the event connection to it. Requests then go out on the command connection, and data packets are
// gathered until another packet, normally the response, arrives.
struct RawPacket {
    uint32_t length = 0;
    uint32_t type = 0;
    Bytes raw;
    // The field sits right behind the 8-byte header, so raw must hold at least 10 bytes.
    uint16_t code() const { return emu::getU16(raw.data() + 8); }
    uint32_t u32(size_t off) const { return emu::getU32(raw.data() + off); }
};

class RawClient {
  public:
    explicit RawClient(uint16_t port, int timeoutMs = 5000) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        setTimeout(timeoutMs);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void setTimeout(int ms) {
        // The microsecond part must stay below one million: 1500 ms becomes 1 s and 500000 us. A
        // value of 0 would mean waiting without limit.
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    bool send(const Bytes& b) {
        // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that ends the
        // test. A partial send counts as a failure too.
        return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }

    // One recv of at most n bytes: what has arrived (waits for the first byte).
    ssize_t recvSome(uint8_t* dst, size_t n) { return ::recv(fd_, dst, n, 0); }

    // Reads exactly n bytes; false on close, error or time-out.
    bool readExact(uint8_t* dst, size_t n) {
        // A stream socket may hand over fewer bytes than asked, so this loops. The time-out
        // applies to each receive, not to the whole packet.
        while (n > 0) {
            ssize_t r = ::recv(fd_, dst, n, 0);
            if (r <= 0) return false;
            dst += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    std::optional<RawPacket> read() {
        RawPacket p;
        p.raw.resize(8);
        if (!readExact(p.raw.data(), 8)) return std::nullopt;
        p.length = emu::getU32(p.raw.data());
        p.type = emu::getU32(p.raw.data() + 4);
        // The lower bound keeps length - 8 from wrapping below zero, the upper one (67108864)
        // limits the allocation. The body stays unread here, so the stream is out of step
        // afterwards.
        if (p.length < 8 || p.length > (64u << 20)) return p;  // the caller inspects the header
        p.raw.resize(p.length);
        if (!readExact(p.raw.data() + 8, p.length - 8)) return std::nullopt;
        return p;
    }

    // True when the peer closed (or reset) the connection before the time-out.
    bool closedByPeer() {
        // A waiting byte is consumed and the answer is then false, so call this only when no
        // further packet is to be read.
        uint8_t b;
        ssize_t r = ::recv(fd_, &b, 1, 0);
        return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    // Command channel handshake; returns the connection number (0 on failure).
    uint32_t initCommand(const std::u16string& name = u"tester") {
        Bytes guid(16, 0xA5);
        if (!send(emu::pkt::initCommandRequest(guid, name))) return 0;
        auto p = read();
        if (!p || p->type != emu::kInitCommandAck) return 0;
        return p->u32(8);
    }
    bool initEvent(uint32_t number) {
        if (!send(emu::pkt::initEventRequest(number))) return false;
        auto p = read();
        return p && p->type == emu::kInitEventAck && p->length == 8;
    }

    // One transaction without a data-out phase; data-in bytes are gathered into data.
    std::optional<RawPacket> transact(uint16_t code, const std::vector<uint32_t>& params,
                                      Bytes* data = nullptr) {
        // The id is used up even when the send fails, so no two requests on this client share one.
        uint32_t tid = nextTid_++;
        if (!send(emu::pkt::operationRequest(1, code, tid, params))) return std::nullopt;
        return readResponse(data);
    }
    std::optional<RawPacket> readResponse(Bytes* data) {
        for (;;) {
            auto p = read();
            if (!p) return std::nullopt;
            if (p->type == emu::kStartData || p->type == emu::kData || p->type == emu::kEndData) {
                // The payload starts at 12, after the header and the 4-byte transaction id. An end
                // packet may carry payload as well.
                if (data && p->type != emu::kStartData)
                    data->insert(data->end(), p->raw.begin() + 12, p->raw.end());
                continue;
            }
            return p;
        }
    }

    uint32_t nextTid_ = 2;

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// A camera started on a free loopback port, with a client through the handshake and an open session.
struct Session {
    emu::Camera cam;
    // Optional because the port is known only after the camera has started. Declared after cam,
    // both clients close before the camera is destroyed.
    std::optional<RawClient> cmd, evt;
    uint32_t number = 0;
    explicit Session(emu::CameraConfig cfg = {}, bool open = true) : cam(std::move(cfg)) {
        if (!cam.start()) return;
        cmd.emplace(cam.ptpipPort());
        number = cmd->initCommand();
        evt.emplace(cam.ptpipPort());
        if (number == 0 || !evt->initEvent(number)) return;
        if (open) {
            auto r = cmd->transact(0x1002, {1});
            ok = r && r->code() == emu::kRespOk;
        } else {
            ok = true;
        }
    }
    bool ok = false;
};

}  // namespace emutest
