// The parts of the platform interface that are the same on every system: built on the per-system calls.
#include <algorithm>

#include "platform/platform.h"

namespace plat {

IoResult sendAll(Socket s, const void* data, std::size_t len) {
    const char* p = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < len) {
        IoResult r = sendBytes(s, p + sent, len - sent);
        if (r.n < 0) return r;
        if (r.n == 0) {
            IoResult r0;
            r0.n = -1;
            r0.err = NetError::Other;
            return r0;
        }
        sent += static_cast<std::size_t>(r.n);
    }
    IoResult r;
    r.n = static_cast<long long>(sent);
    return r;
}

NetError connectBounded(Socket s, std::uint32_t addr, std::uint16_t port, std::uint32_t totalMs,
                        std::uint32_t sliceMs, const std::atomic<bool>* cancel) {
    if (s == kInvalidSocket) return NetError::Other;
    const bool wasNonBlocking = isNonBlocking(s);
    if (!wasNonBlocking && !setNonBlocking(s, true)) return NetError::Other;
    NetError e = connectTo(s, addr, port);
    if (e == NetError::WouldBlock) {
        if (sliceMs == 0 || sliceMs > totalMs) sliceMs = totalMs;
        e = NetError::TimedOut;
        std::uint32_t waited = 0;
        do {
            if (cancel && cancel->load()) {
                e = NetError::Cancelled;
                break;
            }
            const std::uint32_t slice = std::min(sliceMs, totalMs - waited);
            const int w = waitWritable(s, slice);
            if (w < 0) {
                e = NetError::Other;
                break;
            }
            if (w == 1) {
                // A refused connect shows as ready too (writable here, in the exception set on Windows); its
                // pending error tells the two apart.
                const NetError r = connectResult(s);
                if (r != NetError::WouldBlock) {
                    e = r;
                    break;
                }
            }
            waited += slice;
        } while (waited < totalMs);
    }
    if (!wasNonBlocking) setNonBlocking(s, false);
    return e;
}

std::vector<Adapter> ipv4Adapters() {
    std::vector<Adapter> out;
    ipv4Adapters(&out);
    return out;
}

}  // namespace plat
