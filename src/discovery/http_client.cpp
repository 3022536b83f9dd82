#include "discovery/http_client.h"

#include <cstdio>
#include <cstring>

#include "discovery/discovery_timing.h"

namespace ts {

DiscoveryTiming g_discoveryTiming;

namespace {

// Whether a starts with the n characters of lowerB (lower case), ASCII letters in either case.
bool startsWithNoCase(const char* a, const char* lowerB, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerB[i]) return false;
    }
    return true;
}

}  // namespace

ConnectResult connectWithTimeout(const Timeout& timeout, std::uint32_t addr, std::uint16_t port,
                                 bool keepAlive) {
    ConnectResult r;
    r.socket.reset(plat::tcpSocket());
    const plat::Socket s = r.socket.get();
    if (s == plat::kInvalidSocket) return r;
    if (keepAlive) plat::setKeepAlive(s, true);
    const std::int64_t ms = static_cast<std::int64_t>(timeout.seconds) * 1000 + timeout.microseconds / 1000;
    const std::uint32_t waitMs = ms > 0 ? static_cast<std::uint32_t>(ms) : 0;
    if (!plat::setRecvTimeout(s, waitMs)) return r;
    const plat::NetError e = plat::connectBounded(s, addr, port, waitMs, waitMs, nullptr);
    r.connected = e == plat::NetError::None;
    r.timedOut = e == plat::NetError::TimedOut;
    return r;
}

bool replyComplete(const char* reply, std::size_t n) {
    static const char kEnd[] = "\r\n\r\n";
    static const char kName[] = "content-length:";
    const std::size_t nameLen = sizeof kName - 1;
    const char* end = nullptr;
    for (std::size_t i = 0; i + 4 <= n; ++i) {
        if (std::memcmp(reply + i, kEnd, 4) == 0) {
            end = reply + i;
            break;
        }
    }
    if (!end) return false;
    // Header lines only: the status line is skipped, so a body or a reason text never counts.
    const char* line =
        static_cast<const char*>(std::memchr(reply, '\n', static_cast<std::size_t>(end - reply)));
    while (line && line < end) {
        const char* p = line + 1;
        const std::size_t left = static_cast<std::size_t>(end - p);
        if (left >= nameLen && startsWithNoCase(p, kName, nameLen)) {
            p += nameLen;
            while (p < end && (*p == ' ' || *p == '\t')) ++p;
            std::uint64_t length = 0;
            bool digits = false;
            while (p < end && *p >= '0' && *p <= '9' && length <= (1ull << 40)) {
                length = length * 10 + static_cast<std::uint64_t>(*p - '0');
                digits = true;
                ++p;
            }
            if (!digits) return false;
            const std::size_t body = n - static_cast<std::size_t>(end + 4 - reply);
            return body >= length;
        }
        line = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    }
    return false;
}

std::int32_t requestDocument(plat::Socket s, const char* path, const char* host, std::uint16_t port,
                             char* buf, std::size_t cap) {
    char request[1024];
    int len = std::snprintf(request, sizeof request,
                            "GET %s HTTP/1.1\r\nHost: %s:%d\r\nConnection: keep-alive\r\n"
                            "Accept: text/html,application/xhtml+xml\r\n\r\n",
                            path, host, static_cast<int>(port));
    if (len <= 0) return 0;
    // snprintf returns the length it wanted, which can exceed the buffer; only the 1023 characters
    // really stored may be sent.
    if (static_cast<std::size_t>(len) >= sizeof request) len = static_cast<int>(sizeof request) - 1;
    plat::IoResult sent = plat::sendBytes(s, request, static_cast<std::size_t>(len));
    if (sent.n <= 0) return 0;

    std::memset(buf, 0, cap + 1);
    std::size_t fill = 0;
    const DiscoveryTiming& t = g_discoveryTiming;
    // Receives are limited to cap - fill, so the byte at buf[cap] keeps its zero and terminates
    // even a full buffer.
    for (int attempt = 0; attempt < t.httpReadAttempts && fill < cap; ++attempt) {
        plat::sleepMs(t.httpReadPauseMs);
        plat::IoResult got = plat::recvBytes(s, buf + fill, cap - fill);
        if (got.n < 0) continue;  // a time-out uses up the attempt
        if (got.n == 0) break;    // the server closed: the reply is complete
        fill += static_cast<std::size_t>(got.n);
        if (replyComplete(buf, fill)) break;
    }
    // Running out of attempts is no error: a partial reply is returned with its length.
    return static_cast<std::int32_t>(fill);
}

}  // namespace ts
