// poll() with a deadline that survives EINTR, shared by the socket waits and the wake-up wait.
#pragma once

#include <cerrno>
#include <cstdint>
#include <poll.h>

#include "platform/platform.h"

namespace plat {

// ms == UINT32_MAX waits without limit. Returns poll's result.
inline int pollFor(pollfd* fds, nfds_t n, std::uint32_t ms) {
    const bool forever = ms == UINT32_MAX;
    const std::uint64_t deadline = forever ? 0 : monotonicMs() + ms;
    for (;;) {
        int timeout = -1;
        if (!forever) {
            std::uint64_t now = monotonicMs();
            std::uint64_t left = now >= deadline ? 0 : deadline - now;
            timeout = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
        }
        int rc = ::poll(fds, n, timeout);
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

}  // namespace plat
