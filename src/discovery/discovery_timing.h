// Every wait of the discovery layer, in one place. Tests may shorten them through g_discoveryTiming;
// nothing outside the C++ code of this project can reach it.
#pragma once

#include <cstdint>

namespace ts {

struct DiscoveryTiming {
    // Bounds both the connect to a camera's description port and each read of its reply.
    std::uint32_t httpTimeoutMs = 3000;
    std::uint32_t httpReadPauseMs = 10;  // pause before every read attempt
    int httpReadAttempts = 10;
    std::uint32_t ssdpPassMs = 10;            // one pass of the listening loop (100 passes per MX second)
    std::uint32_t ssdpSocketTimeoutUs = 100;  // receive time-out set on both SSDP sockets
};

// The values in use; tests change them, the library never does.
extern DiscoveryTiming g_discoveryTiming;

}  // namespace ts
