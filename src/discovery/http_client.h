// The small TCP/HTTP client of the description fetch: a connect with a bounded wait and one GET
// whose raw reply (status line, headers and body alike) lands in a fixed buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace ts {

struct Timeout {
    std::int32_t seconds = 0;
    std::int32_t microseconds = 0;
};

struct ConnectResult {
    plat::SocketHandle socket;  // always returned; closes with the result
    bool connected = false;
    bool timedOut = false;  // not connected because nothing answered within the time-out
};

// Opens a TCP connection to addr:port (network-order address, host-order port) waiting at most the
// time-out; the socket is left blocking with the same time-out on every read. Keep-alive is asked
// for unless keepAlive is false (its failure does not matter).
ConnectResult connectWithTimeout(const Timeout& timeout, std::uint32_t addr, std::uint16_t port,
                                 bool keepAlive = true);

// Sends "GET path" with "Host: host:port" and collects what arrives in up to the configured number
// of reads into buf, which must hold cap + 1 bytes: it is cleared first, so the reply is always a
// terminated text. The reads end early once the reply is complete (see replyComplete), when the server
// closes, or when the buffer is full. Returns the bytes stored, 0 when the request could not be sent or
// nothing came.
std::int32_t requestDocument(plat::Socket s, const char* path, const char* host, std::uint16_t port,
                             char* buf, std::size_t cap);

// Whether the n bytes of a reply hold all of it: its headers ended and as many body bytes as its
// Content-Length names arrived. A reply without that header is complete only when the server closes,
// so this says false for it. The request asks for keep-alive, so a server that keeps the connection
// open would otherwise cost every remaining read its whole time-out.
bool replyComplete(const char* reply, std::size_t n);

// The reply buffer size every caller uses.
constexpr std::size_t kDocumentCapacity = 2048;

}  // namespace ts
