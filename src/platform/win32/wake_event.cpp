// The wake-up of a readiness wait: a UDP socket on loopback connected to itself. signal() sends it a
// datagram, which keeps it readable until reset() drains it, so select() can wait for it beside the
// watched socket without touching that socket's mode (WSAEventSelect would make it non-blocking).
#include "platform/platform.h"
#include "platform/win32/winsock.h"

namespace plat {

struct WakeEvent::Impl {
    SOCKET s = INVALID_SOCKET;
    bool started = false;  // this object holds one WSAStartup of its own
};

WakeEvent::WakeEvent() : impl_(new Impl) {
    WSADATA data;
    impl_->started = ::WSAStartup(MAKEWORD(2, 0), &data) == 0;
    if (!impl_->started) return;
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, kSocketFlags);
    if (s == INVALID_SOCKET) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sa;
    u_long nonBlocking = 1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        ::closesocket(s);
        return;
    }
    impl_->s = s;
}

WakeEvent::~WakeEvent() {
    if (impl_->s != INVALID_SOCKET) ::closesocket(impl_->s);
    if (impl_->started) ::WSACleanup();
}

bool WakeEvent::valid() const {
    return impl_->s != INVALID_SOCKET;
}

void WakeEvent::signal() {
    if (impl_->s == INVALID_SOCKET) return;
    // Non-blocking: when the queue is full the socket is readable already, which is all a signal needs.
    const char one = 1;
    ::send(impl_->s, &one, 1, 0);
}

void WakeEvent::reset() {
    if (impl_->s == INVALID_SOCKET) return;
    char sink[64];
    while (::recv(impl_->s, sink, sizeof sink, 0) > 0) {
    }
}

bool WakeEvent::signalled() const {
    if (impl_->s == INVALID_SOCKET) return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(impl_->s, &set);
    timeval zero{};
    return ::select(0, &set, nullptr, nullptr, &zero) == 1;
}

int waitReadableOrWake(Socket s, const WakeEvent& wake, std::uint32_t ms) {
    if (s == kInvalidSocket || !wake.valid()) return -1;
    const SOCKET watched = static_cast<SOCKET>(s);
    fd_set readSet, exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&exceptSet);
    FD_SET(wake.impl_->s, &readSet);
    FD_SET(watched, &readSet);
    FD_SET(watched, &exceptSet);
    timeval tv{};
    timeval* limit = nullptr;
    if (ms != UINT32_MAX) {
        tv.tv_sec = static_cast<long>(ms / 1000);
        tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
        limit = &tv;
    }
    const int rc = ::select(0, &readSet, nullptr, &exceptSet, limit);
    if (rc == SOCKET_ERROR) return -1;
    if (rc == 0) return 0;
    if (FD_ISSET(wake.impl_->s, &readSet)) return 2;
    return 1;
}

}  // namespace plat
