// A TCP port that was free a moment ago, for the tests that must name a port before anything listens
// on it (a tunnel's local end, a program's --port).
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace testutil {

// address: IPv4, first octet lowest; the port the system gave a socket bound there, freed again.
inline uint16_t freePortOn(uint32_t address) {
    plat::Socket s = plat::tcpSocket();
    plat::bindTo(s, address, 0);
    const uint16_t port = plat::localPort(s);
    plat::closeSocket(s);
    return port;
}

inline uint16_t freeLoopbackPort() {
    return freePortOn(0x0100007F);
}

}  // namespace testutil
